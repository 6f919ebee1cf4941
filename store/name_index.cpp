#include "store/name_index.h"

#include "common/endian.h"
#include "common/memory.h"
#include "store/record_format.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace {

constexpr UINTN kOtherBucket = 26;
constexpr UINT32 kFingerprintBits = 27;
constexpr UINT32 kFingerprintMask = (1u << kFingerprintBits) - 1;
constexpr UINT64 kEmptySlot = 0;

// Character i of a header record's stored name, widened to UCS-2; false when it lies beyond the
// record. Single-byte names stand for U+0000..U+00FF.
bool RecordNameChar(const NvarRecord* record, UINTN i, UINT16* ch) {
  const UINT8* bytes = reinterpret_cast<const UINT8*>(record);
  UINTN size = RecordSize(record);
  UINTN nameOffset = RecordNameOffset(record);
  if (RecordFlags(record) & NVAR_F_ASCII_NAME) {
    if (nameOffset + i + 1 > size) return false;
    *ch = bytes[nameOffset + i];
  } else {
    if (nameOffset + 2 * i + 2 > size) return false;
    *ch = ReadLe16(bytes + nameOffset + 2 * i);
  }
  return true;
}

UINT16 FirstNameChar(const NvarRecord* record) {
  UINT16 first = 0;
  return RecordNameChar(record, 0, &first) ? first : 0;
}

// FNV-1a over the widened name (terminator included) and the 16 GUID bytes, folded to 27 bits.
// A record and a UCS-2 lookup name of the same variable give the same value.
struct Fingerprinter {
  UINT32 Hash = 2166136261u;
  void Mix(UINT8 b) { Hash = (Hash ^ b) * 16777619u; }
  void MixUnit(UINT16 unit) {
    Mix(static_cast<UINT8>(unit));
    Mix(static_cast<UINT8>(unit >> 8));
  }
  void MixGuid(const void* guid) {
    const UINT8* bytes = static_cast<const UINT8*>(guid);
    for (UINTN i = 0; bytes != nullptr && i < sizeof(EFI_GUID); ++i) Mix(bytes[i]);
  }
  UINT32 Value() const { return (Hash ^ (Hash >> kFingerprintBits)) & kFingerprintMask; }
};

UINT32 RecordFingerprint(const NvarRecord* record, const VariableStore* store) {
  Fingerprinter f;
  UINT16 ch = 0;
  for (UINTN i = 0; RecordNameChar(record, i, &ch); ++i) {
    f.MixUnit(ch);
    if (ch == 0) break;
  }
  f.MixGuid(RecordGuid(record, store));
  return f.Value();
}

UINT32 NameFingerprint(const CHAR16* name, const EFI_GUID* guid) {
  Fingerprinter f;
  for (UINTN i = 0;; ++i) {
    f.MixUnit(static_cast<UINT16>(name[i]));
    if (name[i] == 0) break;
  }
  f.MixGuid(guid);
  return f.Value();
}

UINT32 NodeFingerprint(const NameIndexNode* node) { return node->Fingerprint & kFingerprintMask; }
UINTN NodeBucket(const NameIndexNode* node) { return node->Fingerprint >> kFingerprintBits; }

void SetNodeKey(NameIndexNode* node, UINT32 fingerprint, UINTN bucket) {
  node->Fingerprint = (fingerprint & kFingerprintMask) | (static_cast<UINT32>(bucket) << kFingerprintBits);
}

void FillPrefix(NameIndexNode* node, const NvarRecord* record) {
  ZeroMem(node->Prefix, sizeof(node->Prefix));
  for (UINTN k = 0; k < kNameIndexPrefixChars; ++k) {
    UINT16 ch = 0;
    if (!RecordNameChar(record, k + 1, &ch) || ch == 0) return;
    node->Prefix[k] = ch;
  }
}

