// The work pool: header layout, unit rounding, first-fit reuse, exhaustion and wiping.
#include "sigverify/work_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto_test_support.h"
#include "host/machine.h"
#include "platform/platform_context.h"
#include "platform/smm_memory.h"
#include "platform/smram_ranges.h"
#include "platform/startup_services.h"

using crypto_test::GuardedPool;

namespace {

// Turns a pointer into an integer so that it can be compared with the addresses the pool keeps as
// 64-bit numbers, such as DataStart, Top and LastDescriptor.
uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// Views the descriptor at an address taken from the pool's own fields. Nothing is copied, so later
// allocations and frees show through the returned pointer.
const PoolDescriptor* Descriptor(UINT64 at) {
  return reinterpret_cast<const PoolDescriptor*>(static_cast<uintptr_t>(at));
}

// The vector passed as context owns the block. Filling it with 0xEE makes memory that the pool
// forgot to wipe stand out, and the vector's size records how many bytes PoolCreate asked for.
VOID* AllocateBlockForTest(VOID* context, UINTN size) {
  auto* storage = static_cast<std::vector<uint8_t>*>(context);
  storage->assign(size, 0xEE);
  return storage->data();
}
// Stands for an allocator that has run out of memory.
VOID* RefuseBlock(VOID*, UINTN) { return nullptr; }

}  // namespace

TEST(WorkPool, CreateWritesTheHeaderAndTheFirstUseResets) {
  std::vector<uint8_t> storage;
  WorkPool* pool = PoolCreate(AllocateBlockForTest, &storage);
  ASSERT_EQ(Addr(pool), Addr(storage.data()));
  ASSERT_EQ(storage.size(), POOL_BLOCK_SIZE);
  const uintptr_t base = Addr(storage.data());
  // The header takes the first 40 bytes, and 40 + 65496 = 65536 accounts for the whole block. The
  // last descriptor sits in the final 16 bytes, at offset 65520.
  EXPECT_EQ(pool->DataStart, base + 40);
  EXPECT_EQ(pool->DataSize, 65496u);
  EXPECT_EQ(pool->Top, 0u);
  EXPECT_EQ(pool->LastDescriptor, base + 0x10000 - 16);
  EXPECT_EQ(pool->HighWater, pool->DataStart);

  // Top = 0: the first allocation wipes the (garbage-filled) data area before it allocates.
  void* first = PoolAllocate(pool, 10);
  EXPECT_EQ(Addr(first), pool->DataStart);
  EXPECT_EQ(pool->Top, pool->LastDescriptor);  // the empty descriptor's slot is reused
  const PoolDescriptor* d = Descriptor(pool->Top);
  EXPECT_EQ(d->Address, pool->DataStart);
  EXPECT_EQ(d->Units, 1);
  EXPECT_EQ(d->InUse, 1);
  // Ten bytes are rounded up to one unit of 128, so the high-water mark moves by a full unit.
  EXPECT_EQ(pool->HighWater, pool->DataStart + 128);
  // The range starts after the 40-byte header and stops before the last 16 bytes, because the
  // descriptor there is now in use and holds non-zero values.
  for (size_t i = 40; i < POOL_BLOCK_SIZE - 16; ++i) ASSERT_EQ(storage[i], 0) << i;

  EXPECT_EQ(PoolCreate(RefuseBlock, nullptr), nullptr);
  EXPECT_EQ(PoolCreate(nullptr, nullptr), nullptr);
}

TEST(WorkPool, AbsentPoolFailsEveryAllocationAndIgnoresTheRest) {
  EXPECT_EQ(PoolAllocate(nullptr, 1), nullptr);
  // The address is arbitrary and not backed by memory, so the missing pool has to be noticed
  // before the address is followed.
  PoolFree(nullptr, reinterpret_cast<void*>(0x1000));
  PoolReset(nullptr);
  EXPECT_EQ(PoolFormat(nullptr), nullptr);
}

TEST(WorkPool, LargestBlockIs255Units) {
  GuardedPool g;
  // 255 units of 128 bytes are 32640 bytes. One byte more would need 256 units, which is over the
  // limit.
  EXPECT_EQ(PoolAllocate(g.pool(), 32641), nullptr);
  void* p = PoolAllocate(g.pool(), 32640);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Descriptor(g.pool()->Top)->Units, 255);
  // Adding 127 to this size to round it up would wrap round to 126 and give zero units, so the
  // request has to be refused rather than treated as a tiny one.
  EXPECT_EQ(PoolAllocate(g.pool(), ~UINTN{0}), nullptr);
}

