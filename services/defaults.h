// The defaults stores StdDefaults and MfgDefaults: complete record areas held as the values of two
// variables inside the main store. What keeps them valid when the main image changes, the load of
// defaults that rebuilds the main store from them, and the firmware's default image they come
// from when the main store has none.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "store/service_edge.h"
#include "store/store_set.h"
#include "store/variable_store.h"

struct StoreState;

// Rebuild flags.
constexpr UINT32 REBUILD_KEEP_NO_DEFAULT = 0x01;  // keep the variables without a standard default
constexpr UINT32 REBUILD_KEEP_PRESERVED = 0x02;   // keep what the preserve filters and hooks keep

// Context of DefaultsRebuildFilter.
struct DefaultsRebuildContext {
  StoreSet* Set;                    // the set the preserve filters look at
  const VariableStore* StdDefaults;  // StdDefaults of the defaults source, or null
  UINT32 Flags;                     // REBUILD_*
};

// The CopyFilter of a rebuild: never the two defaults variables (they are carried separately);
// with REBUILD_KEEP_NO_DEFAULT a variable that StdDefaults does not hold; with
// REBUILD_KEEP_PRESERVED whatever PreserveFilters keeps.
bool DefaultsRebuildFilter(const void* context, const CHAR16* name, const EFI_GUID* guid);

// True for StdDefaults and MfgDefaults under DefaultsGuid.
bool IsDefaultsVariable(const CHAR16* name, const EFI_GUID* guid);

// The three calls the store makes into the defaults code, through the slots of StoreServiceCalls
// (store/service_edge.h), which say what each does.
void ReopenDefaultsStores(StoreSet* set);
bool HasDefault(StoreSet* set, const CHAR16* name, const EFI_GUID* guid);
[[nodiscard]] EFI_STATUS RebuildWithDefaults(StoreState* state, VariableStore* store,
                                             bool fromFirmwareVolume, UINT32 flags);