// The lookup name's first character is non-zero, so name[1] exists; the walk stops at the first
// difference, so it never reads past the name's terminator.
bool PrefixMatches(const NameIndexNode* node, const CHAR16* name) {
  for (UINTN k = 0; k < kNameIndexPrefixChars; ++k) {
    UINT16 p = node->Prefix[k];
    if (p != static_cast<UINT16>(name[k + 1])) return false;
    if (p == 0) return true;
  }
  return true;
}

VariableStore* StoreAt(NameIndex* index, UINT32 storeIndex) {
  StoreSet* set = index->Set;
  if (set == nullptr || storeIndex >= set->Count || storeIndex >= kMaxStores) return nullptr;
  return &set->Stores[storeIndex];
}

bool PositionInSet(const NameIndex* index, const VariableStore* store, UINT32* position) {
  if (index->Set == nullptr || store == nullptr) return false;
  INT32 i = StoreIndexOf(index->Set, store);
  if (i < 0) return false;
  *position = static_cast<UINT32>(i);
  return true;
}

bool RecordInsideStore(const NvarRecord* record, const VariableStore* store) {
  const UINT8* r = reinterpret_cast<const UINT8*>(record);
  return r >= store->Base + store->HeaderSize && r < store->FreePtr &&
         static_cast<UINTN>(store->FreePtr - r) >= kNvarHeaderSize;
}

// A chain only grows forward through data-only records, so a cached end is either the header
// itself or a data-only record after it.
bool CachedChainEndPlausible(const NameIndexNode* node, const VariableStore* store) {
  const NvarRecord* end = node->ChainEnd;
  if (end == nullptr || !RecordInsideStore(end, store)) return false;
  if (end == node->Record) return true;
  return end > node->Record && IsValidRecord(end, store) && IsDataOnly(end);
}

bool RecordIsLiveVariable(const NvarRecord* record) {
  return IsLive(record) && !IsDataOnly(record);
}

// A header record whose name ends inside it (so its GUID lies inside it too). Any other record
// can never match a lookup, so the index leaves it out.
bool Indexable(const NvarRecord* record) {
  return !IsDataOnly(record) && StoredNameSize(record) != 0;
}

// A node is trusted only while its record lies in the used part of its store and passes the
// structural test as a header record; callers then confirm that it is still the variable the
// node's fingerprint names. Anything else is a leftover of a move the index was not told about.
bool NodeRecordValid(NameIndex* index, const NameIndexNode* node, VariableStore** storeOut) {
  VariableStore* store = StoreAt(index, node->StoreIndex);
  if (store == nullptr || node->Record == nullptr) return false;
  if (!RecordInsideStore(node->Record, store) || !IsValidRecord(node->Record, store)) return false;
  if (!Indexable(node->Record)) return false;
  *storeOut = store;
  return true;
}

void ListAppend(NameIndexList* list, NameIndexNode* node) {
  node->Next = nullptr;
  node->Previous = list->Last;
  if (list->Last != nullptr) {
    list->Last->Next = node;
  } else {
    list->First = node;
  }
  list->Last = node;
}

void ListUnlink(NameIndexList* list, NameIndexNode* node) {
  if (node->Previous != nullptr) {
    node->Previous->Next = node->Next;
  } else {
    list->First = node->Next;
  }
  if (node->Next != nullptr) {
    node->Next->Previous = node->Previous;
  } else {
    list->Last = node->Previous;
  }
  node->Next = nullptr;
  node->Previous = nullptr;
}

void EmptyList(NameIndexList* list) {
  list->Count = 0;
  list->First = nullptr;
  list->Last = nullptr;
}

// Node numbers: the first pool's nodes, then each grown chunk's in the order they were grown.
UINTN FirstPoolNodes(const NameIndex* index) { return index->PoolSize / sizeof(NameIndexNode); }

UINTN NodeCapacity(const NameIndex* index) {
  return FirstPoolNodes(index) + index->ChunkCount * kNameIndexPoolNodes;
}