TEST(WorkPool, UnitsRoundUpAndBlocksFollowEachOther) {
  GuardedPool g;
  WorkPool* pool = g.pool();
  struct Case {
    UINTN size;
    UINT8 units;
  } cases[] = {{1, 1}, {128, 1}, {129, 2}, {256, 2}, {257, 3}, {1000, 8}};
  // Zero means not known yet; the start address is taken from the pool after the first allocation.
  UINT64 expected = 0;
  for (const Case& c : cases) {
    void* p = PoolAllocate(pool, c.size);
    ASSERT_NE(p, nullptr);
    if (expected == 0) expected = pool->DataStart;
    EXPECT_EQ(Addr(p), expected) << c.size;
    EXPECT_EQ(Descriptor(pool->Top)->Units, c.units) << c.size;
    // Each block starts where the rounded-up size of the previous one ends. The six cases take 1 +
    // 1 + 2 + 2 + 3 + 8 = 17 units, so the mark ends 2176 bytes above DataStart.
    expected += c.units * 128u;
  }
  EXPECT_EQ(pool->HighWater, expected);
  // Descriptors grow downward, one per block.
  EXPECT_EQ(pool->Top, pool->LastDescriptor - 16 * (std::size(cases) - 1));
}

TEST(WorkPool, ZeroByteRequestsGetTheirOwnUnit) {
  GuardedPool g;
  void* a = PoolAllocate(g.pool(), 0);
  void* b = PoolAllocate(g.pool(), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Freeing one must not free the other.
  PoolFree(g.pool(), a);
  // The request fits the freed unit of the first block. Had both empty requests shared an address,
  // this block would now overlap the second one.
  void* c = PoolAllocate(g.pool(), 64);
  EXPECT_EQ(c, a);
  EXPECT_NE(c, b);
}

TEST(WorkPool, FreedBlockIsZeroedAndReusedWholeFirstFit) {
  GuardedPool g;
  WorkPool* pool = g.pool();
  auto* big = static_cast<uint8_t*>(PoolAllocate(pool, 600));  // 5 units
  auto* small = static_cast<uint8_t*>(PoolAllocate(pool, 100));
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  // Writes all 640 bytes of the 5 units, not just the 600 requested, so the check after the free
  // also covers the slack from rounding up.
  std::memset(big, 0xCC, 640);
  PoolFree(pool, big);
  for (int i = 0; i < 640; ++i) ASSERT_EQ(big[i], 0) << i;

  // A smaller request gets the same address; the block keeps its 5 units.
  auto* again = static_cast<uint8_t*>(PoolAllocate(pool, 200));
  EXPECT_EQ(again, big);
  EXPECT_EQ(Descriptor(pool->LastDescriptor)->Units, 5);
  EXPECT_EQ(Descriptor(pool->LastDescriptor)->InUse, 1);
  // An equal request after a free also gets it back.
  PoolFree(pool, small);
  EXPECT_EQ(PoolAllocate(pool, 128), small);
  // A bigger one than any free block takes new memory above the newest block.
  PoolFree(pool, again);
  // 700 bytes need 6 units and the free block has 5, so it is passed over. The small block is in
  // use again and one unit long, which puts the new block 128 bytes above it.
  auto* bigger = static_cast<uint8_t*>(PoolAllocate(pool, 700));
  EXPECT_EQ(Addr(bigger), Addr(small) + 128);
}

TEST(WorkPool, UnknownAndRepeatedFreesAreIgnored) {
  GuardedPool g;
  WorkPool* pool = g.pool();
  auto* a = static_cast<uint8_t*>(PoolAllocate(pool, 128));
  auto* b = static_cast<uint8_t*>(PoolAllocate(pool, 128));
  std::memset(b, 0x11, 128);
  PoolFree(pool, a + 1);  // inside a block, not its start
  // An address beyond the end of the pool's block matches no descriptor.
  PoolFree(pool, g.block() + POOL_BLOCK_SIZE + 100);
  PoolFree(pool, nullptr);
  PoolFree(pool, a);
  PoolFree(pool, a);
  EXPECT_EQ(b[0], 0x11);
  // Descriptors grow downward, so Top is that of the newest block, b. The two frees of a must
  // leave it in use.
  EXPECT_EQ(Descriptor(pool->Top)->InUse, 1);
  EXPECT_TRUE(g.GuardsIntact());
}

TEST(WorkPool, ExhaustionFailsWhileEarlierBlocksStayValid) {
  GuardedPool g;
  WorkPool* pool = g.pool();
  std::vector<uint8_t*> blocks;
  while (auto* p = static_cast<uint8_t*>(PoolAllocate(pool, 128))) {
    // Fills each block with the low byte of its index, so that a later overlap with another block
    // or with a descriptor shows up as a wrong value.
    std::memset(p, static_cast<int>(blocks.size() & 0xFF), 128);
    blocks.push_back(p);
  }
  // 40 + 128 n < 65520 - 16 (n - 1): blocks and descriptors meet after 454 single-unit blocks.
  EXPECT_EQ(blocks.size(), 454u);
  // With 454 blocks the data ends at offset 58152 and the lowest descriptor is at 58272. The 120
  // bytes between them are less than one unit, so even a 1-byte request fails.
  EXPECT_LT(pool->HighWater, pool->Top);
  EXPECT_EQ(PoolAllocate(pool, 1), nullptr);
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (int j = 0; j < 128; ++j) ASSERT_EQ(blocks[i][j], i & 0xFF) << i;
  }
  // Descriptors still describe every block.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const PoolDescriptor* d = Descriptor(pool->LastDescriptor - 16 * i);
    EXPECT_EQ(d->Address, Addr(blocks[i]));
  }
  // A freed block is the only memory left.
  PoolFree(pool, blocks[7]);
  // 129 bytes need two units, and the freed block has one.
  EXPECT_EQ(PoolAllocate(pool, 129), nullptr);
  EXPECT_EQ(PoolAllocate(pool, 128), blocks[7]);
  EXPECT_TRUE(g.GuardsIntact());
}

