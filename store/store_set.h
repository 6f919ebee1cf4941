// The ordered set of stores every variable service searches, the lookup and name enumeration
// across it, and the shared scratch buffer.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "store/variable_store.h"

struct ServiceFlags;
struct StoreChanges;
struct StoreServiceCalls;

// Set flags (from the NVRAM HOB).
constexpr UINT32 SET_MFG_DEFAULTS = 0x01;
constexpr UINT32 SET_REBUILD_DEFAULTS = 0x02;
constexpr UINT32 SET_DEFAULTS_FIRST = 0x04;
constexpr UINT32 SET_MEMORY_ONLY = 0x08;

constexpr UINT32 kMaxStores = 10;
constexpr UINT32 kScratchSlots = 3;

// Three equal slots carved from one SMRAM allocation; the only working memory of compaction,
// rewrite, erase and space queries.
struct ScratchBuffer {
  UINT8* Base;
  UINT32 TotalSize;
  UINT8 InUseMask;  // bit i: slot i is held
};

// Sets the buffer over [base, base + totalSize) with every slot free.
void ScratchInit(ScratchBuffer* scratch, UINT8* base, UINT32 totalSize);
UINTN ScratchSlotSize(const ScratchBuffer* scratch);
// The lowest free slot when size fits a slot, else null.
UINT8* ScratchAcquire(ScratchBuffer* scratch, UINTN size);
// Frees the slot that starts at address; any other address is ignored.
void ScratchRelease(ScratchBuffer* scratch, const void* address);

// Where a variable was found: its header record, the record holding its current value, its store
// and the stored size of its name.
struct VariableLocation {
  NvarRecord* Record;
  NvarRecord* ChainEnd;
  VariableStore* Store;
  UINTN NameSize;
};

struct NameIndex;
struct StoreSet;

// Verdicts of the name index.
enum IndexVerdict : UINT32 {
  INDEX_HIT = 0,              // hit filled in (record, refreshed chain end, store, name size)
  INDEX_MISS_CONCLUSIVE = 1,  // the variable exists in no store
  INDEX_MISS_INCONCLUSIVE = 2,
};
// The one point where FindVariable consults the name index.
using IndexLookupFunction = IndexVerdict (*)(NameIndex* index, StoreSet* set, const CHAR16* name,
                                             const EFI_GUID* guid, VariableLocation* hit);

struct StoreSet {
  UINT32 SetFlags;   // SET_*
  UINT32 Count;      // entries in use
  UINT32 EnumIndex;  // store that produced the last name of GetNextVariableName
  VariableStore Stores[kMaxStores];
  VariableStore* MainStore;
  VariableStore* VolatileStore;
  // The defaults entries and the variable each was opened from; null when not opened.
  VariableStore* MfgDefaultsStore;
  VariableStore* StdDefaultsStore;
  ScratchBuffer Scratch;
  // The name index and its lookup; a null Index (or lookup) makes every lookup a linear search.
  NameIndex* Index;
  IndexLookupFunction IndexLookup;
  const ServiceFlags* Service;  // the service flags store code reads; may be null in tests
  const StoreServiceCalls* ServiceCalls;  // the defaults calls into the services; may be null
  // The table of the memory stores the copy engine makes in scratch slots (a MemoryStoreOps).
  StoreOps* MemoryOps;
  // What changed in the main and volatile images since the mirror last copied them; may be null.
  StoreChanges* Changes;
  // Bits of the (name, GUID) pairs a copy into an empty store has written so far, so that it
  // looks for a variable in its target only when the variable may be there; null: every copy
  // looks (kTargetBitsBytes bytes when present).
  UINT64* TargetBits;
  bool TargetBitsInUse;
};
constexpr UINTN kTargetBitsBytes = 0x8000;

// Builds the set from the main descriptor: defaults stores and the main store in the order the
// set flags ask for, then ScanStoreEnd on the main store. The caller zeroes the set and fills
// SetFlags (and Scratch) first.
void BuildStoreSet(StoreSet* set, const VariableStore* main);
// Appends a copy of a descriptor (the volatile store at bring-up); null when the set is full.
VariableStore* AppendStoreEntry(StoreSet* set, const VariableStore* store);
// The store that variables with these EFI attributes live in: MainStore when non-volatile,
// else VolatileStore.
VariableStore* StoreForAttributes(StoreSet* set, UINT32 attributes);
// Position of a store in the set, or -1.
INT32 StoreIndexOf(const StoreSet* set, const VariableStore* store);

// Finds (name, guid) across the set. primary (optional) gets the first store in set order that
// holds it, defaults stores included. writable, when given, asks for the first store that holds
// it and is not a defaults store (Record null when only defaults stores do). True when any store
// holds the variable.
bool FindVariable(StoreSet* set, const CHAR16* name, const EFI_GUID* guid,
                  VariableLocation* primary, VariableLocation* writable);

// GetNextVariableName across storeCount stores. enumIndex (optional) remembers the store of the
// last name; runtimeOnly lists only variables with runtime access.
[[nodiscard]] EFI_STATUS NextNameAcrossStores(UINTN* nameSize, CHAR16* name, EFI_GUID* guid,
                                              UINT32 storeCount, VariableStore* stores,
                                              UINT32* enumIndex, bool runtimeOnly);
