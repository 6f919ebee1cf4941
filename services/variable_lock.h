// The lock list: (name, GUID) pairs that callers other than the SMM variable protocol may no
// longer write once ready-to-lock has been signalled. Entries are added only before that point.
#pragma once

#include <stddef.h>

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"

constexpr UINTN kVariableLockListSize = 0x30000;
constexpr UINT64 kVariableLockListLimit = 0x2FFE8;

// The pool's header; entries follow it.
struct VariableLockListHeader {
  UINT64 NextFree;  // address of the first free byte
  UINT64 Limit;     // entries may extend up to pool + Limit
  UINT64 Count;
};
static_assert(sizeof(VariableLockListHeader) == 0x18);
static_assert(offsetof(VariableLockListHeader, Limit) == 8);
static_assert(offsetof(VariableLockListHeader, Count) == 0x10);

// One entry: its size (0x18 + name size, padded up to 8), the GUID, then the name with its NUL.
struct VariableLockEntry {
  UINT64 EntrySize;
  EFI_GUID VendorGuid;
};
static_assert(sizeof(VariableLockEntry) == 0x18);
static_assert(offsetof(VariableLockEntry, VendorGuid) == 8);

// Makes an empty list over a pool of kVariableLockListSize bytes.
void InitVariableLockList(UINT8* pool);

//   EFI_INVALID_PARAMETER  GUID missing, name missing or empty
//   EFI_ACCESS_DENIED      ready-to-lock has been signalled, or the variable is the
//                          memory-overwrite lock (its own lock state protects it)
//   EFI_OUT_OF_RESOURCES   no pool, or the name does not fit the room left
//   EFI_SUCCESS            entered (the same pair may be entered more than once)
[[nodiscard]] EFI_STATUS RequestVariableLock(ServiceContext* context, const CHAR16* variableName,
                                             const EFI_GUID* vendorGuid);

// EFI_WRITE_PROTECTED when the list is enforced (locked, and not a call through the SMM variable
// protocol) and holds the pair; otherwise EFI_SUCCESS.
[[nodiscard]] EFI_STATUS CheckLockList(const ServiceContext* context, const CHAR16* variableName,
                                       const EFI_GUID* vendorGuid);
