// Reading an image file and writing it back: the image is parsed before anything runs, and only
// a command that completed writes it, whole, through a rename.
#pragma once

#include <string>
#include <vector>

#include "tools/nvramctl/image_layout.h"

namespace nvramctl {

struct ImageFile {
  std::string path;
  std::vector<uint8_t> bytes;
  ImageLayout layout;
};

// Throws ToolError: EFI_NOT_FOUND for a missing file, EFI_VOLUME_CORRUPTED for one that is not an
// NVRAM image.
ImageFile LoadImageFile(const std::string& path);
void SaveImageFile(const ImageFile& image);

}  // namespace nvramctl
