#include "tools/nvramctl/booted_image.h"

#include "tools/nvramctl/image_file.h"

namespace nvramctl {

void OnBootedImage(const std::string& imagePath, ImageAccess access,
                   const std::function<void(MachineSession&)>& body) {
  ImageFile image = LoadImageFile(imagePath);
  // A reading command never compares the flash with the image: its bytes go to the machine as they are.
  MachineSession session(access == ImageAccess::kRead ? std::move(image.bytes) : image.bytes, image.layout);
  session.BootOrThrow();
  body(session);
  if (access == ImageAccess::kRead) return;
  SaveImageFileIfChanged(image, session.FlashBytes());
}

}  // namespace nvramctl
