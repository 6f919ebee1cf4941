// Memory-overwrite-request control: the filter in front of both SetVariable entries and its
// arming at ready-to-lock.
#include "services/mor_control.h"

#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "platform/smm_memory.h"
#include "services/read_services.h"
#include "services/service_context.h"
#include "services/set_variable.h"

namespace {

constexpr UINT32 kMorAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT8 kMorClearMemory = 0x01;
constexpr UINT8 kMorDisableAutoDetect = 0x10;
constexpr UINT8 kMorValueBits = kMorClearMemory | kMorDisableAutoDetect;

bool IsNamed(const CHAR16* name, const EFI_GUID* guid, const CHAR16* wanted,
             const EFI_GUID& wantedGuid) {
  return name != nullptr && guid != nullptr && GuidEquals(guid, &wantedGuid) &&
         NamesEqual(name, wanted);
}

bool KeyHeld(const MorState* mor) {
  UINT8 any = 0;
  for (UINTN i = 0; i < kMorLockKeySize; ++i) any |= mor->LockKey[i];
  return any != 0;
}

// The first byte of a value larger than one byte (read into pool memory of its size).
bool ReadFirstByte(ServiceContext* context, CHAR16* name, EFI_GUID* guid, UINTN size,
                   UINT8* first) {
  auto* buffer = static_cast<UINT8*>(PlatformAllocatePool(context->Platform, size));
  if (buffer == nullptr) return false;
  const bool read = GetVariable(context, name, guid, nullptr, &size, buffer) == EFI_SUCCESS;
  if (read) *first = buffer[0];
  (void)PlatformFreePool(context->Platform, buffer);
  return read;
}

// Writes the lock variable through the dispatch, which does not pass this filter again.
[[nodiscard]] EFI_STATUS WriteLockVariable(ServiceContext* context, UINT32 attributes, UINTN size,
                                           UINT8* data) {
  CHAR16 name[sizeof(kMorLockName) / sizeof(CHAR16)];
  CopyMem(name, kMorLockName, sizeof(name));
  EFI_GUID guid = MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID;
  return SetVariableDispatch(context, name, &guid, attributes, size, data);
}

[[nodiscard]] EFI_STATUS StoreLockValue(ServiceContext* context, UINT8 value) {
  return WriteLockVariable(context, kMorAttributes, 1, &value);
}

// A key attempt on a keyed lock. The offered bytes are compared with the key in time that does
// not depend on where they differ, and the key is wiped whatever the outcome, so a wrong key
// learns nothing and leaves no second try: the lock then stays shut until the next reset.
[[nodiscard]] EFI_STATUS TryUnlock(ServiceContext* context, MorState* mor, const VOID* data) {
  UINT8 offered[kMorLockKeySize];
  CopyMem(offered, data, sizeof(offered));
  const bool match = ConstantTimeEqual(offered, mor->LockKey, kMorLockKeySize);
  SecureWipe(offered, sizeof(offered));
  SecureWipe(mor->LockKey, sizeof(mor->LockKey));
  if (!match) return EFI_ACCESS_DENIED;
  mor->LockState = kMorLockUnlocked;
  return StoreLockValue(context, kMorLockUnlocked);
}

[[nodiscard]] EFI_STATUS LockedLockWrite(ServiceContext* context, MorState* mor, UINTN dataSize,
                                         const VOID* data) {
  if (dataSize == 1 || !KeyHeld(mor)) return EFI_ACCESS_DENIED;
  return TryUnlock(context, mor, data);
}

[[nodiscard]] EFI_STATUS UnlockedLockWrite(ServiceContext* context, MorState* mor, UINTN dataSize,
                                           const VOID* data) {
  if (dataSize == kMorLockKeySize) {
    // The key stays in SMRAM only; the variable tells no more than "locked with a key".
    CopyMem(mor->LockKey, data, kMorLockKeySize);
    mor->LockState = kMorLockLocked;
    return StoreLockValue(context, kMorLockLockedWithKey);
  }
  const UINT8 value = *static_cast<const UINT8*>(data);
  if (value == kMorLockUnlocked) return EFI_UNSUPPORTED;
  if (value != kMorLockLocked) return EFI_INVALID_PARAMETER;
  // The ordinary write that follows stores the 1.
  mor->LockState = kMorLockLocked;
  return EFI_UNSUPPORTED;
}

[[nodiscard]] EFI_STATUS FilterLockWrite(ServiceContext* context, MorState* mor, UINT32 attributes,
                                         UINTN dataSize, const VOID* data) {
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes == 0 || dataSize == 0 || data == nullptr) return EFI_WRITE_PROTECTED;
  if (attributes != kMorAttributes || (dataSize != 1 && dataSize != kMorLockKeySize)) {
    return EFI_INVALID_PARAMETER;
  }
  if (mor->LockState == kMorLockLocked) return LockedLockWrite(context, mor, dataSize, data);
  return UnlockedLockWrite(context, mor, dataSize, data);
}