NameIndexNode* NodeNumbered(NameIndex* index, UINTN number) {
  UINTN first = FirstPoolNodes(index);
  if (number < first) return reinterpret_cast<NameIndexNode*>(index->PoolBase) + number;
  number -= first;
  UINTN chunk = number / kNameIndexPoolNodes;
  if (chunk >= index->ChunkCount) return nullptr;
  return reinterpret_cast<NameIndexNode*>(index->Chunks[chunk]) + number % kNameIndexPoolNodes;
}

bool NodeNumberIn(const UINT8* base, UINTN nodes, const NameIndexNode* node, UINTN* number) {
  const UINT8* p = reinterpret_cast<const UINT8*>(node);
  if (base == nullptr || p < base || p >= base + nodes * sizeof(NameIndexNode)) return false;
  *number = static_cast<UINTN>(p - base) / sizeof(NameIndexNode);
  return true;
}

bool NodeNumberOf(const NameIndex* index, const NameIndexNode* node, UINTN* number) {
  UINTN first = FirstPoolNodes(index);
  if (NodeNumberIn(index->PoolBase, first, node, number)) return true;
  for (UINTN c = 0; c < index->ChunkCount; ++c) {
    if (NodeNumberIn(index->Chunks[c], kNameIndexPoolNodes, node, number)) {
      *number += first + c * kNameIndexPoolNodes;
      return true;
    }
  }
  return false;
}

// The fingerprint table: linear probing from the slot the fingerprint names; deletion shifts the
// following entries back, so a probe ends at the first empty slot.
UINTN SlotsFor(UINTN nodes) {
  UINTN slots = 16;
  while (slots < kNameIndexMaxSlots && 2 * slots < 3 * nodes) slots *= 2;
  return slots;
}

UINT32 SlotFingerprint(UINT64 slot) { return static_cast<UINT32>(slot) & kFingerprintMask; }
UINTN SlotNodeNumber(UINT64 slot) { return static_cast<UINTN>((slot >> 32) - 1); }

void SlotsPut(UINT64* slots, UINTN count, UINT64 value) {
  UINTN mask = count - 1;
  for (UINTN i = SlotFingerprint(value) & mask;; i = (i + 1) & mask) {
    if (slots[i] == kEmptySlot) {
      slots[i] = value;
      return;
    }
  }
}

void TableAdd(NameIndex* index, const NameIndexNode* node) {
  UINTN number = 0;
  if (index->Slots == nullptr || !NodeNumberOf(index, node, &number)) return;
  UINT64 value = (static_cast<UINT64>(number + 1) << 32) | NodeFingerprint(node);
  SlotsPut(index->Slots, index->SlotCount, value);
}

void TableRemove(NameIndex* index, const NameIndexNode* node) {
  UINTN number = 0;
  if (index->Slots == nullptr || !NodeNumberOf(index, node, &number)) return;
  UINT64 value = (static_cast<UINT64>(number + 1) << 32) | NodeFingerprint(node);
  UINT64* slots = index->Slots;
  UINTN mask = index->SlotCount - 1;
  UINTN hole = SlotFingerprint(value) & mask;
  while (slots[hole] != value) {
    if (slots[hole] == kEmptySlot) return;
    hole = (hole + 1) & mask;
  }
  for (UINTN j = (hole + 1) & mask; slots[j] != kEmptySlot; j = (j + 1) & mask) {
    UINTN home = SlotFingerprint(slots[j]) & mask;
    // An entry stays when its home lies cyclically in (hole, j]; otherwise it fills the hole.
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots[hole] = slots[j];
    hole = j;
  }
  slots[hole] = kEmptySlot;
}

// A table for the given number of nodes with the present entries in it; false (the old table
// kept) when there is no memory for it.
bool ResizeTable(NameIndex* index, UINTN nodes) {
  UINTN count = SlotsFor(nodes);
  if (count <= index->SlotCount) return true;
  if (index->Memory.Allocate == nullptr) return false;
  auto* slots = static_cast<UINT64*>(index->Memory.Allocate(index->Memory.Context, count * 8));
  if (slots == nullptr) return false;
  ZeroMem(slots, count * 8);
  for (UINTN i = 0; i < index->SlotCount; ++i) {
    if (index->Slots[i] != kEmptySlot) SlotsPut(slots, count, index->Slots[i]);
  }
  if (index->Memory.Free != nullptr) index->Memory.Free(index->Memory.Context, index->Slots);
  index->Slots = slots;
  index->SlotCount = count;
  return true;
}

