// One boot of the machine on an image file, for the commands that talk to the variable service.
// A reading command never writes the image; a writing one writes it back, as the flash holds it,
// only when the body returned and the bytes changed. A body that throws leaves the file alone.
#pragma once

#include <functional>
#include <string>

#include "tools/nvramctl/machine_session.h"

namespace nvramctl {

enum class ImageAccess {
  kRead,   // list, get, show, export, query, lock: the file is only read
  kWrite,  // set, delete, import, boot, run: written back when the flash changed
};

void OnBootedImage(const std::string& imagePath, ImageAccess access,
                   const std::function<void(MachineSession&)>& body);

}  // namespace nvramctl
