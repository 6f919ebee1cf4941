// Every file the tool writes goes through here. "-" is standard output. A symbolic link is
// followed to its final target first, so the link stays and the target changes. A target that is
// not a regular file (a device, a pipe, /dev/stdout) is streamed into; a regular file (or a new
// one) is replaced whole through a temporary file in the target's own folder and a rename, so a
// failed write leaves the old file as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvramctl {

// Throws ToolError naming the path on failure.
void WriteOutputFile(const std::string& path, const std::vector<uint8_t>& bytes);
inline void WriteOutputFile(const std::string& path, const std::string& text) {
  WriteOutputFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace nvramctl
