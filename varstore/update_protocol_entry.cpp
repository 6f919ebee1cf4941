/*
 * Adapts the update protocol's two calls to the store's MergeImage and SwitchAreas. The callers
 * hand over no driver record, so each entry finds it through ActiveDriver, answers EFI_NOT_READY
 * when there is none, and otherwise passes the store's status back unchanged.
 */
#include "varstore/update_protocol_entry.h"

#include "common/guids.h"
#include "platform/smm_protocols.h"
#include "store/update_protocol.h"
#include "varstore/driver_entry.h"

namespace {

// The interface pointer is not used: the store is the driver's one store.
EFI_STATUS EFIAPI MergeImageEntry(NvramUpdateProtocol*, VOID* image, UINTN size, UINTN commit) {
  VarstoreDriver* driver = ActiveDriver();
  if (driver == nullptr) return EFI_NOT_READY;
  return MergeImage(&driver->Store, image, size, commit);
}

EFI_STATUS EFIAPI SwitchAreasEntry(NvramUpdateProtocol*, EFI_PHYSICAL_ADDRESS primary,
                                   EFI_PHYSICAL_ADDRESS spare, UINTN size) {
  VarstoreDriver* driver = ActiveDriver();
  if (driver == nullptr) return EFI_NOT_READY;
  return SwitchAreas(&driver->Store, primary, spare, size);
}

}  // namespace

EFI_STATUS InstallNvramUpdateProtocol(VarstoreDriver* driver) {
  // Both slots are filled before the installation, since callers can find the interface once it is
  // installed.
  driver->Update.MergeImage = MergeImageEntry;
  driver->Update.SwitchAreas = SwitchAreasEntry;
  return InstallSmmProtocol(driver->Platform, NvramUpdateProtocolGuid, &driver->Update);
}
