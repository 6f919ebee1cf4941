/*
 * Keeps the bytes as loaded beside the layout parsed from them, so the save step can compare
 * against them and leave an unchanged file alone.
 */
#include "tools/nvramctl/image_file.h"

#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/output_file.h"

namespace nvramctl {

ImageFile LoadImageFile(const std::string& path) {
  ImageFile image;
  image.path = path;
  image.bytes = ReadFileBytes(path);
  image.layout = ReadLayout(image.bytes, path);
  return image;
}

bool SaveImageFileIfChanged(const ImageFile& image, const std::vector<uint8_t>& now) {
  if (now == image.bytes) return false;
  WriteOutputFile(image.path, now);
  return true;
}

}  // namespace nvramctl
