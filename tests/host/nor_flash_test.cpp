#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "host/flash/nor_flash.h"

using host::NorFlash;

namespace {

std::vector<uint8_t> ReadBack(NorFlash& flash, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  EXPECT_TRUE(flash.Read(offset, length, bytes.data()));
  return bytes;
}

}  // namespace

TEST(NorFlash, ProgrammingOnlyClearsBitsAndReportsAZeroToOne) {
  NorFlash flash(0x2000);
  const uint8_t first = 0x0F;
  ASSERT_TRUE(flash.Program(0x10, 1, &first));
  EXPECT_TRUE(flash.program_faults().empty());
  const uint8_t clearsMore = 0x05;  // only 1 -> 0 changes: fine
  ASSERT_TRUE(flash.Program(0x10, 1, &clearsMore));
  EXPECT_TRUE(flash.program_faults().empty());

  const uint8_t setsBits[3] = {0xFF, 0xF0, 0x05};  // 0x05 -> 0xF0 asks for four 0 -> 1 bits
  ASSERT_TRUE(flash.Program(0x0F, 3, setsBits));
  ASSERT_EQ(flash.program_faults().size(), 1u);
  EXPECT_EQ(flash.program_faults()[0].first_bad_offset, 0x10u);
  EXPECT_EQ(flash.program_faults()[0].bad_bytes, 1u);
  // The part keeps old AND new.
  EXPECT_EQ(ReadBack(flash, 0x0F, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x05}));
}

TEST(NorFlash, EraseTouchesWholeBlocks) {
  NorFlash flash(0x4000);
  std::vector<uint8_t> zeros(0x4000, 0);
  ASSERT_TRUE(flash.Program(0, zeros.size(), zeros.data()));

  ASSERT_TRUE(flash.Erase(0x1800, 10));  // inside block 1
  EXPECT_EQ(ReadBack(flash, 0x1000, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
  EXPECT_EQ(ReadBack(flash, 0x0FFF, 1)[0], 0x00);
  EXPECT_EQ(ReadBack(flash, 0x2000, 1)[0], 0x00);
  EXPECT_EQ(flash.counters().bytes_erased, 0x1000u);

  ASSERT_TRUE(flash.Erase(0x2FFF, 2));  // straddles blocks 2 and 3
  EXPECT_EQ(ReadBack(flash, 0x2000, 0x2000), std::vector<uint8_t>(0x2000, 0xFF));
  EXPECT_EQ(ReadBack(flash, 0x0000, 0x1000), std::vector<uint8_t>(0x1000, 0x00));
}

TEST(NorFlash, RefusesRangesOutsideThePart) {
  NorFlash flash(0x1000);
  uint8_t byte = 0;
  EXPECT_FALSE(flash.Read(0x1000, 1, &byte));
  EXPECT_FALSE(flash.Program(0xFFF, 2, &byte));
  EXPECT_FALSE(flash.Erase(~0ull, 2));
  EXPECT_TRUE(flash.Read(0x1000, 0, &byte));
}

TEST(NorFlash, PowerCutKeepsExactlyThePrefixThenEverythingFails) {
  for (uint64_t keep : {0u, 1u, 7u, 15u, 16u}) {
    SCOPED_TRACE(keep);
    NorFlash flash(0x1000);
    const std::vector<uint8_t> zeros(16, 0x00);
    flash.CutPowerAtOperation(2, keep);
    ASSERT_TRUE(flash.Program(0x100, 16, zeros.data()));   // operation 1 runs
    EXPECT_FALSE(flash.Program(0x200, 16, zeros.data()));  // operation 2 is cut
    EXPECT_TRUE(flash.injection_fired());
    EXPECT_FALSE(flash.powered());
    uint8_t byte = 0;
    EXPECT_FALSE(flash.Read(0x100, 1, &byte));
    EXPECT_FALSE(flash.Erase(0, 1));

    flash.RestorePower();
    auto after = ReadBack(flash, 0x200, 17);
    for (uint64_t i = 0; i < 17; ++i) EXPECT_EQ(after[i], i < keep ? 0x00 : 0xFF) << i;
  }
}

TEST(NorFlash, PowerCutDuringEraseLeavesOnlyAPrefixErased) {
  NorFlash flash(0x2000);
  std::vector<uint8_t> zeros(0x2000, 0);
  ASSERT_TRUE(flash.Program(0, zeros.size(), zeros.data()));
  flash.CutPowerAtOperation(1, 0x100, host::kFlashErase);
  EXPECT_FALSE(flash.Erase(0x1010, 4));
  flash.RestorePower();
  auto block = ReadBack(flash, 0x1000, 0x1000);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 0x100),
            std::vector<uint8_t>(0x100, 0xFF));
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 0x100, block.end()),
            std::vector<uint8_t>(0xF00, 0x00));
}

