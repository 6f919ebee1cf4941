/*
 * Loads an image file, boots a machine session on its bytes, runs the caller's body there and, for
 * write access, passes the resulting flash to the save.
 */
#include "tools/nvramctl/booted_image.h"

#include "tools/nvramctl/image_file.h"

namespace nvramctl {

void OnBootedImage(const std::string& imagePath, ImageAccess access,
                   const std::function<void(MachineSession&)>& body) {
  ImageFile image = LoadImageFile(imagePath);
  MachineSession session(image.bytes, image.layout);
  session.BootOrThrow();
  body(session);
  if (access == ImageAccess::kRead) return;
  SaveImageFileIfChanged(image, session.FlashBytes());
}

}  // namespace nvramctl