TEST(WorkPool, ResetLeavesTheDataAreaAllZero) {
  GuardedPool g;
  WorkPool* pool = g.pool();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) {
      auto* p = static_cast<uint8_t*>(PoolAllocate(pool, 64 + 13 * i));
      ASSERT_NE(p, nullptr);
      std::memset(p, 0xFF, 64 + 13 * i);
      // Freeing every third block leaves a mix of free and used descriptors for the reset to
      // clear.
      if (i % 3 == 0) PoolFree(pool, p);
    }
    PoolReset(pool);
    EXPECT_TRUE(g.DataAllZero()) << round;
    EXPECT_EQ(pool->Top, pool->LastDescriptor);
    EXPECT_EQ(pool->HighWater, pool->DataStart);
    const PoolDescriptor* empty = Descriptor(pool->Top);
    EXPECT_EQ(empty->Address, pool->DataStart);
    EXPECT_EQ(empty->Units, 0);
    EXPECT_EQ(empty->InUse, 0);
    // The header is not part of the wiped area.
    EXPECT_EQ(pool->DataSize, POOL_DATA_SIZE);
    // This block is not freed, so the next round starts with one unit in use and its reset has to
    // clear that as well.
    EXPECT_EQ(PoolAllocate(pool, 1), reinterpret_cast<void*>(pool->DataStart));
  }
  EXPECT_TRUE(g.GuardsIntact());
}

// The driver's pool lives in SMRAM pool memory of the machine; exhausted SMRAM leaves it absent.
TEST(WorkPool, DriverPoolComesFromSmram) {
  host::Machine machine{host::MachineConfig{}};
  machine.Boot();
  PlatformContext context{};
  ASSERT_EQ(PlatformInit(machine.platform().NewImageHandle(), machine.platform().system_table(),
                         &context),
            EFI_SUCCESS);
  WorkPool* pool = PoolCreateInSmram(&context);
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(IsInSmram(&context, pool));
  // The header and the last descriptor lie at opposite ends of the block, so both ends are
  // checked.
  EXPECT_TRUE(IsInSmram(&context, reinterpret_cast<void*>(pool->LastDescriptor)));
  // Creation leaves Top at zero; the wipe of the data area is put off until the first allocation.
  EXPECT_EQ(pool->Top, 0u);
  EXPECT_NE(PoolAllocate(pool, 32640), nullptr);
  // From here on no SMRAM pool request succeeds, so creation has to report failure with a null
  // pointer.
  machine.platform().smram().ExhaustPoolAfter(0);
  EXPECT_EQ(PoolCreateInSmram(&context), nullptr);
  machine.platform().smram().ClearExhaustion();
  EXPECT_EQ(PoolCreateInSmram(nullptr), nullptr);
  (void)PlatformFreePool(&context, pool);
  (void)PlatformFreePool(&context, context.SmramRanges);
}