// A cut inside a byte: the bits the program would clear land as a subset, earlier bytes whole,
// later bytes untouched unless they land out of order; bits it would not clear never move.
TEST(NorFlash, PowerCutInsideAByteClearsOnlySomeOfItsBits) {
  struct Case {
    const char* what;
    host::CutPattern cut;
    std::vector<uint8_t> expected;  // the 4 bytes after the cut, from old 0xF0 0xFF 0xFF 0xFF
  };
  const std::vector<uint8_t> request = {0x00, 0x12, 0x34, 0x56};
  const Case cases[] = {
      {"none of the first byte", {0, 0x00, 0}, {0xF0, 0xFF, 0xFF, 0xFF}},
      // Bits 0..3 of the first byte already read 0: only its high nibble can move.
      {"half of the first byte", {0, 0x3C, 0}, {0xC0, 0xFF, 0xFF, 0xFF}},
      {"one byte, then one bit", {1, 0x01, 0}, {0x00, 0xFE, 0xFF, 0xFF}},
      {"two bytes, then the bits of 0x34 that reach", {2, 0xF0, 0}, {0x00, 0x12, 0x3F, 0xFF}},
      {"three bytes, the last one whole", {3, 0xFF, 0}, {0x00, 0x12, 0x34, 0x56}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NorFlash flash(0x1000);
    const uint8_t old = 0xF0;
    ASSERT_TRUE(flash.Program(0x40, 1, &old));
    flash.CutPowerAtOperation(1, c.cut);
    EXPECT_FALSE(flash.Program(0x40, request.size(), request.data()));
    EXPECT_TRUE(flash.program_faults().empty());
    flash.RestorePower();
    EXPECT_EQ(ReadBack(flash, 0x40, 4), c.expected);
  }
}

// Out of order: the bytes after the one in flight land on seeded, repeatable subsets of their
// bits, never outside what old AND new allows.
TEST(NorFlash, PowerCutLandsLaterBytesOutOfOrderRepeatablyFromItsSeed) {
  const std::vector<uint8_t> request(64, 0x00);
  auto cutWith = [&](uint64_t seed) {
    NorFlash flash(0x1000);
    flash.CutPowerAtOperation(1, host::CutPattern{2, 0x00, seed});
    EXPECT_FALSE(flash.Program(0x100, request.size(), request.data()));
    flash.RestorePower();
    return ReadBack(flash, 0x100, request.size());
  };
  std::vector<uint8_t> first = cutWith(77);
  EXPECT_EQ(first, cutWith(77));
  EXPECT_NE(first, cutWith(78));
  EXPECT_EQ(first[0], 0x00);
  EXPECT_EQ(first[1], 0x00);
  EXPECT_EQ(first[2], 0xFF);  // the byte in flight landed on none of its bits
  size_t whole = 0, untouched = 0, partial = 0;
  for (size_t i = 3; i < first.size(); ++i) {
    whole += first[i] == 0x00;
    untouched += first[i] == 0xFF;
    partial += first[i] != 0x00 && first[i] != 0xFF;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_GT(untouched, 0u);
  EXPECT_GT(partial, 0u);
}

// A cut erase leaves every byte of the block between its old value and 0xFF.
TEST(NorFlash, PowerCutEraseLeavesBytesBetweenOldAndErased) {
  NorFlash flash(0x2000);
  std::vector<uint8_t> old(0x1000);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 37);
  ASSERT_TRUE(flash.Program(0x1000, old.size(), old.data()));
  flash.CutPowerAtOperation(1, host::CutPattern{0x10, 0x0F, 5}, host::kFlashErase);
  EXPECT_FALSE(flash.Erase(0x1000, 0x1000));
  flash.RestorePower();
  std::vector<uint8_t> block = ReadBack(flash, 0x1000, 0x1000);
  size_t changed = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 0x10) EXPECT_EQ(block[i], 0xFF);
    if (i == 0x10) EXPECT_EQ(block[i], old[i] | 0x0F);
    EXPECT_EQ(block[i] & old[i], old[i]);  // only 0 -> 1 changes
    changed += block[i] != old[i];
  }
  EXPECT_GT(changed, 0x20u);
  EXPECT_LT(changed, 0x1000u);
}

