// Memory-overwrite-request control: the value rules of MemoryOverwriteRequestControl (MOR) and of
// MemoryOverwriteRequestControlLock, and the lock itself, without or with an 8-byte key. The
// filter runs first in both SetVariable entries; it is armed once, at ready-to-lock, and stays
// armed until the next reset. The lock never outlives a reset: its state lives only in SMRAM.
//
// MorWriteFilter (once armed):
//   EFI_UNSUPPORTED        not a MOR variable, or a MOR write the ordinary path is to store
//   EFI_INVALID_PARAMETER  attributes other than NV|BS|RT; a lock size other than 1 or 8; a MOR
//                          size other than 1; a lock value other than 0 or 1; a MOR value with
//                          bits outside 0x11 or equal to 0x10; lock data missing for its size
//   EFI_WRITE_PROTECTED    a deletion of the lock variable
//   EFI_ACCESS_DENIED      any write of either variable while locked, except the unlock with the
//                          right key; a key attempt while no key is held
//   otherwise              the status of storing the lock variable's new value
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct ServiceContext;

constexpr UINTN kMorLockKeySize = 8;
constexpr UINT8 kMorLockUnlocked = 0;
constexpr UINT8 kMorLockLocked = 1;
constexpr UINT8 kMorLockLockedWithKey = 2;  // the stored value of a keyed lock

inline constexpr CHAR16 kMorName[] = u"MemoryOverwriteRequestControl";
inline constexpr CHAR16 kMorLockName[] = u"MemoryOverwriteRequestControlLock";

// One instance in the services' state; all zero at load.
struct MorState {
  bool FilterActive;                // armed by InitMorAtReadyToLock; never cleared
  UINT8 LockState;                  // kMorLockUnlocked or kMorLockLocked
  UINT8 LockKey[kMorLockKeySize];  // the key of a keyed lock; all zero: no key
};

// Forgets the lock and its key (the entry runs it before any request is served).
void ResetMorState(MorState* state);

// The filter in front of both SetVariable entries; EFI_UNSUPPORTED lets the write go on.
[[nodiscard]] EFI_STATUS MorWriteFilter(ServiceContext* context, CHAR16* variableName,
                                        EFI_GUID* vendorGuid, UINT32 attributes, UINTN dataSize,
                                        VOID* data);

// Ready-to-lock: the lock variable is reset to 0, MOR created with 0 when missing (or written
// afresh with NV|BS|RT and its first byte when stored with other attributes), and the filter
// armed. These writes pass the lock list. Always EFI_SUCCESS.
[[nodiscard]] EFI_STATUS InitMorAtReadyToLock(ServiceContext* context);

// The lock variable (name and GUID). Its protection is the lock state kept here, so the lock list
// refuses entries on it: an entry would refuse the arming's reset and the writes that lock.
bool IsMorLockVariable(const CHAR16* name, const EFI_GUID* guid);
