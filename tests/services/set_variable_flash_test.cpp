// SetVariable over a flash-backed main store on the NOR simulator: the reclaim write with its
// rewrite into the spare area, what QueryVariableInfo reports afterwards, and how many bytes an
// update programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/flash_rig.h"
#include "services/query_variable_info.h"
#include "services/read_services.h"
#include "services/set_variable.h"

namespace {

using namespace flashrig;

// A booted flash store with the services' context over it.
class FlashSetVariableTest : public ::testing::Test {
 protected:
  FlashSetVariableTest() {
    machine.Load(kPrimaryArea, MakeArea(kAreaSize, kStoredInService, {{"Keep", "kept"}}));
    boot = std::make_unique<Boot>(machine);
    EXPECT_EQ(boot->Open(), EFI_SUCCESS);
    context.Set = &boot->set;
    context.Flags = &boot->flags;
  }

  EFI_STATUS Set(const std::string& name, const std::string& value,
                 UINT32 attributes = kNvBsRt) {
    std::u16string wide = U16(name);
    EFI_GUID guid = kVendor;
    std::string data = value;
    return SetVariableDispatch(&context, wide.data(), &guid, attributes, data.size(),
                               data.empty() ? nullptr : data.data());
  }
  UINT64 Remaining() {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    EXPECT_EQ(QueryVariableInfo(&context, kNvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
    return remaining;
  }
  VariableStore* Main() { return boot->main(); }

  FlashMachine machine;
  std::unique_ptr<Boot> boot;
  ServiceContext context{};
};

TEST_F(FlashSetVariableTest, StoreFullOfSupersededRecordsTakesTheWriteThroughAReclaim) {
  // Updates of one variable until the next one no longer fits the free tail.
  int updates = 0;
  std::string value;
  for (; RecordFits(Main(), kNvarHeaderSize + 200, false); ++updates) {
    value = std::string(200, static_cast<char>('a' + updates % 26));
    ASSERT_EQ(Set("Counter", value), EFI_SUCCESS);
  }
  ASSERT_GT(updates, 50);
  const UINT64 compactedRoom = Remaining();
  const UINT64 erasesBefore = machine.flash.counters().erases;
  const UINT8* usedBefore = Main()->FreePtr;

  const std::string last(200, 'Z');
  ASSERT_EQ(Set("Counter", last), EFI_SUCCESS);
  EXPECT_GT(machine.flash.counters().erases, erasesBefore) << "the spare area was erased";
  EXPECT_LT(Main()->FreePtr, usedBefore);
  EXPECT_EQ(boot->store.PrimaryArea, kSpareArea) << "the rewrite switched areas";
  EXPECT_TRUE(boot->ImageMatchesFlash());
  EXPECT_TRUE(machine.KeptTheFlashRules());
  EXPECT_EQ(ReadAll(Main()), (VariableMap{{U16("Keep"), "kept"}, {U16("Counter"), last}}));

  // The store is compacted now: what QueryVariableInfo reports is the room it really has, the
  // same as before the write (the value kept its size).
  EXPECT_EQ(Remaining(), SpaceLeftInStore(Main()).Remaining);
  EXPECT_EQ(Remaining(), compactedRoom);
  EXPECT_EQ(boot->set.Scratch.InUseMask, 0);

  // The next start opens the new area with the same variables.
  boot.reset();
  Boot again(machine);
  ASSERT_EQ(again.Open(), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(again.main()), (VariableMap{{U16("Keep"), "kept"}, {U16("Counter"), last}}));
}

TEST_F(FlashSetVariableTest, AnUpdateProgramsItsRecordAndTheThreeByteLink) {
  struct Case {
    size_t Size;
    UINT32 Attributes;
    size_t OldSize;  // carried into the record by an append
  };
  const Case cases[] = {
      {1, kNvBsRt, 0},   {16, kNvBsRt, 0},   {100, kNvBsRt, 0},
      {1000, kNvBsRt, 0}, {8, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 8},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "Var" + std::to_string(n++);
    ASSERT_EQ(Set(name, std::string(c.OldSize == 0 ? c.Size : c.OldSize, 'o')), EFI_SUCCESS);
    machine.flash.ResetCounters();
    ASSERT_EQ(Set(name, std::string(c.Size, 'n'), c.Attributes), EFI_SUCCESS);
    const uint64_t record = kNvarHeaderSize + c.OldSize + c.Size;
    EXPECT_EQ(machine.flash.counters().bytes_programmed, record + 3) << c.Size;
    EXPECT_EQ(machine.flash.counters().erases, 0u) << c.Size;
  }
  EXPECT_TRUE(machine.KeptTheFlashRules());
  EXPECT_TRUE(boot->ImageMatchesFlash());
}

}  // namespace
