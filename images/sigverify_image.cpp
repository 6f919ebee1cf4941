// The entry point of the sigverify_smm image, under the one unmangled name the linker is told.
#include "sigverify/driver_entry.h"

extern "C" EFI_STATUS EFIAPI SigverifyImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return SigverifyEntry(ImageHandle, SystemTable);
}
