// The defaults stores: keeping them pointed at their data inside the main image, the defaults
// keep-filters, and the rebuild of the main store from the defaults.
#include "services/defaults.h"

#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "platform/startup_services.h"
#include "store/bring_up.h"
#include "store/copy_engine.h"
#include "store/store_reclaim.h"

namespace {

bool LiesInImage(const VariableStore* entry, const VariableStore* main) {
  UINT64 base = reinterpret_cast<UINTN>(main->Base);
  UINT64 at = reinterpret_cast<UINTN>(entry->Base);
  return at >= base && at - base <= main->Size;
}

const CHAR16* OpenedAs(const StoreSet* set, const VariableStore* entry) {
  if (entry == set->MfgDefaultsStore) return kMfgDefaultsName;
  if (entry == set->StdDefaultsStore) return kStdDefaultsName;
  return nullptr;
}

// Bytes from the image's start to the end of its last record.
UINT64 UsedLength(const VariableStore* store) {
  VariableStore scanned = *store;
  ScanStoreEnd(&scanned);
  return static_cast<UINT64>(scanned.FreePtr - scanned.Base);
}

bool HoldsNoRecord(const VariableStore* store) {
  return store->FreePtr == store->Base + store->HeaderSize;
}

// A defaults variable the source does not hold is simply not carried.
[[nodiscard]] EFI_STATUS CarryDefaultsVariable(StoreSet* set, const CHAR16* name,
                                               VariableStore* source, VariableStore* target) {
  EFI_STATUS status = CopyVariable(set, name, &DefaultsGuid, source, target);
  if (status == EFI_NOT_FOUND || status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  return status;
}

// Steps 4 to 7 of a rebuild: the defaults variables of the source, then the main store's
// variables that the flags keep.
[[nodiscard]] EFI_STATUS FillFromDefaults(StoreSet* set, VariableStore* store,
                                          VariableStore* source, VariableStore* target,
                                          UINT32 flags) {
  EFI_STATUS status = CarryDefaultsVariable(set, kStdDefaultsName, source, target);
  if (EFI_ERROR(status)) return status;
  status = CarryDefaultsVariable(set, kMfgDefaultsName, source, target);
  if (EFI_ERROR(status)) return status;
  VariableStore standard;
  bool haveStandard = OpenEmbeddedStore(kStdDefaultsName, source, &standard);
  DefaultsRebuildContext context = {set, haveStandard ? &standard : nullptr, flags};
  const CopyHook* hooks = (flags & REBUILD_KEEP_PRESERVED) != 0 ? PreserveHooks : nullptr;
  return CopyVariables(set, store, target, DefaultsRebuildFilter, &context, hooks);
}

}  // namespace

bool IsDefaultsVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (name == nullptr || guid == nullptr) return false;
  return GuidEquals(guid, &DefaultsGuid) &&
         (StrCmp16(name, kStdDefaultsName) == 0 || StrCmp16(name, kMfgDefaultsName) == 0);
}

bool HasDefault(StoreSet* set, const CHAR16* name, const EFI_GUID* guid) {
  if (set == nullptr || name == nullptr || guid == nullptr) return false;
  if (IsDefaultsVariable(name, guid)) return true;
  for (UINT32 i = 0; i < set->Count && i < kMaxStores; ++i) {
    const VariableStore* store = &set->Stores[i];
    if ((store->Flags & STORE_DEFAULTS) == 0) continue;
    if (FindInStore(name, guid, store, nullptr) != nullptr) return true;
  }
  return false;
}

bool DefaultsRebuildFilter(const void* context, const CHAR16* name, const EFI_GUID* guid) {
  const DefaultsRebuildContext* rebuild = static_cast<const DefaultsRebuildContext*>(context);
  if (rebuild == nullptr || IsDefaultsVariable(name, guid)) return false;
  if ((rebuild->Flags & REBUILD_KEEP_NO_DEFAULT) != 0 &&
      (rebuild->StdDefaults == nullptr ||
       FindInStore(name, guid, rebuild->StdDefaults, nullptr) == nullptr)) {
    return true;
  }
  if ((rebuild->Flags & REBUILD_KEEP_PRESERVED) != 0) {
    KeepFilterListContext preserve = {PreserveFilters, rebuild->Set};
    return AnyKeepFilter(&preserve, name, guid);
  }
  return false;
}

void ReopenDefaultsStores(StoreSet* set) {
  if (set == nullptr || set->MainStore == nullptr) return;
  VariableStore* main = set->MainStore;
  for (UINT32 i = 0; i < set->Count && i < kMaxStores; ++i) {
    VariableStore* entry = &set->Stores[i];
    if (entry->Flags != kDefaultsStoreFlags || !LiesInImage(entry, main)) continue;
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

[[nodiscard]] EFI_STATUS RebuildWithDefaults(StoreState* state, VariableStore* store,
                                             bool fromFirmwareVolume, UINT32 flags) {
  if (state == nullptr || store == nullptr) return EFI_INVALID_PARAMETER;
  StoreSet* set = &state->Set;
  ReportStoreStatus(&state->StatusCodes, kStatusCodeProgress, kStatusValueDefaultsRebuild);

  // Everything is built in a scratch copy first, so a failure leaves the store as it was.
  VariableStore target;
  EFI_STATUS status = MakeMemoryStore(set, &target, store->Size, store->HeaderSize, store->Flags);
  if (EFI_ERROR(status)) return status;
  CopyMem(target.Base, store->Base, store->HeaderSize);

  VOID* section = nullptr;
  VariableStore image;
  VariableStore* source = store;
  if (fromFirmwareVolume) {
    UINTN sectionSize = 0;
    status = ReadRawSectionFromVolumes(state->Platform, DefaultsImageFileGuid, &section,
                                       &sectionSize);
    if (!EFI_ERROR(status)) {
      OpenDefaultsArea(static_cast<UINT8*>(section), sectionSize, &image);
      source = &image;
    }
  }
  if (!EFI_ERROR(status)) status = FillFromDefaults(set, store, source, &target, flags);
  // The rebuild's outcome is the answer; a section buffer that cannot be freed stays allocated.
  if (section != nullptr) (void)FreeBootPool(state->Platform, section);

  if (!EFI_ERROR(status) && !HoldsNoRecord(&target)) {
    bool changed = source != store || UsedLength(&target) != UsedLength(store);
    if (changed) {
      status = store->Ops == nullptr
                   ? EFI_UNSUPPORTED
                   : RewriteStore(set, store, &target, store->Ops, &state->Timing);
    }
  }
  ScratchRelease(&set->Scratch, target.Base);
  return status;
}