// One more chunk of nodes, within the budget and with room in the table for its nodes.
bool GrowPool(NameIndex* index) {
  if (index->Slots == nullptr || index->Memory.Allocate == nullptr ||
      index->ChunkCount >= index->ChunkLimit) {
    return false;
  }
  if (!ResizeTable(index, NodeCapacity(index) + kNameIndexPoolNodes)) return false;
  void* chunk = index->Memory.Allocate(index->Memory.Context, kNameIndexPoolSize);
  if (chunk == nullptr) return false;
  index->Chunks[index->ChunkCount++] = static_cast<UINT8*>(chunk);
  return true;
}

void LinkIntoBucket(NameIndex* index, UINTN bucketNumber, NameIndexNode* node) {
  ListAppend(&index->Buckets[bucketNumber], node);
  ++index->Linked[bucketNumber];
  TableAdd(index, node);
}

void UnlinkFromBucket(NameIndex* index, NameIndexNode* node) {
  UINTN bucketNumber = NodeBucket(node);
  TableRemove(index, node);
  ListUnlink(&index->Buckets[bucketNumber], node);
  if (index->Linked[bucketNumber] != 0) --index->Linked[bucketNumber];
}

// A bucket holds a node for every variable it counts.
bool BucketComplete(const NameIndex* index, UINTN bucketNumber) {
  return index->Linked[bucketNumber] >= index->Buckets[bucketNumber].Count;
}

// Calls visit(node) for every linked node of the bucket with this fingerprint, through the table
// when there is one, until visit returns true.
template <typename Visit>
void VisitClaimants(NameIndex* index, UINTN bucketNumber, UINT32 fingerprint, Visit visit) {
  if (index->Slots == nullptr) {
    for (NameIndexNode* node = index->Buckets[bucketNumber].First; node != nullptr;
         node = node->Next) {
      if (NodeFingerprint(node) == fingerprint && visit(node)) return;
    }
    return;
  }
  UINTN mask = index->SlotCount - 1;
  for (UINTN i = fingerprint & mask; index->Slots[i] != kEmptySlot; i = (i + 1) & mask) {
    UINT64 slot = index->Slots[i];
    if (SlotFingerprint(slot) != fingerprint) continue;
    NameIndexNode* node = NodeNumbered(index, SlotNodeNumber(slot));
    if (node != nullptr && NodeBucket(node) == bucketNumber && visit(node)) return;
  }
}

NameIndexNode* TakeNode(NameIndex* index) {
  if (index->PoolSize - index->PoolUsed >= sizeof(NameIndexNode)) {
    auto* node = reinterpret_cast<NameIndexNode*>(index->PoolBase + index->PoolUsed);
    index->PoolUsed += sizeof(NameIndexNode);
    return node;
  }
  NameIndexNode* node = index->Freed.Last;  // the most recently freed
  if (node != nullptr) {
    ListUnlink(&index->Freed, node);
    if (index->Freed.Count != 0) --index->Freed.Count;
    return node;
  }
  if (index->ChunkNodesUsed == index->ChunkCount * kNameIndexPoolNodes && !GrowPool(index)) {
    return nullptr;
  }
  UINTN number = FirstPoolNodes(index) + index->ChunkNodesUsed++;
  return NodeNumbered(index, number);
}

