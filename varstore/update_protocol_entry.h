// NvramUpdateProtocol as the driver installs it: thin entries over the store's update operations.
#pragma once

#include "common/efi_status.h"

struct VarstoreDriver;

// Fills the driver's interface and installs it on the driver's handle; the installation's status.
[[nodiscard]] EFI_STATUS InstallNvramUpdateProtocol(VarstoreDriver* driver);
