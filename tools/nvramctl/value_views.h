// The ways `get` shows a value besides hex: as UTF-8 text, as UCS-2 text, or as a hex dump laid
// out like `hexdump -C`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvramctl {

// The value's bytes when they are well-formed UTF-8; throws ToolError (one line) otherwise.
std::string ValueAsUtf8(const std::vector<uint8_t>& value);
// The UTF-8 form of a UCS-2 little-endian value; one terminating NUL is dropped. Throws ToolError
// on an odd size, a NUL inside the text or a lone surrogate.
std::string ValueAsUcs2(const std::vector<uint8_t>& value);
// Offset, sixteen bytes in hex in two groups of eight, the printable characters between bars; a
// run of lines equal to the one before is one "*"; the size on the last line.
std::string HexDump(const std::vector<uint8_t>& value);

}  // namespace nvramctl
