// The defaults keep-filter of the store edge: a variable "has a default" when it is one of the two
// defaults variables or a defaults store of the set holds a value for it.
#include "common/guid.h"
#include "common/guids.h"
#include "common/ucs2.h"
#include "store/service_edge.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace {

bool IsDefaultsVariableName(const CHAR16* name, const EFI_GUID* guid) {
  return GuidEquals(guid, &DefaultsGuid) &&
         (StrCmp16(name, kStdDefaultsName) == 0 || StrCmp16(name, kMfgDefaultsName) == 0);
}

}  // namespace

BOOLEAN HasDefault(StoreSet* set, const CHAR16* name, const EFI_GUID* guid) {
  if (set == nullptr || name == nullptr || guid == nullptr) return FALSE;
  if (IsDefaultsVariableName(name, guid)) return TRUE;
  for (UINT32 i = 0; i < set->Count && i < kMaxStores; ++i) {
    const VariableStore* store = &set->Stores[i];
    if ((store->Flags & STORE_DEFAULTS) == 0) continue;
    if (FindInStore(name, guid, store, nullptr) != nullptr) return TRUE;
  }
  return FALSE;
}
