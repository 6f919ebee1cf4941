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
#include "varstore/composition.h"

namespace {

using namespace flashrig;

// A booted flash store with the services' context over it.
class FlashSetVariableTest : public ::testing::Test {
 protected:
  FlashSetVariableTest() {
    machine.Load(kPrimaryArea, MakeArea(kAreaSize, kStoredInService, {{"Keep", "kept"}}));
    boot = std::make_unique<Boot>(machine);
    EXPECT_EQ(boot->Open(), EFI_SUCCESS);
    Serve(*boot);
  }

  // The services' context points at this boot's store set.
  void Serve(Boot& b) {
    context.Set = &b.set;
    context.Flags = &b.flags;
    context.Hooks = &VarstoreServiceHooks;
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

  // Updates Counter with 200-byte values until the next one no longer fits the free tail;
  // returns the value it holds then and counts the updates.
  std::string FillWithUpdates(int* updates = nullptr) {
    std::string value;
    int i = 0;
    for (; RecordFits(Main(), kNvarHeaderSize + 200, false); ++i) {
      value = std::string(200, static_cast<char>('a' + i % 26));
      EXPECT_EQ(Set("Counter", value), EFI_SUCCESS);
    }
    if (updates != nullptr) *updates = i;
    return value;
  }
  // The variables before and after the write of a 200-byte "Z" value that needs the reclaim.
  struct Outcomes {
    VariableMap Before;
    VariableMap After;
  };
  Outcomes ReclaimOutcomes(const std::string& old, const std::string& next) {
    return {{{U16("Keep"), "kept"}, {U16("Counter"), old}},
            {{U16("Keep"), "kept"}, {U16("Counter"), next}}};
  }

  FlashMachine machine;
  std::unique_ptr<Boot> boot;
  ServiceContext context{};
};

TEST_F(FlashSetVariableTest, StoreFullOfSupersededRecordsTakesTheWriteThroughAReclaim) {
  // Updates of one variable until the next one no longer fits the free tail.
  int updates = 0;
  FillWithUpdates(&updates);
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

// A flash operation that fails anywhere in the reclaim write: the write either lands whole or
// leaves every variable at its old value, with the memory image equal to what the flash holds.
TEST_F(FlashSetVariableTest, FailedFlashOperationDuringTheReclaimLeavesOldOrNewValues) {
  const std::string old = FillWithUpdates();
  const std::string next(200, 'Z');
  const auto [before, after] = ReclaimOutcomes(old, next);
  const host::FlashSnapshot full = machine.flash.Snapshot();
  boot.reset();
  int failures = 0;
  for (uint64_t n = 1; n < 2000; ++n) {
    machine.flash.Restore(full);
    machine.flash.ClearInjection();
    boot = std::make_unique<Boot>(machine);
    ASSERT_EQ(boot->Open(), EFI_SUCCESS) << n;
    Serve(*boot);
    machine.flash.FailOperation(n, host::kFlashWrites);
    EFI_STATUS status = Set("Counter", next);
    const bool fired = machine.flash.injection_fired();
    machine.flash.ClearInjection();
    EXPECT_TRUE(boot->ImageMatchesFlash()) << "operation " << n;
    EXPECT_EQ(ReadAll(Main()), status == EFI_SUCCESS ? after : before) << "operation " << n;
    EXPECT_EQ(boot->set.Scratch.InUseMask, 0) << n;
    if (!fired) {
      EXPECT_EQ(status, EFI_SUCCESS);
      break;
    }
    if (EFI_ERROR(status)) ++failures;
    // The store stays writable, and a restart finds what the running driver saw.
    ASSERT_EQ(Set("Counter", next), EFI_SUCCESS) << "operation " << n;
    boot.reset();
    Boot restarted(machine);
    ASSERT_EQ(restarted.Open(), EFI_SUCCESS) << n;
    EXPECT_EQ(ReadAll(restarted.main()), after) << "operation " << n;
  }
  EXPECT_GT(failures, 0);
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

// Power lost at any flash operation of the reclaim write, after only part of that operation
// took: the next start opens a store with the old values or the new ones, never a mixture.
TEST_F(FlashSetVariableTest, PowerCutDuringTheReclaimLeavesOldOrNewValuesAfterRestart) {
  const std::string old = FillWithUpdates();
  const std::string next(200, 'Z');
  const auto [before, after] = ReclaimOutcomes(old, next);
  const host::FlashSnapshot full = machine.flash.Snapshot();
  boot.reset();
  for (uint64_t keep : {uint64_t{0}, uint64_t{1}}) {
    for (uint64_t n = 1; n < 2000; ++n) {
      machine.flash.Restore(full);
      machine.flash.ClearInjection();
      machine.flash.RestorePower();
      {
        Boot running(machine);
        ASSERT_EQ(running.Open(), EFI_SUCCESS);
        Serve(running);
        machine.flash.CutPowerAtOperation(n, keep, host::kFlashWrites);
        Set("Counter", next);
      }
      const bool fired = machine.flash.injection_fired();
      machine.flash.ClearInjection();
      machine.flash.RestorePower();
      Boot restarted(machine);
      ASSERT_TRUE(!EFI_ERROR(restarted.Open())) << "cut at " << n;
      VariableMap seen = ReadAll(restarted.main());
      EXPECT_TRUE(seen == before || seen == after) << "cut at " << n << " keeping " << keep;
      if (!fired) {
        EXPECT_EQ(seen, after);
        break;
      }
    }
  }
  context.Set = nullptr;
}

TEST_F(FlashSetVariableTest, AnUpdateProgramsItsRecordAndTheLinkInTwoSteps) {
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
    // The link: three bytes with its pending bit, then its top byte again without it.
    EXPECT_EQ(machine.flash.counters().bytes_programmed, record + 3 + 1) << c.Size;
    EXPECT_EQ(machine.flash.counters().erases, 0u) << c.Size;
  }
  EXPECT_TRUE(machine.KeptTheFlashRules());
  EXPECT_TRUE(boot->ImageMatchesFlash());
}

}  // namespace
