/*
 * Steps through a HOB list by adding each HOB's length to its address. FindGuidHob skips the first
 * HOB and lets FindFrom test the rest; the HOB it returns can then be passed to GuidHobData and
 * GuidHobDataSize for its payload.
 */
#include "platform/hob_walk.h"

#include "common/guid.h"

namespace {

const EFI_HOB_GENERIC_HEADER* NextHob(const EFI_HOB_GENERIC_HEADER* hob) {
  if (hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
  if (hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const UINT8*>(hob) +
                                                         hob->HobLength);
}

const EFI_HOB_GUID_TYPE* FindFrom(const EFI_HOB_GENERIC_HEADER* hob, const EFI_GUID& guid) {
  for (; hob != nullptr && hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; hob = NextHob(hob)) {
    // The length check keeps the name inside the HOB and the later size subtraction from wrapping.
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (GuidEquals(&guidHob->Name, &guid)) return guidHob;
    }
  }
  return nullptr;
}

}  // namespace

const EFI_HOB_GUID_TYPE* FindGuidHob(const VOID* hobList, const EFI_GUID& guid) {
  if (hobList == nullptr) return nullptr;
  return FindFrom(NextHob(static_cast<const EFI_HOB_GENERIC_HEADER*>(hobList)), guid);
}

// With a HobLength of 24 this already points past the HOB, so check the size before reading.
const VOID* GuidHobData(const EFI_HOB_GUID_TYPE* hob) { return hob + 1; }

UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* hob) {
  return hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
}
