// The flash store under NOR flash that loses power inside a byte and answers success for bits it
// could not program: every partial state of an update leaves the old or the new value, and a
// program that did not land is a failed write with the image kept equal to the flash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/store/flash_rig.h"

namespace flashrig {
namespace {

struct UpdateCase {
  const char* what;
  size_t area;                       // bytes per area
  std::vector<std::string> updates;  // values A holds before the cut update, oldest first
  size_t filler;                     // bytes of records between A and its update
};

// Every cut of every program of one update of A: whole prefixes, then each possible subset of
// the bits the byte in flight would clear (all 256 for the link, whose partial states matter
// most, a spread of them elsewhere).
TEST(FlashPowerCut, EveryPartialStateOfAnUpdateLeavesTheOldOrTheNewValue) {
  const UpdateCase cases[] = {
      {"a variable of one record", kAreaSize, {"old"}, 0},
      {"a variable with a chain", kAreaSize, {"first", "second", "old"}, 0},
      // The link's top byte is not zero: its partial states reach into the store.
      {"a link longer than 64 KiB", 0x20000, {"old"}, 0x10400},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.what);
    FlashMachine machine(2 * c.area);
    std::vector<uint8_t> start;
    {
      Boot boot(machine, kPrimaryArea + c.area, c.area);
      ASSERT_EQ(boot.Open(), EFI_WARN_WRITE_FAILURE);  // formatted
      for (const std::string& v : c.updates) ASSERT_EQ(Put(boot.main(), "A", v), EFI_SUCCESS);
      for (size_t n = 0, left = c.filler; left > 0; ++n) {
        size_t piece = left < 0x8000 ? left : 0x8000;
        ASSERT_EQ(Put(boot.main(), "F" + std::to_string(n), std::string(piece, 'f')), EFI_SUCCESS);
        left -= piece;
      }
    }
    const host::FlashSnapshot before = machine.flash.Snapshot();
    machine.flash.LogWrites(true);
    {
      Boot boot(machine, kPrimaryArea + c.area, c.area);
      ASSERT_EQ(boot.Open(), EFI_SUCCESS);
      ASSERT_EQ(Put(boot.main(), "A", "new"), EFI_SUCCESS);
    }
    const std::vector<host::FlashWriteOp> writes = machine.flash.write_log();
    machine.flash.LogWrites(false);
    ASSERT_GE(writes.size(), 4u);  // header, data, signature, the link

    size_t tried = 0;
    for (size_t op = 0; op < writes.size(); ++op) {
      const bool link = writes[op].length <= 3;
      for (uint64_t keep = 0; keep < writes[op].length; ++keep) {
        for (unsigned bits = 0; bits < 256; bits += link ? 1 : 51) {
          const std::string where = "write " + std::to_string(op) + ", " + std::to_string(keep) +
                                    " bytes, bits " + std::to_string(bits);
          machine.flash.Restore(before);
          machine.flash.CutPowerAtOperation(op + 1, host::CutPattern{keep, uint8_t(bits), 0});
          {
            Boot boot(machine, kPrimaryArea + c.area, c.area);
            ASSERT_EQ(boot.Open(), EFI_SUCCESS);
            EXPECT_NE(Put(boot.main(), "A", "new"), EFI_SUCCESS) << where;
          }
          machine.flash.RestorePower();
          machine.flash.ClearInjection();
          Boot boot(machine, kPrimaryArea + c.area, c.area);
          ASSERT_EQ(boot.Open(), EFI_SUCCESS) << where;
          VariableMap now = ReadAll(boot.main());
          ASSERT_EQ(now.count(u"A"), 1u) << where << ": A is gone";
          EXPECT_TRUE(now[u"A"] == "old" || now[u"A"] == "new") << where << ": A reads " << now[u"A"];
          EXPECT_EQ(now.size(), 1 + (c.filler + 0x7FFF) / 0x8000) << where;
          ++tried;
        }
      }
    }
    EXPECT_GT(tried, 256u * 4);
    EXPECT_TRUE(machine.KeptTheFlashRules());
  }
}

// Cells that read cleared although the image took them for erased (the part changed under the
// store, or holds stray bits): the part answers the program with success, the read-back does not
// match, and the write fails with the image equal to the flash and the tail unclean, so the
// next write of the store goes through a rewrite.
TEST(FlashProgramVerify, AProgramThatDidNotLandIsAFailedWrite) {
  struct Case {
    const char* what;
    size_t offset;  // from the write position
  };
  const Case cases[] = {
      {"in the header's Size", 4},
      {"in the name", 12},
      {"in the data", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlashMachine machine;
    Boot boot(machine);
    ASSERT_EQ(boot.Open(), EFI_WARN_WRITE_FAILURE);
    ASSERT_EQ(Put(boot.main(), "Old", "kept"), EFI_SUCCESS);
    const UINT64 at = boot.store.PrimaryArea +
                      static_cast<UINT64>(boot.main()->FreePtr - boot.image());
    const uint8_t stray = 0x00;
    machine.flash.Load(machine.Offset(at + c.offset), &stray, 1);

    EXPECT_EQ(Put(boot.main(), "Lang", "eng-value"), EFI_DEVICE_ERROR);
    EXPECT_TRUE(boot.ImageMatchesFlash());
    EXPECT_FALSE(IsStoreTailClean(boot.main()));
    EXPECT_EQ(boot.recorder.Count(0x80000002, 0x00051008), 1u);
    EXPECT_EQ(ReadAll(boot.main()), (VariableMap{{u"Old", "kept"}}));

    Boot again(machine);
    ASSERT_EQ(again.Open(), EFI_SUCCESS);
    EXPECT_EQ(ReadAll(again.main()), (VariableMap{{u"Old", "kept"}}));
  }
}

}  // namespace
}  // namespace flashrig
