#include "store/service_edge.h"

#include "store/bring_up.h"
#include "store/store_set.h"

void CallReopenDefaultsStores(StoreSet* set) {
  if (set == nullptr || set->ServiceCalls == nullptr) return;
  if (set->ServiceCalls->ReopenDefaultsStores == nullptr) return;
  set->ServiceCalls->ReopenDefaultsStores(set);
}

bool CallHasDefault(StoreSet* set, const CHAR16* name, const EFI_GUID* guid) {
  if (set == nullptr || set->ServiceCalls == nullptr) return false;
  if (set->ServiceCalls->HasDefault == nullptr) return false;
  return set->ServiceCalls->HasDefault(set, name, guid);
}

[[nodiscard]] EFI_STATUS CallRebuildWithDefaults(StoreState* state, VariableStore* store,
                                                 bool fromFirmwareVolume, UINT32 flags) {
  // A missing rebuild is reported as an error, unlike the quiet returns above, so that the caller
  // cannot take an untouched store for a rebuilt one.
  if (state == nullptr || state->ServiceCalls == nullptr) return EFI_UNSUPPORTED;
  if (state->ServiceCalls->RebuildWithDefaults == nullptr) return EFI_UNSUPPORTED;
  return state->ServiceCalls->RebuildWithDefaults(state, store, fromFirmwareVolume, flags);
}