// Points a node at another record of its variable; the table follows should the fingerprint
// differ.
void Retarget(NameIndex* index, NameIndexNode* node, NvarRecord* record,
              const VariableStore* store, UINT32 position, bool linked) {
  UINT32 fingerprint = RecordFingerprint(record, store);
  if (linked && fingerprint != NodeFingerprint(node)) {
    TableRemove(index, node);
    SetNodeKey(node, fingerprint, NodeBucket(node));
    TableAdd(index, node);
  } else {
    SetNodeKey(node, fingerprint, NodeBucket(node));
  }
  node->Record = record;
  node->ChainEnd = nullptr;
  node->StoreIndex = position;
}

// Counts the variable in its bucket and gives it a node when one is left.
void InsertAt(NameIndex* index, NvarRecord* record, const VariableStore* store, UINT32 position) {
  UINTN bucketNumber = IndexBucketOf(FirstNameChar(record));
  ++index->Buckets[bucketNumber].Count;
  if (FirstNameChar(record) == 0) return;  // an empty name is never looked up here
  NameIndexNode* node = TakeNode(index);
  if (node == nullptr) return;
  SetNodeKey(node, 0, bucketNumber);
  Retarget(index, node, record, store, position, false);
  FillPrefix(node, record);
  LinkIntoBucket(index, bucketNumber, node);
}

// The node of the same variable as record, or null.
NameIndexNode* FindSameVariable(NameIndex* index, const NvarRecord* record,
                                const VariableStore* store) {
  NameIndexNode* found = nullptr;
  VisitClaimants(index, IndexBucketOf(FirstNameChar(record)), RecordFingerprint(record, store),
                 [&](NameIndexNode* node) {
                   VariableStore* nodeStore = nullptr;
                   if (!NodeRecordValid(index, node, &nodeStore)) return false;
                   if (!SameVariable(node->Record, nodeStore, record, store)) return false;
                   found = node;
                   return true;
                 });
  return found;
}

// The header record of the same variable in the earliest store before `before`, or null.
NvarRecord* EarlierCopy(NameIndex* index, const NvarRecord* record, const VariableStore* store,
                        UINT32 before, UINT32* position) {
  for (UINT32 i = 0; i < before; ++i) {
    VariableStore* candidate = StoreAt(index, i);
    if (candidate == nullptr) break;
    for (NvarRecord* r = FirstVariable(candidate); r != nullptr; r = NextVariable(r, candidate)) {
      if (SameVariable(r, candidate, record, store)) {
        *position = i;
        return r;
      }
    }
  }
  return nullptr;
}

// Lookups answer with what the linear search finds first: the earliest store of the set and, in
// one store, the first of two live records of a variable (an image built elsewhere may hold
// both). A live copy found earlier therefore keeps the node whatever order writes are reported in.
bool TakesOverNode(const NameIndexNode* node, const NvarRecord* record, UINT32 position) {
  if (!RecordIsLiveVariable(node->Record)) return true;
  if (position != node->StoreIndex) return position < node->StoreIndex;
  return record < node->Record;
}

void SetAt(NameIndex* index, NvarRecord* record, const VariableStore* store, UINT32 position,
           bool checkEarlierStores) {
  if (!Indexable(record)) return;
  NameIndexNode* node = FindSameVariable(index, record, store);
  if (node != nullptr) {
    if (TakesOverNode(node, record, position)) {
      Retarget(index, node, record, store, position, true);
    }
    return;
  }
  UINTN bucketNumber = IndexBucketOf(FirstNameChar(record));
  if (checkEarlierStores && !BucketComplete(index, bucketNumber) && position > 0) {
    // The bucket lost nodes to an exhausted pool, so an earlier store may hold the variable
    // without a node; the new node must point there, not at the later copy.
    UINT32 earlierPosition = 0;
    NvarRecord* earlier = EarlierCopy(index, record, store, position, &earlierPosition);
    if (earlier != nullptr) {
      InsertAt(index, earlier, StoreAt(index, earlierPosition), earlierPosition);
      return;
    }
  }
  InsertAt(index, record, store, position);
}

