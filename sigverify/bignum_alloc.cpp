// LibTomMath's allocation hooks, served by the work pool bound by BignumPoolScope.
#include "sigverify/bignum_alloc.h"

#include "common/memory.h"
#include "sigverify/work_pool.h"

namespace {

// The single binding (see bignum_alloc.h for why it cannot live in the state record). Calls are
// never nested across processors, and every scope restores what it found.
WorkPool* gBoundPool = nullptr;

// Bytes a block handed out for `size` bytes is known to hold.
UINTN CapacityFor(UINTN size) { return PoolUnitsFor(size) * POOL_UNIT_SIZE; }

}  // namespace

BignumPoolScope::BignumPoolScope(WorkPool* pool) : previous_(gBoundPool) { gBoundPool = pool; }
BignumPoolScope::~BignumPoolScope() { gBoundPool = previous_; }

WorkPool* BignumPool() { return gBoundPool; }

extern "C" {

void* SigverifyBignumMalloc(size_t size) { return PoolAllocate(BignumPool(), size); }

void* SigverifyBignumCalloc(size_t count, size_t size) {
  UINTN total = 0;
  if (MulOverflows(count, size, &total)) return nullptr;
  void* p = PoolAllocate(BignumPool(), total);
  if (p != nullptr) ZeroMem(p, total);
  return p;
}

void SigverifyBignumFree(void* mem, size_t size) {
  (void)size;
  PoolFree(BignumPool(), mem);
}

// Blocks never grow in place, but a block is whole units, so a request that still fits the
// units already held keeps its block.
void* SigverifyBignumRealloc(void* mem, size_t oldSize, size_t newSize) {
  if (mem == nullptr) return SigverifyBignumMalloc(newSize);
  if (newSize <= CapacityFor(oldSize)) return mem;
  void* grown = PoolAllocate(BignumPool(), newSize);
  if (grown == nullptr) return nullptr;
  CopyMem(grown, mem, oldSize);
  PoolFree(BignumPool(), mem);
  return grown;
}

}  // extern "C"
