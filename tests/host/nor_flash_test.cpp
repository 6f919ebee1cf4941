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
