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

UINT16 FirstNameChar(const NvarRecord* record) {
  UINT16 first = 0;
  return RecordNameChar(record, 0, &first) ? first : 0;
}

// FNV-1a over the widened name (terminator included) and the 16 GUID bytes, folded to 16 bits.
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
  UINT16 Value() const { return static_cast<UINT16>(Hash ^ (Hash >> 16)); }
};

UINT16 RecordFingerprint(const NvarRecord* record, const VariableStore* store) {
  Fingerprinter f;
  UINT16 ch = 0;
  for (UINTN i = 0; RecordNameChar(record, i, &ch); ++i) {
    f.MixUnit(ch);
    if (ch == 0) break;
  }
  f.MixGuid(RecordGuid(record, store));
  return f.Value();
}

UINT16 NameFingerprint(const CHAR16* name, const EFI_GUID* guid) {
  Fingerprinter f;
  for (UINTN i = 0;; ++i) {
    f.MixUnit(static_cast<UINT16>(name[i]));
    if (name[i] == 0) break;
  }
  f.MixGuid(guid);
  return f.Value();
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

NameIndexNode* TakeNode(NameIndex* index) {
  if (index->PoolSize - index->PoolUsed >= sizeof(NameIndexNode)) {
    auto* node = reinterpret_cast<NameIndexNode*>(index->PoolBase + index->PoolUsed);
    index->PoolUsed += sizeof(NameIndexNode);
    return node;
  }
  NameIndexNode* node = index->Freed.Last;  // the most recently freed
  if (node == nullptr) return nullptr;
  ListUnlink(&index->Freed, node);
  if (index->Freed.Count != 0) --index->Freed.Count;
  return node;
}

void Retarget(NameIndexNode* node, NvarRecord* record, const VariableStore* store,
              UINT32 position) {
  node->Record = record;
  node->ChainEnd = nullptr;
  node->StoreIndex = position;
  node->Fingerprint = RecordFingerprint(record, store);
}

// Counts the variable in its bucket and gives it a node when one is left.
void InsertAt(NameIndex* index, NvarRecord* record, const VariableStore* store, UINT32 position) {
  UINTN bucketNumber = IndexBucketOf(FirstNameChar(record));
  NameIndexList* bucket = &index->Buckets[bucketNumber];
  ++bucket->Count;
  if (FirstNameChar(record) == 0) return;  // an empty name is never looked up here
  NameIndexNode* node = TakeNode(index);
  if (node == nullptr) return;
  Retarget(node, record, store, position);
  node->Bucket = static_cast<UINT8>(bucketNumber);
  node->Reserved = 0;
  FillPrefix(node, record);
  ListAppend(bucket, node);
}

// The node of the same variable as record, or null; *linked gets the nodes walked.
NameIndexNode* FindSameVariable(NameIndex* index, const NvarRecord* record,
                                const VariableStore* store, UINT64* linked) {
  NameIndexList* bucket = &index->Buckets[IndexBucketOf(FirstNameChar(record))];
  UINT16 fingerprint = RecordFingerprint(record, store);
  *linked = 0;
  for (NameIndexNode* node = bucket->First; node != nullptr; node = node->Next) {
    ++*linked;
    if (node->Fingerprint != fingerprint) continue;  // made for another variable
    VariableStore* nodeStore = nullptr;
    if (!NodeRecordValid(index, node, &nodeStore)) continue;
    if (SameVariable(node->Record, nodeStore, record, store)) return node;
  }
  return nullptr;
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
  UINT64 linked = 0;
  NameIndexNode* node = FindSameVariable(index, record, store, &linked);
  if (node != nullptr) {
    if (TakesOverNode(node, record, position)) Retarget(node, record, store, position);
    return;
  }
  NameIndexList* bucket = &index->Buckets[IndexBucketOf(FirstNameChar(record))];
  if (checkEarlierStores && linked < bucket->Count && position > 0) {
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
  UINT16 fingerprint = NameFingerprint(name, guid);
  for (NameIndexNode* node = index->Buckets[IndexBucketOf(name[0])].First; node != nullptr;
       node = node->Next) {
    if (node->Fingerprint != fingerprint || !PrefixMatches(node, name)) continue;
    VariableStore* nodeStore = nullptr;
    if (!NodeRecordValid(index, node, &nodeStore)) continue;
    if (((nodeStore->Flags & STORE_NV) != 0) != nonVolatile) continue;
    if (RecordMatches(node->Record, name, guid, nodeStore, nullptr)) return node;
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
  NameIndexList* bucket = &index->Buckets[IndexBucketOf(name[0])];
  UINT64 walked = 0;
  bool staleMet = false;
  NameIndexNode* best = nullptr;
  VariableStore* bestStore = nullptr;
  UINTN bestNameSize = 0;
  UINT16 fingerprint = NameFingerprint(name, guid);
  for (NameIndexNode* node = bucket->First; node != nullptr; node = node->Next) {
    ++walked;
    // A node of another variable needs no look at its record.
    if (!PrefixMatches(node, name) || node->Fingerprint != fingerprint) continue;
    // The node claims this variable: anything but a live matching record means it went stale.
    VariableStore* store = nullptr;
    UINTN nameSize = 0;
    if (!NodeRecordValid(index, node, &store) || !IsLive(node->Record) ||
        !RecordMatches(node->Record, name, guid, store, &nameSize)) {
      staleMet = true;
      continue;
    }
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
    for (UINT32 i = 0; i < set->Count && i < kMaxStores; ++i) {
      VariableStore* candidate = &set->Stores[i];
      if (candidate == store) continue;
      if ((candidate->Flags & (STORE_NV | STORE_DEFAULTS)) != (STORE_NV | STORE_DEFAULTS)) continue;
      NvarRecord* record = FindInStore(name, guid, candidate, nullptr);
      if (record != nullptr) {
        Retarget(node, record, candidate, i);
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
  // Backwards, so that a variable of an earlier store takes over the node of a later one; that
  // order also makes the earlier-store search of a later IndexSet unnecessary here.
  for (UINT32 i = set->Count < kMaxStores ? set->Count : kMaxStores; i-- > 0;) {
    VariableStore* store = &set->Stores[i];
    for (NvarRecord* r = FirstVariable(store); r != nullptr; r = NextVariable(r, store)) {
      SetAt(index, r, store, i, false);
    }
  }
}
