#include "tools/nvramctl/image_file.h"

#include "tools/nvramctl/data_parse.h"

namespace nvramctl {

ImageFile LoadImageFile(const std::string& path) {
  ImageFile image;
  image.path = path;
  image.bytes = ReadFileBytes(path);
  image.layout = ReadLayout(image.bytes, path);
  return image;
}

void SaveImageFile(const ImageFile& image) { WriteFileAtomically(image.path, image.bytes); }

}  // namespace nvramctl
