/*
 * Finds the variable to list next within one store and copies its name out. FindEnumCandidate
 * locates the previous name and steps past the records that IsListable rejects; its caller then
 * passes the result to CopyCandidateOut. Only a successful copy moves the store's cursor onto a
 * record, so a copy that fails can be repeated with the same name.
 */
#include "store/store_enum.h"

#include "common/ucs2.h"

namespace {

// May walk every record of each earlier store before it answers; a count of 0 gives false at once.
bool HeldByEarlierStore(const NvarRecord* record, const VariableStore* store,
                        const VariableStore* earlier, UINT32 count) {
  for (UINT32 i = 0; i < count; ++i) {
    const VariableStore* other = &earlier[i];
    for (NvarRecord* r = FirstVariable(other); r != nullptr; r = NextVariable(r, other)) {
      if (SameVariable(record, store, r, other)) return true;
    }
  }
  return false;
}

bool IsListable(const NvarRecord* record, const VariableStore* store, bool runtimeOnly,
                const VariableStore* earlier, UINT32 earlierCount) {
  if (runtimeOnly && (RecordFlags(record) & NVAR_F_RUNTIME) == 0) return false;
  UINTN storedNameSize = StoredNameSize(record);
  if (storedNameSize == 0 || RecordGuid(record, store) == nullptr) return false;
  // From an empty name the walk starts over, so a variable named "" would make it endless.
  if (EnumeratedNameSize(record, storedNameSize) <= sizeof(CHAR16)) return false;
  // The costly search across other stores comes last, after the cheap tests on the record itself.
  if ((store->Flags & STORE_DEDUP) != 0 && HeldByEarlierStore(record, store, earlier, earlierCount)) {
    return false;
  }
  return true;
}

// The record enumeration continues from: the cursor when it still names (name, guid), else the
// variable looked up by name.
NvarRecord* EnumPosition(const CHAR16* name, const EFI_GUID* guid, const VariableStore* store) {
  NvarRecord* cursor = store->EnumCursor;
  // Records may have moved or been deleted since the cursor was set, so it is used only after both
  // checks pass.
  if (cursor != nullptr && IsValidRecord(cursor, store) &&
      RecordMatches(cursor, name, guid, store, nullptr)) {
    return cursor;
  }
  return FindInStore(name, guid, store, nullptr);
}

}  // namespace

EFI_STATUS FindEnumCandidate(const CHAR16* name, const EFI_GUID* guid, VariableStore* store,
                             bool runtimeOnly, const VariableStore* earlierStores,
                             UINT32 earlierCount, NvarRecord** candidate) {
  NvarRecord* next = nullptr;
  if (NameCodeUnit(name, 0) == 0) {
    next = FirstVariable(store);
  } else {
    NvarRecord* position = EnumPosition(name, guid, store);
    if (position == nullptr) return EFI_INVALID_PARAMETER;
    // A runtime caller gets the same answer for a name it may not see as for an absent one.
    if (runtimeOnly && (RecordFlags(position) & NVAR_F_RUNTIME) == 0) return EFI_INVALID_PARAMETER;
    next = NextVariable(position, store);
  }
  while (next != nullptr && !IsListable(next, store, runtimeOnly, earlierStores, earlierCount)) {
    next = NextVariable(next, store);
  }
  if (next == nullptr) {
    store->EnumCursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *candidate = next;
  return EFI_SUCCESS;
}

EFI_STATUS CopyCandidateOut(NvarRecord* candidate, VariableStore* store, UINTN* nameSize,
                            CHAR16* name, EFI_GUID* guid) {
  EFI_STATUS status = CopyNameOut(candidate, store, nameSize, name, guid);
  if (status == EFI_SUCCESS) store->EnumCursor = candidate;
  return status;
}
