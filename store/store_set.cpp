/*
 * Keeps the ordered array of stores, answers lookups and name listings across it, and lends out
 * scratch slots. BuildStoreSet fixes the order, and the rest depends on it: FindVariable reports
 * the first store that holds a variable, and NextNameAcrossStores passes each store the ones
 * before it so that duplicates can be skipped. A name index, when connected, is asked before the
 * linear search.
 */
#include "store/store_set.h"

#include "common/endian.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "store/store_enum.h"

void ScratchInit(ScratchBuffer* scratch, UINT8* base, UINT32 totalSize) {
  scratch->Base = base;
  scratch->TotalSize = totalSize;
  scratch->InUseMask = 0;
}

// Slots hold names and records read as wider units: each starts 8-aligned whatever the total.
UINTN ScratchSlotSize(const ScratchBuffer* scratch) {
  // A TotalSize of 100 gives 100 / 3 = 33, masked to 32: slots start at offsets 0, 32 and 64, and
  // the last 4 bytes stay unused. The addresses are 8-aligned only if Base is.
  return (scratch->TotalSize / kScratchSlots) & ~static_cast<UINTN>(7);
}

// The slot keeps whatever bytes it held before, and stays taken until ScratchRelease gets this
// same address.
UINT8* ScratchAcquire(ScratchBuffer* scratch, UINTN size) {
  if (scratch == nullptr || scratch->Base == nullptr || size > ScratchSlotSize(scratch)) {
    return nullptr;
  }
  for (UINT32 i = 0; i < kScratchSlots; ++i) {
    UINT8 bit = static_cast<UINT8>(1u << i);
    if ((scratch->InUseMask & bit) == 0) {
      scratch->InUseMask |= bit;
      return scratch->Base + i * ScratchSlotSize(scratch);
    }
  }
  return nullptr;
}

void ScratchRelease(ScratchBuffer* scratch, const void* address) {
  if (scratch == nullptr || scratch->Base == nullptr || address == nullptr) return;
  for (UINT32 i = 0; i < kScratchSlots; ++i) {
    if (address == scratch->Base + i * ScratchSlotSize(scratch)) {
      scratch->InUseMask &= static_cast<UINT8>(~(1u << i));
      return;
    }
  }
}

namespace {

VariableStore* OpenDefaultsEntry(StoreSet* set, const CHAR16* name, const VariableStore* main) {
  if (set->Count >= kMaxStores) return nullptr;
  VariableStore* entry = &set->Stores[set->Count];
  if (!OpenEmbeddedStore(name, main, entry)) return nullptr;
  // Count rises only after a successful open, so a failed one leaves no gap and the next entry
  // reuses the element.
  ++set->Count;
  return entry;
}

void AppendMainEntry(StoreSet* set, const VariableStore* main, bool dedup) {
  VariableStore* entry = AppendStoreEntry(set, main);
  // The flag goes on the set's copy; the caller's descriptor stays as it was.
  if (entry != nullptr && dedup) entry->Flags |= STORE_DEDUP;
  set->MainStore = entry;
}

bool IsDefaultsStore(const VariableStore* store) { return (store->Flags & STORE_DEFAULTS) != 0; }

void Fill(VariableLocation* out, NvarRecord* record, VariableStore* store, UINTN nameSize) {
  if (out == nullptr) return;
  out->Record = record;
  out->ChainEnd = LastInChain(record, store);
  out->Store = store;
  out->NameSize = nameSize;
}

void Clear(VariableLocation* out) {
  if (out != nullptr) ZeroMem(out, sizeof(*out));
}

void Copy(VariableLocation* out, const VariableLocation& from) {
  if (out != nullptr) *out = from;
}

}  // namespace

VariableStore* AppendStoreEntry(StoreSet* set, const VariableStore* store) {
  if (set->Count >= kMaxStores) return nullptr;
  VariableStore* entry = &set->Stores[set->Count++];
  *entry = *store;
  return entry;
}

// Compares addresses, so a copy of a descriptor that lies outside the set gives -1 even for the
// same image.
INT32 StoreIndexOf(const StoreSet* set, const VariableStore* store) {
  for (UINT32 i = 0; i < set->Count; ++i) {
    if (&set->Stores[i] == store) return static_cast<INT32>(i);
  }
  return -1;
}

void BuildStoreSet(StoreSet* set, const VariableStore* main) {
  // Drops all entries, including a volatile store appended earlier, so appending has to come after
  // this call.
  set->Count = 0;
  set->EnumIndex = 0;
  set->MainStore = nullptr;
  set->MfgDefaultsStore = nullptr;
  set->StdDefaultsStore = nullptr;
  bool mfg = (set->SetFlags & SET_MFG_DEFAULTS) != 0;
  if (mfg) set->MfgDefaultsStore = OpenDefaultsEntry(set, kMfgDefaultsName, main);
  if ((set->SetFlags & SET_DEFAULTS_FIRST) != 0) {
    set->StdDefaultsStore = OpenDefaultsEntry(set, kStdDefaultsName, main);
    // The main store now follows a defaults store, so it must not list again what that store
    // already lists. With both flags set the order is manufacturing defaults, standard defaults,
    // main.
    AppendMainEntry(set, main, true);
  } else {
    AppendMainEntry(set, main, mfg);
    set->StdDefaultsStore = OpenDefaultsEntry(set, kStdDefaultsName, main);
  }
  if (set->MainStore != nullptr) ScanStoreEnd(set->MainStore);
}

