// Re-pointing the defaults stores after the main store's image changed: the defaults variables
// live inside the main image, so every rewrite or re-read may move their data.
#include "store/service_edge.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace {

bool LiesInMainImage(const VariableStore* entry, const VariableStore* main) {
  return entry->Base >= main->Base && entry->Base <= main->Base + main->Size;
}

const CHAR16* OpenedAs(const StoreSet* set, const VariableStore* entry) {
  if (entry == set->MfgDefaultsStore) return kMfgDefaultsName;
  if (entry == set->StdDefaultsStore) return kStdDefaultsName;
  return nullptr;
}

}  // namespace

void ReopenDefaultsStores(StoreSet* set) {
  if (set == nullptr || set->MainStore == nullptr) return;
  VariableStore* main = set->MainStore;
  for (UINT32 i = 0; i < set->Count && i < kMaxStores; ++i) {
    VariableStore* entry = &set->Stores[i];
    if (entry->Flags != kDefaultsStoreFlags || !LiesInMainImage(entry, main)) continue;
    const CHAR16* name = OpenedAs(set, entry);
    if (name == nullptr) continue;
    if (!OpenEmbeddedStore(name, main, entry)) {
      // The variable is gone: an empty store that finds nothing.
      entry->Base = main->Base;
      entry->Size = 0;
      InitStore(entry);
    }
  }
}
