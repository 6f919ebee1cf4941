#include "store/name_index.h"

#include "common/endian.h"
#include "common/memory.h"
#include "store/record_format.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace {

constexpr UINTN kOtherBucket = 26;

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

NameIndexList* BucketOfRecord(NameIndex* index, const NvarRecord* record, UINT32* bucketNumber) {
  UINT16 first = 0;
  if (!RecordNameChar(record, 0, &first)) first = 0;
  UINTN b = IndexBucketOf(first);
  *bucketNumber = static_cast<UINT32>(b);
  return &index->Buckets[b];
}

void FillPrefix(NameIndexNode* node, const NvarRecord* record) {
  ZeroMem(node->Prefix, sizeof(node->Prefix));
  for (UINTN k = 0; k < kNameIndexPrefixChars; ++k) {
    UINT16 ch = 0;
    if (!RecordNameChar(record, k + 1, &ch) || ch == 0) return;
    node->Prefix[k] = ch;
  }
}

// The name's first character is known to be non-zero, so name[1] exists.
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
  if (set == nullptr || storeIndex >= set->Count) return nullptr;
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

// A node is trusted only while its record still lies in the used part of its store and passes
// the structural test; anything else is a leftover of a move the index has not seen yet.
bool NodeRecordValid(NameIndex* index, const NameIndexNode* node, VariableStore** storeOut) {
  VariableStore* store = StoreAt(index, node->StoreIndex);
  if (store == nullptr) return false;
  if (!RecordInsideStore(node->Record, store) || !IsValidRecord(node->Record, store)) return false;
  *storeOut = store;
  return true;
}

