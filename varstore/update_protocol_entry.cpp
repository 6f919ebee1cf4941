#include "varstore/update_protocol_entry.h"

#include "common/guids.h"
#include "platform/smm_protocols.h"
#include "services/mirror_stores.h"
#include "store/update_protocol.h"
#include "varstore/driver_entry.h"

namespace {

// An update changes the main store behind the SetVariable path: the non-SMM driver's copy is
// brought level with it (or the mirror stops, when the image changed size), whatever the outcome,
// since a failed update may leave the image changed too.
void MirrorMainStore(VarstoreDriver* driver) {
  MirrorStores(&driver->Services, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1);
}

// The interface pointer is not used: the store is the driver's one store.
EFI_STATUS EFIAPI MergeImageEntry(NvramUpdateProtocol*, VOID* image, UINTN size, UINTN commit) {
  VarstoreDriver* driver = ActiveDriver();
  if (driver == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = MergeImage(&driver->Store, image, size, commit);
  if (commit != 0) MirrorMainStore(driver);
  return status;
}

EFI_STATUS EFIAPI SwitchAreasEntry(NvramUpdateProtocol*, EFI_PHYSICAL_ADDRESS primary,
                                   EFI_PHYSICAL_ADDRESS spare, UINTN size) {
  VarstoreDriver* driver = ActiveDriver();
  if (driver == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = SwitchAreas(&driver->Store, primary, spare, size);
  MirrorMainStore(driver);
  return status;
}

}  // namespace

EFI_STATUS InstallNvramUpdateProtocol(VarstoreDriver* driver) {
  // Both slots are filled before the installation, since callers can find the interface once it is
  // installed.
  driver->Update.MergeImage = MergeImageEntry;
  driver->Update.SwitchAreas = SwitchAreasEntry;
  return InstallSmmProtocol(driver->Platform, NvramUpdateProtocolGuid, &driver->Update);
}