// A program over cells that are not erased leaves old AND new and still answers success: only
// reading back tells the writer that its bytes did not land.
TEST(NorFlash, ProgramOverStrayClearedBitsSucceedsButDoesNotLand) {
  NorFlash flash(0x1000);
  const uint8_t stray = 0xEF;
  ASSERT_TRUE(flash.Program(0x20, 1, &stray));
  const uint8_t wanted[2] = {0x30, 0x31};
  EXPECT_TRUE(flash.Program(0x1F, 2, wanted));
  EXPECT_EQ(ReadBack(flash, 0x1F, 2), (std::vector<uint8_t>{0x30, 0x21}));
  EXPECT_EQ(flash.program_faults().size(), 1u);
}

TEST(NorFlash, FailsTheNthOperationOfTheChosenKinds) {
  NorFlash flash(0x1000);
  const uint8_t zero = 0;
  uint8_t byte = 0;
  flash.FailOperation(3);  // programs and erases count, reads do not
  EXPECT_TRUE(flash.Program(0, 1, &zero));
  EXPECT_TRUE(flash.Read(0, 1, &byte));
  EXPECT_TRUE(flash.Program(1, 1, &zero));
  EXPECT_FALSE(flash.Program(2, 1, &zero));
  EXPECT_TRUE(flash.injection_fired());
  EXPECT_TRUE(flash.powered());
  EXPECT_TRUE(flash.Program(3, 1, &zero));
  EXPECT_EQ(ReadBack(flash, 0, 4), (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0x00}));

  flash.FailOperation(2, host::kFlashAnyOp);
  EXPECT_TRUE(flash.Read(0, 1, &byte));
  EXPECT_FALSE(flash.Read(0, 1, &byte));
  EXPECT_TRUE(flash.Read(0, 1, &byte));
}

TEST(NorFlash, CountsOperationsAndBytes) {
  NorFlash flash(0x3000);
  std::vector<uint8_t> buffer(100, 0x00);
  flash.Read(0, 10, buffer.data());
  flash.Read(5, 20, buffer.data());
  flash.Program(0, 100, buffer.data());
  flash.Erase(0x1000, 0x1001);
  const auto& c = flash.counters();
  EXPECT_EQ(c.reads, 2u);
  EXPECT_EQ(c.bytes_read, 30u);
  EXPECT_EQ(c.programs, 1u);
  EXPECT_EQ(c.bytes_programmed, 100u);
  EXPECT_EQ(c.erases, 1u);
  EXPECT_EQ(c.bytes_erased, 0x2000u);
  EXPECT_EQ(flash.operations(), 4u);
  flash.ResetCounters();
  EXPECT_EQ(flash.operations(), 0u);
}

TEST(NorFlash, SnapshotRestoresContent) {
  NorFlash flash(0x1000);
  const uint8_t a = 0x12;
  flash.Program(0, 1, &a);
  auto snapshot = flash.Snapshot();
  flash.Erase(0, 1);
  EXPECT_EQ(flash.data()[0], 0xFF);
  flash.Restore(snapshot);
  EXPECT_EQ(flash.data()[0], 0x12);
}

TEST(NorFlash, FileBackedContentSurvivesReopening) {
  std::filesystem::create_directories(NVRAM_TEST_WORK_DIR);
  const std::string path = std::string(NVRAM_TEST_WORK_DIR) + "/nor_flash_persist.bin";
  std::filesystem::remove(path);
  {
    NorFlash flash(0x2000, path);
    EXPECT_EQ(flash.data()[0x1234], 0xFF);
    const uint8_t bytes[2] = {0xA5, 0x5A};
    ASSERT_TRUE(flash.Program(0x1234, 2, bytes));
    ASSERT_TRUE(flash.Erase(0, 1));
  }
  EXPECT_EQ(std::filesystem::file_size(path), 0x2000u);
  NorFlash reopened(0x2000, path);
  EXPECT_EQ(reopened.data()[0x1234], 0xA5);
  EXPECT_EQ(reopened.data()[0x1235], 0x5A);
  EXPECT_THROW(NorFlash(0x3000, path), std::runtime_error);  // another part's image is kept
  EXPECT_EQ(std::filesystem::file_size(path), 0x2000u);
  std::filesystem::remove(path);
}
