// Name enumeration inside one store, shared by the one-store and the cross-store walk.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "store/variable_store.h"

// Finds the variable that follows (name, guid) in the store (the first one for an empty name):
// live, with runtime access when runtimeOnly, with a name that ends inside its record, and, when
// the store has STORE_DEDUP, held by none of the earlier stores.
// EFI_SUCCESS: *candidate set. EFI_NOT_FOUND: no variable follows (the store's cursor is reset).
// EFI_INVALID_PARAMETER: (name, guid) is not in this store (or not listable in runtimeOnly mode).
[[nodiscard]] EFI_STATUS FindEnumCandidate(const CHAR16* name, const EFI_GUID* guid,
                                           VariableStore* store, bool runtimeOnly,
                                           const VariableStore* earlierStores, UINT32 earlierCount,
                                           NvarRecord** candidate);

// Copies the candidate's name and GUID out and moves the store's cursor to it on success.
[[nodiscard]] EFI_STATUS CopyCandidateOut(NvarRecord* candidate, VariableStore* store,
                                          UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
