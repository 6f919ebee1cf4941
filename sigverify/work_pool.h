// The work pool of the signature service: one private 64 KiB arena from which every allocation of
// a protocol call is served (big numbers, parsed certificates, decoded blocks). It is a bump
// allocator in 128-byte units with first-fit reuse of freed blocks, and a reset wipes it whole, so
// nothing (key material included) survives a call.
//
// Layout of the 0x10000-byte block: the WorkPool header, then the data area. Blocks are handed
// out upward from DataStart; below the end of the block an array of 16-byte descriptors grows
// downward from LastDescriptor, one per block in the same order, so the block of descriptor Top
// is always the highest block.
#pragma once

#include "common/efi_types.h"

struct PlatformContext;

constexpr UINTN POOL_BLOCK_SIZE = 0x10000;
constexpr UINTN POOL_UNIT_SIZE = 128;
constexpr UINTN POOL_MAX_UNITS = 255;
constexpr UINTN POOL_MAX_ALLOCATION = POOL_MAX_UNITS * POOL_UNIT_SIZE;  // 32,640 bytes

// Whole units for a request of `size` bytes. A request of 0 bytes still takes one unit: a
// zero-unit block would share its address with the next block, and freeing it would free that
// block instead.
constexpr UINTN PoolUnitsFor(UINTN size) {
  const UINTN units = size / POOL_UNIT_SIZE + (size % POOL_UNIT_SIZE != 0 ? 1 : 0);
  return units == 0 ? 1 : units;
}

#pragma pack(push, 1)
struct PoolDescriptor {
  UINT64 Address;  // start of the block
  UINT8 Units;     // block size in 128-byte units
  UINT8 InUse;     // 1 while handed out
  UINT8 Reserved[6];
};

struct WorkPool {
  UINT64 DataStart;       // first byte after this header
  UINT64 DataSize;        // POOL_BLOCK_SIZE minus this header
  UINT64 Top;             // newest descriptor; 0 until the first reset
  UINT64 LastDescriptor;  // first descriptor slot: the last 16 bytes of the block
  UINT64 HighWater;       // highest block end handed out since the last reset
};
#pragma pack(pop)

static_assert(sizeof(PoolDescriptor) == 16);
static_assert(__builtin_offsetof(PoolDescriptor, Address) == 0);
static_assert(__builtin_offsetof(PoolDescriptor, Units) == 8);
static_assert(__builtin_offsetof(PoolDescriptor, InUse) == 9);
static_assert(sizeof(WorkPool) == 40);
static_assert(__builtin_offsetof(WorkPool, DataStart) == 0);
static_assert(__builtin_offsetof(WorkPool, DataSize) == 8);
static_assert(__builtin_offsetof(WorkPool, Top) == 16);
static_assert(__builtin_offsetof(WorkPool, LastDescriptor) == 24);
static_assert(__builtin_offsetof(WorkPool, HighWater) == 32);

constexpr UINTN POOL_DATA_SIZE = POOL_BLOCK_SIZE - sizeof(WorkPool);  // 65,496 bytes
static_assert(POOL_DATA_SIZE == 65496);

// Source of the pool's block: firmware pool memory (SMM pool, EfiRuntimeServicesData). Returns
// POOL_BLOCK_SIZE bytes or null.
using PoolBlockAllocator = VOID* (*)(VOID* context, UINTN size);

// Takes the block from `allocate` and writes the header. Null (the pool is absent) when the
// block cannot be had; every later PoolAllocate on a null pool fails.
WorkPool* PoolCreate(PoolBlockAllocator allocate, VOID* context);

// The driver's pool: its block from the SMM pool of the platform (EfiRuntimeServicesData).
WorkPool* PoolCreateInSmram(const PlatformContext* platform);

// Writes the header into a POOL_BLOCK_SIZE-byte block the caller already owns. Top stays 0, so
// the first allocation resets the pool. Null block: null.
WorkPool* PoolFormat(VOID* block);

// `size` bytes (rounded up to whole units, at most POOL_MAX_ALLOCATION), all zero; null when the
// pool is absent or exhausted.
VOID* PoolAllocate(WorkPool* pool, UINTN size);

// Gives a block back and zeroes it. Addresses the pool did not hand out are ignored.
VOID PoolFree(WorkPool* pool, VOID* address);

// Wipes the whole data area, descriptors included, and forgets every block.
VOID PoolReset(WorkPool* pool);
