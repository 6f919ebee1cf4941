// The name index: an SMRAM accelerator for FindVariable. Variables are bucketed by the case-folded
// first character of their name into 27 buckets; each node caches the next seven characters and a
// fingerprint of the whole name and GUID, so a lookup reads the record of hardly any node but the
// one it is after. Every answer is confirmed against the records; a miss is only called conclusive
// when the bucket is complete and nothing stale was met on the way.
//
// A store of thousands of variables would make every bucket walk long and run the 1,170 nodes of
// the first pool dry, after which every miss is a walk over the records. So the driver gives the
// index a memory source: the node pool then grows from SMRAM in 64 KiB chunks as variables are
// added, up to kNameIndexMaxChunks more chunks (2 MiB; 38,610 nodes in all), and a table keyed by the
// fingerprint (open addressing, at most 512 KiB) finds the nodes of a name without walking its
// bucket. When SMRAM is short the index keeps what it has: the pool stops growing (variables
// beyond it are only counted, as with the fixed pool) and without a table lookups walk buckets.
#pragma once

#include "common/efi_types.h"
#include "store/store_set.h"

constexpr UINTN kNameIndexBucketCount = 27;
constexpr UINTN kNameIndexPoolSize = 0x10000;
constexpr UINTN kNameIndexPrefixChars = 7;

struct NameIndexNode {
  NameIndexNode* Next;
  NameIndexNode* Previous;
  NvarRecord* Record;    // the variable's header record
  NvarRecord* ChainEnd;  // cached LastInChain; null until first needed
  UINT32 StoreIndex;     // position of the record's store in the set
  UINT16 Prefix[kNameIndexPrefixChars + 1];  // 2nd..8th characters, NUL-terminated
  // The padding carries what keeps a node honest: a fingerprint of the full name and GUID of
  // the record it was made for (a record moved under it no longer matches, bits 0..26) and its
  // bucket (bits 27..31).
  UINT32 Fingerprint;
};
static_assert(sizeof(NameIndexNode) == 56);
static_assert(offsetof(NameIndexNode, Record) == 16);
static_assert(offsetof(NameIndexNode, ChainEnd) == 24);
static_assert(offsetof(NameIndexNode, StoreIndex) == 32);
static_assert(offsetof(NameIndexNode, Prefix) == 36);
static_assert(offsetof(NameIndexNode, Fingerprint) == 52);
constexpr UINTN kNameIndexPoolNodes = kNameIndexPoolSize / sizeof(NameIndexNode);
static_assert(kNameIndexPoolNodes == 1170);

// The SMRAM budget of a growing index: the first pool and the chunks grown after it, each of
// kNameIndexPoolSize bytes, and the fingerprint table (8-byte slots, a power of two kept at least
// 1.5 times the node capacity).
constexpr UINTN kNameIndexMaxChunks = 32;
constexpr UINTN kNameIndexMaxSlots = 0x10000;
static_assert((kNameIndexMaxChunks + 1) * kNameIndexPoolNodes * 3 / 2 <= kNameIndexMaxSlots);

// Where a growing index takes its memory from (the driver: the SMRAM pool).
struct NameIndexMemory {
  void* Context;
  void* (*Allocate)(void* context, UINTN size);  // null when there is none
  void (*Free)(void* context, void* block);
};

// A bucket or the freed list. Count may exceed the linked nodes when the pool ran dry.
struct NameIndexList {
  UINT64 Count;
  NameIndexNode* First;
  NameIndexNode* Last;
};
static_assert(sizeof(NameIndexList) == 24);

struct NameIndex {
  NameIndexList Buckets[kNameIndexBucketCount];
  NameIndexList Freed;
  UINT8* PoolBase;
  UINTN PoolSize;
  UINTN PoolUsed;  // bytes of the first pool handed out
  StoreSet* Set;   // the set whose variables are indexed
  bool Active;     // false before creation and for good once the runtime phase begins
  // Nodes linked into each bucket: a bucket is complete when this reaches its Count.
  UINT64 Linked[kNameIndexBucketCount];
  // Growth: chunks after the first pool (each kNameIndexPoolNodes nodes) and how many of their
  // nodes are handed out; none without a memory source.
  NameIndexMemory Memory;
  UINT8* Chunks[kNameIndexMaxChunks];
  UINTN ChunkCount;
  UINTN ChunkLimit;
  UINTN ChunkNodesUsed;
  // The fingerprint table: each slot 0 (empty) or (node number + 1) << 32 | fingerprint, where
  // node numbers count the first pool's nodes first. Null: lookups walk the buckets.
  UINT64* Slots;
  UINTN SlotCount;
};

// Takes the pool (kNameIndexPoolSize bytes in the driver; tests may pass less) and starts empty.
void IndexCreate(NameIndex* index, StoreSet* set, void* pool, UINTN poolSize);
// Gives the index a memory source: its fingerprint table now, and up to chunkLimit chunks of
// nodes later as variables are added. Without the table's memory nothing changes. Call before
// the first rebuild.
void IndexEnableGrowth(NameIndex* index, const NameIndexMemory* memory, UINTN chunkLimit);
// The runtime phase begins: the index is never consulted again (also detached from its set);
// its memory is not reused.
void IndexDrop(NameIndex* index);
bool IndexExists(const NameIndex* index);

// Connects the index to its set: FindVariable consults it from then on.
void IndexAttach(NameIndex* index, StoreSet* set);

// The lookup FindVariable calls (IndexLookupFunction). A hit fills the record, its refreshed
// chain end, its store and the stored name size.
IndexVerdict IndexLookup(NameIndex* index, StoreSet* set, const CHAR16* name,
                         const EFI_GUID* guid, VariableLocation* hit);
void IndexInsert(NameIndex* index, NvarRecord* record, const VariableStore* store);
void IndexSet(NameIndex* index, NvarRecord* record, const VariableStore* store);
void IndexRemove(NameIndex* index, NameIndexNode* node);
void IndexOnDelete(NameIndex* index, const CHAR16* name, const EFI_GUID* guid,
                   const VariableStore* store);
void IndexRebuild(NameIndex* index);

// Bucket of a name by its first UCS-2 character: A-Z and a-z share 0..25, the rest 26.
UINTN IndexBucketOf(UINT16 firstChar);
