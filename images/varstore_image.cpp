// The entry point of the varstore_smm image, under the one unmangled name the linker is told.
#include "varstore/driver_entry.h"

extern "C" EFI_STATUS EFIAPI VarstoreImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return VarstoreSmmEntry(ImageHandle, SystemTable);
}