// The node of a variable that has just been deleted: matched by name and GUID whatever its live
// flag, among records of the same volatility as the deleted one.
NameIndexNode* FindNodeOfDeleted(NameIndex* index, const CHAR16* name, const EFI_GUID* guid,
                                 const VariableStore* store) {
  bool nonVolatile = (store->Flags & STORE_NV) != 0;
  NameIndexNode* found = nullptr;
  VisitClaimants(index, IndexBucketOf(name[0]), NameFingerprint(name, guid),
                 [&](NameIndexNode* node) {
                   if (!PrefixMatches(node, name)) return false;
                   VariableStore* nodeStore = nullptr;
                   if (!NodeRecordValid(index, node, &nodeStore)) return false;
                   if (((nodeStore->Flags & STORE_NV) != 0) != nonVolatile) return false;
                   if (!RecordMatches(node->Record, name, guid, nodeStore, nullptr)) return false;
                   found = node;
                   return true;
                 });
  return found;
}

}  // namespace

UINTN IndexBucketOf(UINT16 c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kOtherBucket;
}

void IndexCreate(NameIndex* index, StoreSet* set, void* pool, UINTN poolSize) {
  ZeroMem(index, sizeof(*index));
  index->PoolBase = static_cast<UINT8*>(pool);
  index->PoolSize = pool == nullptr ? 0 : poolSize;
  index->Set = set;
  index->Active = pool != nullptr && set != nullptr;
}

void IndexEnableGrowth(NameIndex* index, const NameIndexMemory* memory, UINTN chunkLimit) {
  if (!IndexExists(index) || index->Slots != nullptr || memory == nullptr ||
      memory->Allocate == nullptr) {
    return;
  }
  UINTN count = SlotsFor(FirstPoolNodes(index));
  auto* slots = static_cast<UINT64*>(memory->Allocate(memory->Context, count * 8));
  if (slots == nullptr) return;
  ZeroMem(slots, count * 8);
  index->Memory = *memory;
  index->ChunkLimit = chunkLimit < kNameIndexMaxChunks ? chunkLimit : kNameIndexMaxChunks;
  index->Slots = slots;
  index->SlotCount = count;
  for (auto& bucket : index->Buckets) {
    for (NameIndexNode* node = bucket.First; node != nullptr; node = node->Next) {
      TableAdd(index, node);
    }
  }
}

void IndexAttach(NameIndex* index, StoreSet* set) {
  if (index == nullptr || set == nullptr) return;
  index->Set = set;
  set->Index = index;
  set->IndexLookup = IndexLookup;
}

void IndexDrop(NameIndex* index) {
  if (index == nullptr) return;
  index->Active = false;
  if (index->Set != nullptr && index->Set->Index == index) index->Set->Index = nullptr;
}

bool IndexExists(const NameIndex* index) { return index != nullptr && index->Active; }

IndexVerdict IndexLookup(NameIndex* index, StoreSet* set, const CHAR16* name,
                         const EFI_GUID* guid, VariableLocation* hit) {
  if (!IndexExists(index) || set != index->Set || name == nullptr || guid == nullptr ||
      name[0] == 0) {
    return INDEX_MISS_INCONCLUSIVE;
  }
  UINTN bucketNumber = IndexBucketOf(name[0]);
  bool staleMet = false;
  NameIndexNode* best = nullptr;
  VariableStore* bestStore = nullptr;
  UINTN bestNameSize = 0;
  VisitClaimants(index, bucketNumber, NameFingerprint(name, guid), [&](NameIndexNode* node) {
    // A node of another variable needs no look at its record.
    if (!PrefixMatches(node, name)) return false;
    // The node claims this variable: anything but a live matching record means it went stale.
    VariableStore* store = nullptr;
    UINTN nameSize = 0;
    if (!NodeRecordValid(index, node, &store) || !IsLive(node->Record) ||
        !RecordMatches(node->Record, name, guid, store, &nameSize)) {
      staleMet = true;
      return false;
    }
    if (best == nullptr || node->StoreIndex < best->StoreIndex) {
      best = node;
      bestStore = store;
      bestNameSize = nameSize;
    }
    // Only a volatile and a non-volatile variable of one name keep separate nodes; once the hit
    // is non-volatile (or in the first store) no earlier store can hold the other one.
    return best->StoreIndex == 0 || (bestStore->Flags & STORE_NV) != 0;
  });
  if (best == nullptr) {
    bool complete = !staleMet && BucketComplete(index, bucketNumber);
    return complete ? INDEX_MISS_CONCLUSIVE : INDEX_MISS_INCONCLUSIVE;
  }
  NvarRecord* end = nullptr;
  if (CachedChainEndPlausible(best, bestStore)) end = LastInChain(best->ChainEnd, bestStore);
  if (end == nullptr) end = LastInChain(best->Record, bestStore);
  best->ChainEnd = end;
  if (hit != nullptr) {
    hit->Record = best->Record;
    hit->ChainEnd = end;
    hit->Store = bestStore;
    hit->NameSize = bestNameSize;
  }
  return INDEX_HIT;
}