VariableStore* StoreForAttributes(StoreSet* set, UINT32 attributes) {
  if (set == nullptr) return nullptr;
  return (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? set->MainStore : set->VolatileStore;
}

bool FindVariable(StoreSet* set, const CHAR16* name, const EFI_GUID* guid,
                  VariableLocation* primary, VariableLocation* writable) {
  Clear(primary);
  Clear(writable);
  if (set == nullptr || name == nullptr || guid == nullptr) return false;

  VariableLocation first{};
  bool haveFirst = false;
  UINT32 start = 0;
  if (set->Index != nullptr && set->IndexLookup != nullptr) {
    VariableLocation hit{};
    IndexVerdict verdict = set->IndexLookup(set->Index, set, name, guid, &hit);
    // A hit whose store is not in this set gives -1 and is treated like an inconclusive miss: the
    // search below runs from store 0.
    INT32 hitIndex = verdict == INDEX_HIT ? StoreIndexOf(set, hit.Store) : -1;
    if (hitIndex >= 0 && hit.Record != nullptr) {
      Copy(primary, hit);
      if (writable == nullptr) return true;
      if (!IsDefaultsStore(hit.Store)) {
        Copy(writable, hit);
        return true;
      }
      first = hit;
      haveFirst = true;
      // The hit counts as the first match in set order, so the search for a writable copy resumes
      // behind it: a hit in store 0 continues at store 1.
      start = static_cast<UINT32>(hitIndex) + 1;
    } else if (verdict == INDEX_MISS_CONCLUSIVE) {
      return false;
    }
  }

  for (UINT32 i = start; i < set->Count; ++i) {
    VariableStore* store = &set->Stores[i];
    // Once the primary match is known only a writable store can add anything.
    if (haveFirst && IsDefaultsStore(store)) continue;
    UINTN nameSize = 0;
    NvarRecord* record = FindInStore(name, guid, store, &nameSize);
    if (record == nullptr) continue;
    VariableLocation found{};
    Fill(&found, record, store, nameSize);
    if (haveFirst) {
      Copy(writable, found);
      return true;
    }
    first = found;
    haveFirst = true;
    Copy(primary, found);
    if (writable == nullptr) return true;
    if (!IsDefaultsStore(store)) {
      Copy(writable, found);
      return true;
    }
  }
  // Reached with a match only when defaults stores alone hold the variable; writable then stays
  // cleared although the result is true.
  return haveFirst;
}

EFI_STATUS NextNameAcrossStores(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, UINT32 storeCount,
                                VariableStore* stores, UINT32* enumIndex, bool runtimeOnly) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (stores == nullptr) storeCount = 0;
  // Saved because moving on to a later store overwrites it with 0, and a failed copy has to put it
  // back.
  UINT16 firstChar = NameCodeUnit(name, 0);
  UINT32 i = 0;
  if (enumIndex != nullptr) {
    // An empty name begins a new listing, and a remembered index beyond the stores is useless, so
    // both restart at store 0.
    if (firstChar == 0 || *enumIndex >= storeCount) *enumIndex = 0;
    i = *enumIndex;
  }
  EFI_STATUS result = EFI_INVALID_PARAMETER;
  while (i < storeCount) {
    VariableStore* store = &stores[i];
    NvarRecord* candidate = nullptr;
    EFI_STATUS status = FindEnumCandidate(name, guid, store, runtimeOnly, stores, i, &candidate);
    if (status == EFI_SUCCESS) {
      status = CopyCandidateOut(candidate, store, nameSize, name, guid);
      if (EFI_ERROR(status)) WriteLe16(name, firstChar);
      // Set even when the copy failed. If store 0 is exhausted and the copy from store 1 fails,
      // the index is 1 while the restored name still belongs to store 0; the retry gets
      // EFI_INVALID_PARAMETER from store 1 and starts over from store 0.
      if (enumIndex != nullptr) *enumIndex = i;
      return status;
    }
    // The last status wins: EFI_NOT_FOUND once the name was located and nothing followed,
    // EFI_INVALID_PARAMETER when no store knew it.
    result = status;
    if (status == EFI_NOT_FOUND) {
      // The next store starts at its first variable.
      WriteLe16(name, 0);
      ++i;
    } else if (enumIndex != nullptr && i != 0 && i == *enumIndex) {
      // The name belongs to a store before the remembered one: start over from the first.
      i = 0;
      *enumIndex = 0;
    } else {
      // A later store may still know the name. Starting over cannot repeat, because it sets the
      // remembered index to 0.
      ++i;
    }
  }
  if (enumIndex != nullptr) *enumIndex = 0;
  return result;
}