bool RecordIsLiveVariable(const NvarRecord* record) {
  return IsLive(record) && !IsDataOnly(record);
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

NameIndexNode* TakeNode(NameIndex* index) {
  if (index->PoolSize - index->PoolUsed >= sizeof(NameIndexNode)) {
    auto* node = reinterpret_cast<NameIndexNode*>(index->PoolBase + index->PoolUsed);
    index->PoolUsed += sizeof(NameIndexNode);
    return node;
  }
  NameIndexNode* node = index->Freed.Last;
  if (node == nullptr) return nullptr;
  ListUnlink(&index->Freed, node);
  if (index->Freed.Count != 0) --index->Freed.Count;
  return node;
}

void Retarget(NameIndexNode* node, NvarRecord* record, UINT32 storeIndex) {
  node->Record = record;
  node->ChainEnd = nullptr;
  node->StoreIndex = storeIndex;
}

void EmptyList(NameIndexList* list) {
  list->Count = 0;
  list->First = nullptr;
  list->Last = nullptr;
}

// The node of a variable that has just been deleted: matched by name and GUID whatever its live
// flag, among the records of the same volatility as the deleted one.
NameIndexNode* FindNodeOfDeleted(NameIndex* index, const CHAR16* name, const EFI_GUID* guid,
                                 const VariableStore* store) {
  bool nonVolatile = (store->Flags & STORE_NV) != 0;
  for (NameIndexNode* node = index->Buckets[IndexBucketOf(name[0])].First; node != nullptr;
       node = node->Next) {
    if (!PrefixMatches(node, name)) continue;
    VariableStore* nodeStore = nullptr;
    if (!NodeRecordValid(index, node, &nodeStore)) continue;
    if (((nodeStore->Flags & STORE_NV) != 0) != nonVolatile) continue;
    UINTN nameSize = 0;
    if (RecordMatches(node->Record, name, guid, nodeStore, &nameSize)) return node;
  }
  return nullptr;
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

void IndexDrop(NameIndex* index) {
  if (index != nullptr) index->Active = false;
}

bool IndexExists(const NameIndex* index) { return index != nullptr && index->Active; }

void IndexAttach(NameIndex* index, StoreSet* set) {
  if (index == nullptr || set == nullptr) return;
  index->Set = set;
  set->Index = index;
  set->IndexLookup = IndexLookup;
}

IndexVerdict IndexLookup(NameIndex* index, StoreSet* set, const CHAR16* name,
                         const EFI_GUID* guid, VariableLocation* hit) {
  if (!IndexExists(index) || set != index->Set || name == nullptr || guid == nullptr ||
      name[0] == 0) {
    return INDEX_MISS_INCONCLUSIVE;
  }
  NameIndexList* bucket = &index->Buckets[IndexBucketOf(name[0])];
  UINT64 walked = 0;
  bool staleMet = false;
  NameIndexNode* best = nullptr;
  VariableStore* bestStore = nullptr;
  UINTN bestNameSize = 0;
  for (NameIndexNode* node = bucket->First; node != nullptr; node = node->Next) {
    ++walked;
    if (!PrefixMatches(node, name)) continue;
    VariableStore* store = nullptr;
    if (!NodeRecordValid(index, node, &store) || !RecordIsLiveVariable(node->Record)) {
      staleMet = true;
      continue;
    }
    UINTN nameSize = 0;
    if (!RecordMatches(node->Record, name, guid, store, &nameSize)) continue;
    if (best == nullptr || node->StoreIndex < best->StoreIndex) {
      best = node;
      bestStore = store;
      bestNameSize = nameSize;
    }
    // Only a volatile and a non-volatile variable of one name keep separate nodes; once the hit
    // is non-volatile (or in the first store) no earlier store can hold the other one.
    if (best->StoreIndex == 0 || (bestStore->Flags & STORE_NV) != 0) break;
  }
  if (best == nullptr) {
    bool complete = !staleMet && walked >= bucket->Count;
    return complete ? INDEX_MISS_CONCLUSIVE : INDEX_MISS_INCONCLUSIVE;
  }
  NvarRecord* end = nullptr;
  if (best->ChainEnd != nullptr && RecordInsideStore(best->ChainEnd, bestStore)) {
    end = LastInChain(best->ChainEnd, bestStore);
  }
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
  if (!IndexExists(index) || record == nullptr) return;
  UINT32 position = 0;
  if (!PositionInSet(index, store, &position)) return;
  UINT32 bucketNumber = 0;
  NameIndexList* bucket = BucketOfRecord(index, record, &bucketNumber);
  ++bucket->Count;
  UINT16 first = 0;
  if (!RecordNameChar(record, 0, &first) || first == 0) return;  // counted, never looked up
  NameIndexNode* node = TakeNode(index);
  if (node == nullptr) return;
  Retarget(node, record, position);
  node->Bucket = bucketNumber;
  FillPrefix(node, record);
  ListAppend(bucket, node);
}

void IndexSet(NameIndex* index, NvarRecord* record, const VariableStore* store) {
  if (!IndexExists(index) || record == nullptr) return;
  UINT32 position = 0;
  if (!PositionInSet(index, store, &position)) return;
  UINT32 bucketNumber = 0;
  NameIndexList* bucket = BucketOfRecord(index, record, &bucketNumber);
  for (NameIndexNode* node = bucket->First; node != nullptr; node = node->Next) {
    VariableStore* nodeStore = nullptr;
    if (!NodeRecordValid(index, node, &nodeStore)) continue;
    if (!SameVariable(node->Record, nodeStore, record, store)) continue;
    // Lookups answer with the earliest store of the set, so a live copy in an earlier store keeps
    // the node whatever order the callers report writes in.
    if (position <= node->StoreIndex || !RecordIsLiveVariable(node->Record)) {
      Retarget(node, record, position);
    }
    return;
  }
  IndexInsert(index, record, store);
}

void IndexRemove(NameIndex* index, NameIndexNode* node) {
  if (!IndexExists(index) || node == nullptr || node->Bucket >= kNameIndexBucketCount) return;
  NameIndexList* bucket = &index->Buckets[node->Bucket];
  ListUnlink(bucket, node);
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
    for (UINT32 i = 0; i < set->Count; ++i) {
      VariableStore* candidate = &set->Stores[i];
      if (candidate == store) continue;
      if ((candidate->Flags & (STORE_NV | STORE_DEFAULTS)) != (STORE_NV | STORE_DEFAULTS)) continue;
      UINTN nameSize = 0;
      NvarRecord* record = FindInStore(name, guid, candidate, &nameSize);
      if (record != nullptr) {
        Retarget(node, record, i);
        return;
      }
    }
  }
  IndexRemove(index, node);
}

void IndexRebuild(NameIndex* index) {
  if (!IndexExists(index)) return;
  for (auto& bucket : index->Buckets) EmptyList(&bucket);
  EmptyList(&index->Freed);
  index->PoolUsed = 0;
  StoreSet* set = index->Set;
  // Backwards, so that a variable of an earlier store takes over the node of a later one.
  for (UINT32 i = set->Count; i-- > 0;) {
    VariableStore* store = &set->Stores[i];
    for (NvarRecord* r = FirstVariable(store); r != nullptr; r = NextVariable(r, store)) {
      IndexSet(index, r, store);
    }
  }
}
