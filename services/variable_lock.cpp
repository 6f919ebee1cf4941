#include "services/variable_lock.h"

#include "common/guid.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "services/mor_control.h"

namespace {

constexpr UINT64 kEntryAlignment = 8;

VariableLockListHeader* HeaderOf(UINT8* pool) {
  return reinterpret_cast<VariableLockListHeader*>(pool);
}

// Rounds up to 8 so that the next entry's UINT64 size stays aligned: a 10-byte name gives 24 + 10
// = 34, stored as 40.
UINT64 PaddedEntrySize(UINTN nameSize) {
  UINT64 size = sizeof(VariableLockEntry) + nameSize;
  return (size + kEntryAlignment - 1) & ~(kEntryAlignment - 1);
}

bool ListEnforced(const ServiceContext* context) {
  const ServiceFlags* flags = context->Flags;
  return flags != nullptr && flags->SmmLocked && flags->LockListEnforced;
}

// The entry's name against the caller's, never reading past the entry.
bool EntryNameIs(const UINT8* entryName, UINT64 nameRoom, const CHAR16* name) {
  // Steps by whole code units, so an odd last byte is not read. A match needs the NUL in both
  // names at the same index, which keeps a prefix from matching and stops before the padding.
  for (UINT64 i = 0; i + 1 < nameRoom; i += 2) {
    UINT16 unit = NameCodeUnit(entryName, i / 2);
    if (unit != NameCodeUnit(name, i / 2)) return false;
    if (unit == 0) return true;
  }
  return false;
}

bool ListHolds(UINT8* pool, const CHAR16* name, const EFI_GUID* guid) {
  const VariableLockListHeader* header = HeaderOf(pool);
  UINT8* end = pool + kVariableLockListLimit;
  if (header->NextFree < reinterpret_cast<UINT64>(pool) ||
      header->NextFree > reinterpret_cast<UINT64>(end)) {
    return false;
  }
  UINT8* used = reinterpret_cast<UINT8*>(header->NextFree);
  UINT8* at = pool + sizeof(VariableLockListHeader);
  for (UINT64 i = 0; i < header->Count; ++i) {
    if (static_cast<UINT64>(used - at) < sizeof(VariableLockEntry)) return false;
    const VariableLockEntry* entry = reinterpret_cast<const VariableLockEntry*>(at);
    UINT64 size = entry->EntrySize;
    // A size below the entry header would make the name room underflow, and zero would leave the
    // walk on the same entry.
    if (size < sizeof(VariableLockEntry) || size > static_cast<UINT64>(used - at)) return false;
    if (GuidEquals(&entry->VendorGuid, guid) &&
        EntryNameIs(at + sizeof(VariableLockEntry), size - sizeof(VariableLockEntry), name)) {
      return true;
    }
    at += size;
  }
  return false;
}

}  // namespace

void InitVariableLockList(UINT8* pool) {
  if (pool == nullptr) return;
  VariableLockListHeader* header = HeaderOf(pool);
  header->NextFree = reinterpret_cast<UINT64>(pool + sizeof(VariableLockListHeader));
  header->Limit = kVariableLockListLimit;
  header->Count = 0;
}

EFI_STATUS RequestVariableLock(ServiceContext* context, const CHAR16* name,
                               const EFI_GUID* guid) {
  if (guid == nullptr || name == nullptr || NameCodeUnit(name, 0) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (context == nullptr) return EFI_NOT_READY;
  if (context->Flags != nullptr && context->Flags->SmmLocked) return EFI_ACCESS_DENIED;
  if (IsMorLockVariable(name, guid)) return EFI_ACCESS_DENIED;
  UINT8* pool = context->LockList;
  if (pool == nullptr) return EFI_OUT_OF_RESOURCES;

  VariableLockListHeader* header = HeaderOf(pool);
  const UINT64 limit = reinterpret_cast<UINT64>(pool) + kVariableLockListLimit;
  if (header->NextFree > limit) return EFI_OUT_OF_RESOURCES;
  const UINT64 room = limit - header->NextFree;
  if (room <= sizeof(VariableLockEntry)) return EFI_OUT_OF_RESOURCES;
  const UINTN nameRoom = static_cast<UINTN>(room - sizeof(VariableLockEntry));
  const UINTN nameSize = NameSizeWithin(name, nameRoom);
  if (nameSize == 0) return EFI_OUT_OF_RESOURCES;
  const UINT64 entrySize = PaddedEntrySize(nameSize);
  if (entrySize > room) return EFI_OUT_OF_RESOURCES;

  UINT8* at = reinterpret_cast<UINT8*>(header->NextFree);
  VariableLockEntry* entry = reinterpret_cast<VariableLockEntry*>(at);
  entry->EntrySize = entrySize;
  CopyMem(&entry->VendorGuid, guid, sizeof(EFI_GUID));
  CopyMem(at + sizeof(VariableLockEntry), name, nameSize);
  // The padding is cleared so entries never carry stale pool bytes.
  SetMem(at + sizeof(VariableLockEntry) + nameSize,
         static_cast<UINTN>(entrySize - sizeof(VariableLockEntry) - nameSize), 0);
  header->NextFree += entrySize;
  header->Count += 1;
  return EFI_SUCCESS;
}

EFI_STATUS CheckLockList(const ServiceContext* context, const CHAR16* name,
                         const EFI_GUID* guid) {
  if (context == nullptr || context->LockList == nullptr || name == nullptr || guid == nullptr) {
    return EFI_SUCCESS;
  }
  if (!ListEnforced(context)) return EFI_SUCCESS;
  return ListHolds(context->LockList, name, guid) ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
}
