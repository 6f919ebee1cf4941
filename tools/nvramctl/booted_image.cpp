#include "tools/nvramctl/booted_image.h"

#include "tools/nvramctl/image_file.h"

namespace nvramctl {

void OnBootedImage(const std::string& imagePath, ImageAccess access,
                   const std::function<void(MachineSession&)>& body) {
  if (access == ImageAccess::kRead) {
    // A reading command never compares the flash with the image: the file's bytes are read into
    // the flash's own cells and go to the machine as they are.
    host::LargeBuffer cells = ReadImageCells(imagePath);
    ImageLayout layout = ReadLayout(cells, imagePath);
    MachineSession session(std::move(cells), layout);
    session.BootOrThrow();
    body(session);
    return;
  }
  ImageFile image = LoadImageFile(imagePath);
  MachineSession session(image.bytes, image.layout);
  session.BootOrThrow();
  body(session);
  SaveImageFileIfChanged(image, session.FlashBytes());
}

}  // namespace nvramctl
