// Where the machine takes the two drivers from: the libraries linked into the program, or the
// PE32+ images varstore_smm.efi and sigverify_smm.efi of a folder, loaded into SMRAM at every
// boot. The folder comes from UseDriverImages (nvramctl --images) or from the environment
// variable NVRAM_DRIVER_IMAGES (the tests that run a second time on the images).
#pragma once

#include <optional>
#include <string>

#include "host/machine.h"

namespace host {

void UseDriverImages(std::string folder);
// The folder of the images in use, or none for the linked-in drivers.
std::optional<std::string> DriverImageFolder();

// Adds varstore_smm under "varstore_smm"; throws with the file's name when an image is wanted
// and cannot be read.
void AddVarstoreDriver(Machine& machine);
// The same for any driver: the image NAME.efi of the folder, or the linked-in entry.
void AddDriverFrom(Machine& machine, const std::string& name, EFI_IMAGE_ENTRY_POINT linkedIn);

}  // namespace host
