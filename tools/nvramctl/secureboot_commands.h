// What the secure-boot commands share with the variable commands: a write tried on a copy of the
// image's flash, which says whether the service would take it and whether it fits.
#pragma once

#include <functional>
#include <string>

#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

// Boots the machine on a copy of the image's flash; whatever the body writes is dropped.
void OnImageCopy(const std::string& imagePath, const std::function<void(MachineSession&)>& body);

// Boots a copy of the image, sends the write and reports on standard output; the image file is
// never written. Throws ToolError with the service's status when the write would fail.
void DryRunWrite(const std::string& imagePath, const Variable& request);

}  // namespace nvramctl