void IndexInsert(NameIndex* index, NvarRecord* record, const VariableStore* store) {
  UINT32 position = 0;
  if (!IndexExists(index) || record == nullptr || !PositionInSet(index, store, &position)) return;
  if (!Indexable(record)) return;
  InsertAt(index, record, store, position);
}

void IndexSet(NameIndex* index, NvarRecord* record, const VariableStore* store) {
  UINT32 position = 0;
  if (!IndexExists(index) || record == nullptr || !PositionInSet(index, store, &position)) return;
  SetAt(index, record, store, position, true);
}

void IndexRemove(NameIndex* index, NameIndexNode* node) {
  if (!IndexExists(index) || node == nullptr || NodeBucket(node) >= kNameIndexBucketCount) return;
  NameIndexList* bucket = &index->Buckets[NodeBucket(node)];
  UnlinkFromBucket(index, node);
  if (bucket->Count != 0) --bucket->Count;
  ListAppend(&index->Freed, node);
  ++index->Freed.Count;
}

void IndexOnDelete(NameIndex* index, const CHAR16* name, const EFI_GUID* guid,
                   const VariableStore* store) {
  if (!IndexExists(index) || name == nullptr || guid == nullptr || store == nullptr ||
      name[0] == 0) {
    return;
  }
  NameIndexNode* node = FindNodeOfDeleted(index, name, guid, store);
  if (node == nullptr) return;
  if ((store->Flags & STORE_NV) != 0) {
    StoreSet* set = index->Set;
    for (UINT32 i = 0; i < set->Count && i < kMaxStores; ++i) {
      VariableStore* candidate = &set->Stores[i];
      if (candidate == store) continue;
      if ((candidate->Flags & (STORE_NV | STORE_DEFAULTS)) != (STORE_NV | STORE_DEFAULTS)) continue;
      NvarRecord* record = FindInStore(name, guid, candidate, nullptr);
      if (record != nullptr) {
        Retarget(index, node, record, candidate, i, true);
        return;
      }
    }
  }
  IndexRemove(index, node);
}

void IndexRebuild(NameIndex* index) {
  if (!IndexExists(index)) return;
  for (auto& bucket : index->Buckets) EmptyList(&bucket);
  ZeroMem(index->Linked, sizeof(index->Linked));
  EmptyList(&index->Freed);
  index->PoolUsed = 0;
  index->ChunkNodesUsed = 0;
  if (index->Slots != nullptr) ZeroMem(index->Slots, index->SlotCount * 8);
  StoreSet* set = index->Set;
  // Backwards, so that a variable of an earlier store takes over the node of a later one; that
  // order also makes the earlier-store search of a later IndexSet unnecessary here.
  for (UINT32 i = set->Count < kMaxStores ? set->Count : kMaxStores; i-- > 0;) {
    VariableStore* store = &set->Stores[i];
    for (NvarRecord* r = FirstVariable(store); r != nullptr; r = NextVariable(r, store)) {
      SetAt(index, r, store, i, false);
    }
  }
}
