// The check a new image of StdDefaults or MfgDefaults must pass: the same variables with the same
// attributes and sizes, values changed only where the lock list allows, and the one size change
// a language switch brings (PlatformLang, by exactly the image's own size change).
#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "services/set_variable.h"
#include "services/variable_lock.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace {

// Judges a proposed defaults image against the one of the same name now embedded in the main
// store, and writes to neither. ValidateDefaultsImage opens both as stores, borrows three scratch
// slots and lets WalkImage step through the new image's names, handing each one to
// CheckOneVariable. A single signed size difference is shared by the whole walk: a PlatformLang
// entry may use it up, and any remainder at the end refuses the image.
constexpr CHAR16 kPlatformLangName[] = u"PlatformLang";

// The three working buffers of the walk, each a whole scratch slot.
struct WalkBuffers {
  ScratchBuffer* Scratch;
  UINT8* Name;
  UINT8* NewValue;
  UINT8* CurrentValue;
  UINTN Capacity;
};

// On failure some slots may already be held and recorded in buffers, so the caller has to call
// ReleaseBuffers after false as well as after true.
bool AcquireBuffers(ScratchBuffer* scratch, UINTN size, WalkBuffers* buffers) {
  buffers->Scratch = scratch;
  buffers->Capacity = ScratchSlotSize(scratch);
  buffers->Name = ScratchAcquire(scratch, size);
  buffers->NewValue = ScratchAcquire(scratch, size);
  buffers->CurrentValue = ScratchAcquire(scratch, size);
  return buffers->Name != nullptr && buffers->NewValue != nullptr &&
         buffers->CurrentValue != nullptr;
}

void ReleaseBuffers(const WalkBuffers& buffers) {
  ScratchRelease(buffers.Scratch, buffers.Name);
  ScratchRelease(buffers.Scratch, buffers.NewValue);
  ScratchRelease(buffers.Scratch, buffers.CurrentValue);
}

VariableStore ImageStore(const VOID* data, UINTN size) {
  VariableStore store;
  OpenDefaultsArea(static_cast<UINT8*>(const_cast<VOID*>(data)), size, &store);
  return store;
}

struct ImageValue {
  UINT32 Attributes;
  UINTN Size;
};

// Size goes in as the buffer's capacity and is read afterwards as the value's length, so it is set
// afresh for each read.
bool ReadValue(const CHAR16* name, const EFI_GUID* guid, const VariableStore* store,
               UINT8* buffer, UINTN capacity, ImageValue* value) {
  value->Attributes = 0;
  value->Size = capacity;
  return !EFI_ERROR(
      ReadFromStore(name, guid, &value->Attributes, &value->Size, buffer, store, nullptr));
}

bool IsPlatformLang(const CHAR16* name, const EFI_GUID* guid) {
  return GuidEquals(guid, &EFI_GLOBAL_VARIABLE) && NamesEqual(name, kPlatformLangName);
}

// One variable of the new image against the current defaults store.
[[nodiscard]] EFI_STATUS CheckOneVariable(ServiceContext* context, const CHAR16* name,
                                          const EFI_GUID* guid, const VariableStore* image,
                                          const VariableStore* current, const WalkBuffers& buffers,
                                          INT64* sizeDelta) {
  // A variable the current store lacks is refused by the second read below, so the new image
  // cannot add one.
  ImageValue next = {};
  if (!ReadValue(name, guid, image, buffers.NewValue, buffers.Capacity, &next)) {
    return EFI_ACCESS_DENIED;
  }
  if (EFI_ERROR(CheckSetVariableArguments(context, name, guid, next.Attributes, next.Size,
                                          buffers.NewValue))) {
    return EFI_ACCESS_DENIED;
  }
  const bool locked = CheckLockList(context, name, guid) == EFI_WRITE_PROTECTED;
  ImageValue now = {};
  if (!ReadValue(name, guid, current, buffers.CurrentValue, buffers.Capacity, &now)) {
    return EFI_ACCESS_DENIED;
  }
  if (next.Size != now.Size) {
    // Signed, because the new value may be shorter: going from 6 bytes to 3 gives -3, which must
    // equal the image's own change.
    const INT64 difference = static_cast<INT64>(next.Size) - static_cast<INT64>(now.Size);
    if (!IsPlatformLang(name, guid) || difference != *sizeDelta) return EFI_ACCESS_DENIED;
    *sizeDelta = 0;
  }
  if (next.Attributes != now.Attributes) return EFI_ACCESS_DENIED;
  // A locked value of another size has changed too.
  if (locked && (next.Size != now.Size ||
                 CompareMem(buffers.NewValue, buffers.CurrentValue, now.Size) != 0)) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS WalkImage(ServiceContext* context, VariableStore* image,
                                   const VariableStore* current, const WalkBuffers& buffers,
                                   INT64* sizeDelta) {
  // The empty name starts the enumeration. After that, name and guid carry the position from one
  // round to the next, which is why values are read into the other two buffers.
  CHAR16* name = reinterpret_cast<CHAR16*>(buffers.Name);
  name[0] = 0;
  EFI_GUID guid = {};
  for (;;) {
    // Reset each round, since the call takes the size by pointer and may leave the last name's
    // length in it.
    UINTN nameSize = buffers.Capacity;
    EFI_STATUS status = NextNameInStore(&nameSize, name, &guid, image, false);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    // An image that cannot be walked to its end cannot be shown to change only what it may.
    if (EFI_ERROR(status)) return EFI_ACCESS_DENIED;
    status = CheckOneVariable(context, name, &guid, image, current, buffers, sizeDelta);
    if (EFI_ERROR(status)) return status;
  }
}

}  // namespace

EFI_STATUS ValidateDefaultsImage(ServiceContext* context, const CHAR16* name, UINTN newSize,
                                 const VOID* newData) {
  if (context == nullptr || context->Set == nullptr) return EFI_NOT_READY;
  if (name == nullptr || (newData == nullptr && newSize != 0)) return EFI_INVALID_PARAMETER;
  StoreSet* set = context->Set;
  // Null data gets this far only with size zero; this byte gives the empty image a real address.
  static const UINT8 kEmptyImage = 0xFF;
  VariableStore image = ImageStore(newData != nullptr ? newData : &kEmptyImage, newSize);
  VariableStore current = {};
  if (!OpenEmbeddedStore(name, set->MainStore, &current)) return EFI_NOT_FOUND;
  // With a current image of 1000 bytes and a new one of 1003, this is 3. PlatformLang growing from
  // 3 to 6 bytes matches it and clears it to 0; if PlatformLang keeps its size, the 3 remains and
  // the last line denies the image.
  INT64 sizeDelta = static_cast<INT64>(newSize) - static_cast<INT64>(current.Size);

  WalkBuffers buffers = {};
  if (!AcquireBuffers(&set->Scratch, newSize, &buffers)) {
    ReleaseBuffers(buffers);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = WalkImage(context, &image, &current, buffers, &sizeDelta);
  ReleaseBuffers(buffers);
  if (EFI_ERROR(status)) return status;
  return sizeDelta != 0 ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}
