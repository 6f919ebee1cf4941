// The work pool: bump allocation in 128-byte units, first-fit reuse of freed blocks, and a reset
// that wipes everything.
#include "sigverify/work_pool.h"

#include "common/memory.h"
#include "platform/smm_memory.h"

namespace {

PoolDescriptor* DescriptorAt(UINT64 address) {
  return reinterpret_cast<PoolDescriptor*>(static_cast<UINTN>(address));
}

UINT64 AddressOf(const VOID* p) { return static_cast<UINT64>(reinterpret_cast<UINTN>(p)); }

// For the empty slot left by a reset, Units is 0, so this gives DataStart and the first block
// needs no special case.
UINT64 BlockEnd(const PoolDescriptor* descriptor) {
  return descriptor->Address + static_cast<UINT64>(descriptor->Units) * POOL_UNIT_SIZE;
}

// Newest to oldest: Top first, LastDescriptor last.
PoolDescriptor* FindFreeBlock(WorkPool* pool, UINTN units) {
  for (UINT64 at = pool->Top; at <= pool->LastDescriptor; at += sizeof(PoolDescriptor)) {
    PoolDescriptor* descriptor = DescriptorAt(at);
    // The empty slot after a reset also has InUse 0, but its zero Units never match because
    // PoolUnitsFor asks for at least one.
    if (descriptor->InUse == 0 && descriptor->Units >= units) return descriptor;
  }
  return nullptr;
}

// Matches only the exact start of a block still handed out, so an interior pointer or a block
// already freed finds nothing.
PoolDescriptor* FindBlockInUse(WorkPool* pool, UINT64 address) {
  for (UINT64 at = pool->Top; at <= pool->LastDescriptor; at += sizeof(PoolDescriptor)) {
    PoolDescriptor* descriptor = DescriptorAt(at);
    if (descriptor->InUse != 0 && descriptor->Address == address) return descriptor;
  }
  return nullptr;
}

// A new block above the newest one, with its descriptor below the newest descriptor (or in the
// empty slot a reset leaves). Null when the blocks would meet the descriptor array.
VOID* BumpAllocate(WorkPool* pool, UINTN units) {
  PoolDescriptor* top = DescriptorAt(pool->Top);
  const UINT64 address = BlockEnd(top);
  // After a reset, a 200-byte request takes 2 units at base + 40, ends at base + 296 and fills the
  // slot at base + 65520; the next block starts at base + 296 with its descriptor at base + 65504.
  const UINT64 slot = top->Units == 0 ? pool->Top : pool->Top - sizeof(PoolDescriptor);
  const UINT64 end = address + static_cast<UINT64>(units) * POOL_UNIT_SIZE;
  if (end >= slot) return nullptr;
  PoolDescriptor* descriptor = DescriptorAt(slot);
  descriptor->Address = address;
  // The cast loses nothing because PoolAllocate has already refused more than POOL_MAX_UNITS
  // (255).
  descriptor->Units = static_cast<UINT8>(units);
  descriptor->InUse = 1;
  pool->Top = slot;
  if (end > pool->HighWater) pool->HighWater = end;
  return reinterpret_cast<VOID*>(static_cast<UINTN>(address));
}

}  // namespace

WorkPool* PoolFormat(VOID* block) {
  if (block == nullptr) return nullptr;
  WorkPool* pool = static_cast<WorkPool*>(block);
  const UINT64 base = AddressOf(block);
  pool->DataStart = base + sizeof(WorkPool);
  pool->DataSize = POOL_DATA_SIZE;
  pool->Top = 0;
  pool->LastDescriptor = base + POOL_BLOCK_SIZE - sizeof(PoolDescriptor);
  pool->HighWater = pool->DataStart;
  return pool;
}

WorkPool* PoolCreate(PoolBlockAllocator allocate, VOID* context) {
  if (allocate == nullptr) return nullptr;
  return PoolFormat(allocate(context, POOL_BLOCK_SIZE));
}

WorkPool* PoolCreateInSmram(const PlatformContext* platform) {
  if (platform == nullptr) return nullptr;
  return PoolFormat(PlatformAllocatePool(platform, POOL_BLOCK_SIZE));
}

VOID PoolReset(WorkPool* pool) {
  if (pool == nullptr) return;
  // Must come before the descriptor writes below: the descriptor array lies inside the data area
  // and would be wiped with it. This also makes blocks from BumpAllocate start out zeroed.
  ZeroMem(reinterpret_cast<VOID*>(static_cast<UINTN>(pool->DataStart)), POOL_DATA_SIZE);
  pool->Top = pool->LastDescriptor;
  PoolDescriptor* empty = DescriptorAt(pool->LastDescriptor);
  empty->Address = pool->DataStart;
  empty->Units = 0;
  empty->InUse = 0;
  pool->HighWater = pool->DataStart;
}

VOID* PoolAllocate(WorkPool* pool, UINTN size) {
  if (pool == nullptr) return nullptr;
  if (pool->Top == 0) PoolReset(pool);
  const UINTN units = PoolUnitsFor(size);
  // 32,640 bytes make 255 units and pass; one byte more makes 256 and fails.
  if (units > POOL_MAX_UNITS) return nullptr;
  if (PoolDescriptor* reused = FindFreeBlock(pool, units)) {
    // Handed out whole; freed blocks were zeroed when they were given back.
    reused->InUse = 1;
    return reinterpret_cast<VOID*>(static_cast<UINTN>(reused->Address));
  }
  return BumpAllocate(pool, units);
}

VOID PoolFree(WorkPool* pool, VOID* address) {
  if (pool == nullptr) return;
  // With Top still 0, the search below would start reading descriptors at address 0.
  if (pool->Top == 0) PoolReset(pool);
  if (address == nullptr) return;
  PoolDescriptor* descriptor = FindBlockInUse(pool, AddressOf(address));
  if (descriptor == nullptr) return;
  // Units and Address stay, so the descriptor keeps describing a reusable block. Top does not move
  // back and neighbouring free blocks are not merged; only a reset reclaims the space.
  descriptor->InUse = 0;
  ZeroMem(address, static_cast<UINTN>(descriptor->Units) * POOL_UNIT_SIZE);
}
