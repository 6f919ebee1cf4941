// The copy engine: every operation that shrinks a store or moves variables between stores copies
// them one by one into a fresh memory store, optionally through a keep filter, and then lets copy
// hooks carry over what a filter alone cannot express (a boot order with its options).
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "store/store_set.h"

// One entry of a name/GUID list; a name of exactly "*" stands for every name under the GUID.
// Lists end with an entry whose Name is null.
struct NameGuidEntry {
  const CHAR16* Name;
  const EFI_GUID* VendorGuid;
};

extern const NameGuidEntry ProtectedList[];
extern const NameGuidEntry GlobalList[];

bool NameGuidListMatches(const NameGuidEntry* list, const CHAR16* name, const EFI_GUID* guid);

// A keep filter answers TRUE for a variable that must survive a filtered copy. It sees the store
// set because some answers (CallHasDefault) depend on what the defaults stores hold.
using KeepFilter = bool (*)(StoreSet* set, const CHAR16* name, const EFI_GUID* guid);

bool ProtectedListFilter(StoreSet* set, const CHAR16* name, const EFI_GUID* guid);
bool GlobalGuidFilter(StoreSet* set, const CHAR16* name, const EFI_GUID* guid);

// Null-terminated.
extern const KeepFilter PreserveFilters[];
extern const KeepFilter EmergencyKeepFilters[];

// The general filter of CopyVariables: true keeps the variable.
using CopyFilter = bool (*)(const void* context, const CHAR16* name, const EFI_GUID* guid);

// Context of AnyKeepFilter: a keep-filter list and the set its filters look at.
struct KeepFilterListContext {
  const KeepFilter* List;
  StoreSet* Set;
};
bool AnyKeepFilter(const void* context, const CHAR16* name, const EFI_GUID* guid);

// The stores of the copy whose hooks are running. It lives on the stack of that copy, so a copy
// made from inside a hook cannot disturb it.
struct CopyContext {
  StoreSet* Set;
  VariableStore* Source;
  VariableStore* Target;
};

using SourceGetFunction = EFI_STATUS (*)(CopyContext* context, const CHAR16* name,
                                         const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                         void* data);
using CopyFromSourceFunction = EFI_STATUS (*)(CopyContext* context, const CHAR16* name,
                                              const EFI_GUID* guid);
using CopyHook = EFI_STATUS (*)(CopyContext* context, SourceGetFunction get,
                                CopyFromSourceFunction copy);

// Null-terminated.
extern const CopyHook PreserveHooks[];
extern const CopyHook EmergencyHooks[];

[[nodiscard]] EFI_STATUS SourceGet(CopyContext* context, const CHAR16* name, const EFI_GUID* guid,
                                   UINT32* attributes, UINTN* size, void* data);
[[nodiscard]] EFI_STATUS CopyFromSource(CopyContext* context, const CHAR16* name,
                                        const EFI_GUID* guid);
[[nodiscard]] EFI_STATUS RunCopyHooks(CopyContext* context, const CopyHook* list,
                                      SourceGetFunction get, CopyFromSourceFunction copy);
// Carries BootOrder and every Boot#### it names (at most 50 entries) over from the source.
[[nodiscard]] EFI_STATUS BootOrderCopyHook(CopyContext* context, SourceGetFunction get,
                                           CopyFromSourceFunction copy);

// An empty memory store in a scratch slot of the set, written through the set's MemoryOps; the
// caller releases it with ScratchRelease of its Base.
[[nodiscard]] EFI_STATUS MakeMemoryStore(StoreSet* set, VariableStore* store, UINTN size,
                                         UINT32 headerSize, UINT8 flags);
// Copies the live variable (current value, attributes, authentication state) from source into
// target as one full record. EFI_ALREADY_STARTED when the target already holds it.
[[nodiscard]] EFI_STATUS CopyVariable(StoreSet* set, const CHAR16* name, const EFI_GUID* guid,
                                      VariableStore* source, VariableStore* target);
[[nodiscard]] EFI_STATUS CopyVariables(StoreSet* set, VariableStore* source, VariableStore* target,
                                       CopyFilter filter, const void* filterContext,
                                       const CopyHook* hooks);
// A compacted copy of store in a scratch slot: each live variable once, nothing else.
[[nodiscard]] EFI_STATUS CompactStoreCopy(StoreSet* set, VariableStore* store, CopyFilter filter,
                                          const void* filterContext, const CopyHook* hooks,
                                          VariableStore* copy);
// Deletes every live record of (name, guid) from a store, one at a time. Before a reclaim writes
// a variable's new value into a compacted copy, no other record of that variable may stay there:
// a store that held two live records of it (after damage) would otherwise hand the copy a stale
// one, which the rewrite then keeps in place of the new value.
[[nodiscard]] EFI_STATUS DropVariable(VariableStore* store, const CHAR16* name,
                                      const EFI_GUID* guid);
