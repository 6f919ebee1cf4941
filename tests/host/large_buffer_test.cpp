#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "host/large_buffer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using host::LargeBuffer;

namespace {

bool AllAre(const LargeBuffer& buffer, uint8_t value) {
  for (uint8_t b : buffer) {
    if (b != value) return false;
  }
  return true;
}

TEST(LargeBuffer, ALargeOneStartsOnAHugePageBoundaryAndReadsZeros) {
  for (size_t size : {LargeBuffer::kHugePageFrom, LargeBuffer::kHugePageFrom + 1, size_t{2} << 20}) {
    LargeBuffer buffer(size);
    ASSERT_EQ(buffer.size(), size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % (2u << 20), 0u) << size;
    EXPECT_TRUE(AllAre(buffer, 0)) << size;
  }
  LargeBuffer small(100);
  EXPECT_EQ(small.size(), 100u);
  EXPECT_TRUE(AllAre(small, 0));
  EXPECT_TRUE(LargeBuffer().empty());
}

TEST(LargeBuffer, FilledAndCopiedBuffersHoldTheirBytesAndMoveWithoutACopy) {
  LargeBuffer erased = LargeBuffer::Filled(0x40000, 0xFF);
  EXPECT_TRUE(AllAre(erased, 0xFF));
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  LargeBuffer copy = LargeBuffer::CopyOf(bytes);
  EXPECT_EQ(copy.ToVector(), bytes);

  const uint8_t* where = erased.data();
  LargeBuffer moved(std::move(erased));
  EXPECT_EQ(moved.data(), where);
  EXPECT_EQ(moved.size(), 0x40000u);
  EXPECT_TRUE(erased.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  copy = std::move(moved);
  EXPECT_EQ(copy.data(), where);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

#if defined(__SANITIZE_ADDRESS__)
// The mapping goes on past the buffer (a huge page's rest, or a page at least): the sanitizer must
// see the bytes after the end as no one's, as it would past a heap block.
TEST(LargeBuffer, TheBytesPastTheEndArePoisoned) {
  for (size_t size : {size_t{0x10000}, size_t{0x10001}, LargeBuffer::kHugePageFrom, size_t{2} << 20}) {
    LargeBuffer buffer(size);
    EXPECT_FALSE(__asan_address_is_poisoned(buffer.data() + size - 1)) << size;
    EXPECT_TRUE(__asan_address_is_poisoned(buffer.data() + size)) << size;
  }
}
#endif

}  // namespace
