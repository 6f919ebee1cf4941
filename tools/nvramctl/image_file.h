// Reading an image file and writing it back: the image is parsed before anything runs, and only
// a command that completed writes it, whole, and only when its bytes changed.
#pragma once

#include <string>
#include <vector>

#include "host/large_buffer.h"
#include "tools/nvramctl/image_layout.h"

namespace nvramctl {

struct ImageFile {
  std::string path;
  std::vector<uint8_t> bytes;
  ImageLayout layout;
};

// Throws ToolError: EFI_NOT_FOUND for a missing file, EFI_VOLUME_CORRUPTED for one that is not an
// NVRAM image. The file is opened for reading only.
ImageFile LoadImageFile(const std::string& path);
// The bytes of an image file for a command that only reads it, in the buffer the flash part takes
// as its cells. Throws as LoadImageFile does.
host::LargeBuffer ReadImageCells(const std::string& path);
// Writes `now` over the image file (through WriteOutputFile) when it differs from the bytes
// loaded; true when it wrote.
bool SaveImageFileIfChanged(const ImageFile& image, const std::vector<uint8_t>& now);

}  // namespace nvramctl