[[nodiscard]] EFI_STATUS FilterMorWrite(const MorState* mor, UINT32 attributes, UINTN dataSize,
                                        const VOID* data) {
  // A deletion fails here too: it has neither the attributes nor the size.
  if (attributes != kMorAttributes || dataSize != 1) return EFI_INVALID_PARAMETER;
  if (data != nullptr) {
    const UINT8 value = *static_cast<const UINT8*>(data);
    if ((value & ~kMorValueBits) != 0 || value == kMorDisableAutoDetect) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return mor->LockState == kMorLockLocked ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

// A request stored before the arming with attributes other than NV|BS|RT (by firmware, or by a
// caller before the rules were armed) could never be written again: the filter takes only those
// attributes and the store only the stored ones. It is written afresh with them, keeping its
// first byte, as the lock variable is; a missing request is created with 0.
void SettleMorRequest(ServiceContext* context) {
  CHAR16 name[sizeof(kMorName) / sizeof(CHAR16)];
  CopyMem(name, kMorName, sizeof(name));
  EFI_GUID guid = MEMORY_ONLY_RESET_CONTROL_GUID;
  UINT32 attributes = 0;
  UINT8 first = 0;
  UINTN size = sizeof(first);
  EFI_STATUS status = GetVariable(context, name, &guid, &attributes, &size, &first);
  if (status != EFI_NOT_FOUND) {
    if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) return;
    // An existing request with the right attributes is left as the operating system set it.
    if (attributes == kMorAttributes) return;
    if (status == EFI_BUFFER_TOO_SMALL && !ReadFirstByte(context, name, &guid, size, &first)) {
      first = 0;
    }
    (void)SetVariableDispatch(context, name, &guid, 0, 0, nullptr);
  }
  (void)SetVariableDispatch(context, name, &guid, kMorAttributes, 1, &first);
}

}  // namespace

bool IsMorLockVariable(const CHAR16* name, const EFI_GUID* guid) {
  return IsNamed(name, guid, kMorLockName, MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID);
}

void ResetMorState(MorState* state) {
  state->LockState = kMorLockUnlocked;
  SecureWipe(state->LockKey, sizeof(state->LockKey));
}

[[nodiscard]] EFI_STATUS MorWriteFilter(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                                        UINT32 attributes, UINTN dataSize, VOID* data) {
  if (context == nullptr || !context->Mor.FilterActive) return EFI_UNSUPPORTED;
  MorState* mor = &context->Mor;
  if (IsNamed(name, guid, kMorLockName, MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID)) {
    return FilterLockWrite(context, mor, attributes, dataSize, data);
  }
  if (IsNamed(name, guid, kMorName, MEMORY_ONLY_RESET_CONTROL_GUID)) {
    return FilterMorWrite(mor, attributes, dataSize, data);
  }
  return EFI_UNSUPPORTED;
}

[[nodiscard]] EFI_STATUS InitMorAtReadyToLock(ServiceContext* context) {
  if (context == nullptr) return EFI_SUCCESS;
  // The arming's own writes pass the lock list (SmmLocked is already set): a listed request is
  // still created and settled here, and refused to every caller afterwards.
  ServiceFlags* flags = context->Flags;
  const bool enforced = flags != nullptr && flags->LockListEnforced;
  if (flags != nullptr) flags->LockListEnforced = false;
  // Whatever the lock held before the reset, it starts open. A lock variable that firmware wrote
  // with other attributes before the arming cannot be overwritten (the attributes differ): it is
  // deleted and written afresh, so that it never reads "locked" over an open lock. Beyond that the
  // status does not matter to the arming.
  if (EFI_ERROR(StoreLockValue(context, kMorLockUnlocked))) {
    (void)WriteLockVariable(context, 0, 0, nullptr);
    (void)StoreLockValue(context, kMorLockUnlocked);
  }

  SettleMorRequest(context);
  if (flags != nullptr) flags->LockListEnforced = enforced;
  context->Mor.FilterActive = true;
  return EFI_SUCCESS;
}
