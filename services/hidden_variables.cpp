#include "services/hidden_variables.h"

#include "common/memory.h"
#include "common/ucs2.h"
#include "store/store_set.h"

namespace {

bool ServingSmiWriteAtRuntime(const ServiceFlags* flags) {
  return flags != nullptr && flags->CommSetVariableActive && RuntimeOnlyView(flags);
}

[[nodiscard]] EFI_STATUS NextNameFromSet(ServiceContext* context, UINTN* nameSize, CHAR16* name,
                                         EFI_GUID* guid) {
  StoreSet* set = context->Set;
  return NextNameAcrossStores(nameSize, name, guid, set->Count, set->Stores, &set->EnumIndex,
                              RuntimeOnlyView(context->Flags));
}

// A copy of the caller's name and GUID, so that an error after hidden names were stepped over
// in the caller's buffers can hand both back as they were given. The name is held in a scratch
// slot when one is free; without one the name buffer keeps the last hidden name.
struct SavedName {
  ScratchBuffer* Scratch;
  UINT8* Copy;
  UINTN Size;
  EFI_GUID Guid;
};

SavedName SaveName(ServiceContext* context, const CHAR16* name, UINTN limit,
                   const EFI_GUID* guid) {
  SavedName saved = {&context->Set->Scratch, nullptr, NameSizeWithin(name, limit), *guid};
  if (saved.Size == 0) return saved;
  saved.Copy = ScratchAcquire(saved.Scratch, saved.Size);
  if (saved.Copy != nullptr) CopyMem(saved.Copy, name, saved.Size);
  return saved;
}

void RestoreName(const SavedName& saved, CHAR16* name, EFI_GUID* guid) {
  CopyMem(guid, &saved.Guid, sizeof(EFI_GUID));
  if (saved.Copy != nullptr) CopyMem(name, saved.Copy, saved.Size);
}

// Without a copy of the caller's name the buffer still holds the last hidden name (the walk's end
// may have cleared only its first character); at the end of the enumeration nothing needs it, so
// all of it is wiped.
void ForgetHiddenName(CHAR16* name, UINTN hiddenSize, UINTN capacity) {
  SetMem(name, hiddenSize < capacity ? hiddenSize : capacity, 0);
}

void ReleaseName(const SavedName& saved) {
  if (saved.Copy != nullptr) ScratchRelease(saved.Scratch, saved.Copy);
}

}  // namespace

bool IsHiddenVariable(const ServiceContext* context, const CHAR16* name, const EFI_GUID* guid) {
  if (context == nullptr || !ServingSmiWriteAtRuntime(context->Flags)) return false;
  const ServiceHooks* composed = HooksOf(context);
  if (composed == nullptr || composed->IsProtectedVariable == nullptr) return false;
  return composed->IsProtectedVariable(name, guid);
}

EFI_STATUS EFIAPI HiddenReadFilter(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                                   UINT32*, UINTN*, VOID*) {
  return IsHiddenVariable(context, name, guid) ? EFI_NOT_FOUND : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HiddenWriteFilter(ServiceContext* context, CHAR16* name, EFI_GUID* guid, UINT32,
                                    UINTN, VOID*) {
  return IsHiddenVariable(context, name, guid) ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS NextVisibleName(ServiceContext* context, UINTN* nameSize, CHAR16* name,
                           EFI_GUID* guid) {
  if (context == nullptr || context->Set == nullptr) return EFI_NOT_READY;
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN givenSize = *nameSize;
  // Stepping over a hidden name overwrites the caller's name in place; nothing can be hidden
  // outside an SMI write at runtime, so only then is the name worth keeping.
  SavedName saved = {};
  if (ServingSmiWriteAtRuntime(context->Flags)) saved = SaveName(context, name, givenSize, guid);

  bool stepped = false;
  UINTN hiddenSize = 0;
  EFI_STATUS status = NextNameFromSet(context, nameSize, name, guid);
  while (status == EFI_SUCCESS && IsHiddenVariable(context, name, guid)) {
    stepped = true;
    hiddenSize = *nameSize;
    *nameSize = givenSize;
    status = NextNameFromSet(context, nameSize, name, guid);
  }
  // After stepping over hidden names the caller gets its own name and GUID back on every error:
  // a name that did not fit is retried from there, and the end of the enumeration must not hand
  // out the hidden name it stepped over last (the read services end the walk on that end).
  if (stepped && EFI_ERROR(status)) {
    RestoreName(saved, name, guid);
    if (status == EFI_NOT_FOUND && saved.Copy == nullptr) {
      ForgetHiddenName(name, hiddenSize, givenSize);
    }
  }
  ReleaseName(saved);
  return status;
}

EFI_STATUS EFIAPI HiddenNameSkipper(ServiceContext* context, UINTN* nameSize, CHAR16* name,
                                    EFI_GUID* guid) {
  if (context == nullptr || context->HiddenNameSkipperActive) return EFI_UNSUPPORTED;
  context->HiddenNameSkipperActive = true;
  EFI_STATUS status = NextVisibleName(context, nameSize, name, guid);
  context->HiddenNameSkipperActive = false;
  return status;
}
