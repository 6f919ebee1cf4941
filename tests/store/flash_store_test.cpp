// The flash-backed store over the NOR flash simulator: area choice, opening, the block-preserving
// erase, programming failures and the area check.
#include <gtest/gtest.h>

#include <functional>

#include "tests/store/flash_rig.h"

using namespace flashrig;

namespace {

// The type and value the store reports for a failed flash erase or program. The tests compare
// exact counts of this pair, so a second report of the same failure breaks them too.
constexpr UINT32 kFlashFailureType = 0x80000002;
constexpr UINT32 kFlashFailureValue = 0x00051008;

// Here a is the primary's State and b the spare's, in logical form, the complement of the byte on
// flash: 0x0F here is 0xF0 stored. Both useA and bUsable are expected results.
struct ChooseCase {
  UINT8 a, b;
  bool useA, bUsable;
  const char* why;
};

// The ranking held here is fresh (0x07), then in service (0x0F), then superseded (0x1F), with ties
// going to the primary. An area still being filled (0x03) loses even to a superseded one, which is
// at least complete. A false result selects the spare if bUsable is true; with bUsable false as
// well, there is no area to open.
TEST(ChooseArea, PicksByStateAsOpeningAndRewriteLeaveThem) {
  const ChooseCase cases[] = {
      {0x0F, 0x20, true, false, "in service, spare erased"},
      {0x0F, 0x03, true, false, "in service, spare still being filled"},
      {0x0F, 0x1F, true, true, "in service, spare superseded"},
      {0x1F, 0x0F, false, true, "superseded, spare in service"},
      {0x1F, 0x03, true, false, "switch cut after the old area gave way"},
      {0x03, 0x1F, false, true, "same, areas the other way round"},
      {0x0F, 0x07, false, true, "a fresh area beats one in service"},
      {0x07, 0x0F, true, true, "a fresh primary stays"},
      {0x0F, 0x0F, true, true, "both in service: the primary"},
      {0x07, 0x07, true, true, "both fresh: the primary"},
      {0x1F, 0x1F, true, true, "both superseded: the primary"},
      {0x20, 0x20, false, false, "nothing usable"},
      {0x03, 0x03, false, false, "nothing complete"},
      {0x2F, 0x0F, false, true, "header-invalid bit makes A unusable"},
      {0x8F, 0x4F, false, false, "high bits make both unusable"},
  };
  for (const auto& c : cases) {
    // Seeded with the opposite of the expected value, so a ChooseArea that leaves the output
    // unwritten fails the case.
    bool bUsable = !c.bUsable;
    EXPECT_EQ(ChooseArea(c.a, c.b, &bUsable), c.useA) << c.why;
    EXPECT_EQ(bUsable, c.bUsable) << c.why;
  }
}

class FlashStoreTest : public ::testing::Test {
 protected:
  // Each test gets its own flash. Every Boot a test creates over it acts as another start of the
  // machine, and has to end before the machine does because it keeps a reference to it.
  FlashMachine machine;
  // These go into the primary, while InstallAreas gives the spare a single Gamma, so the variables
  // read back tell which area was opened.
  std::vector<std::pair<std::string, std::string>> vars = {{"Alpha", "one"}, {"Beta", "two"}};

  // One erase or program between BeginAccess and EndAccess, the way the writers make them.
  static bool EraseOnce(Boot& boot, UINT8* at, UINTN length) {
    StoreOps* ops = &boot.store.Ops;
    EXPECT_TRUE(ops->BeginAccess(ops, boot.image(), boot.size()));
    // The range is given as a pointer into the image, not as a flash address. EndAccess follows
    // even when the call fails, so that the access is closed before the result is returned.
    const bool ok = ops->EraseRange(ops, at, length);
    ops->EndAccess(ops, boot.image(), boot.size());
    return ok;
  }
  static bool ProgramOnce(Boot& boot, UINT8* at, UINTN length, const void* source) {
    StoreOps* ops = &boot.store.Ops;
    EXPECT_TRUE(ops->BeginAccess(ops, boot.image(), boot.size()));
    const bool ok = ops->ProgramRange(ops, at, length, source);
    ops->EndAccess(ops, boot.image(), boot.size());
    return ok;
  }

  // Load writes the simulated flash directly, past the flash-access service, so a test can set up
  // states that programming alone could not reach.
  void InstallAreas(UINT8 primaryState, UINT8 spareState) {
    machine.Load(kPrimaryArea, MakeArea(kAreaSize, primaryState, vars));
    machine.Load(kSpareArea, MakeArea(kAreaSize, spareState, {{"Gamma", "three"}}));
  }
};

TEST_F(FlashStoreTest, OpensTheAreaInServiceAndMirrorsIt) {
  InstallAreas(kStoredInService, kStoredSuperseded);
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  EXPECT_EQ(boot.store.PrimaryArea, kPrimaryArea);
  // The records start behind the 72-byte volume header and the 24-byte file header, at offset 96.
  EXPECT_EQ(boot.main()->HeaderSize, kHeaderSize);
  EXPECT_EQ(ReadAll(boot.main()), MapOf(vars));
  EXPECT_TRUE(boot.ImageMatchesFlash());
}

TEST_F(FlashStoreTest, SwapsToTheSpareWhenThePrimaryWasSuperseded) {
  InstallAreas(kStoredSuperseded, kStoredInService);
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  // The store's PrimaryArea is whichever area is in service, not a fixed address. After the swap,
  // ImageMatchesFlash therefore compares the image with the upper area.
  EXPECT_EQ(boot.store.PrimaryArea, kSpareArea);
  EXPECT_EQ(boot.store.SpareArea, kPrimaryArea);
  EXPECT_EQ(ReadAll(boot.main()), MapOf({{"Gamma", "three"}}));
  EXPECT_TRUE(boot.ImageMatchesFlash());
}

TEST_F(FlashStoreTest, TakesAFreshSpareIntoServiceAndSupersedesTheOldArea) {
  InstallAreas(kStoredInService, kStoredFresh);
  {
    Boot boot(machine);
    // The stale-data status is a warning, not an error, so Open goes on to build the main store
    // and the boot is usable.
    ASSERT_EQ(boot.Open(), EFI_WARN_STALE_DATA);
    EXPECT_EQ(boot.store.PrimaryArea, kSpareArea);
    // Both state changes just clear bits and so need no erase: 0xF8 to 0xF0 takes the spare into
    // service, 0xF0 to 0xE0 supersedes the old area.
    EXPECT_EQ(machine.ByteAt(kSpareArea + kStateOffset), kStoredInService);
    EXPECT_EQ(boot.image()[kStateOffset], kStoredInService);
    EXPECT_EQ(machine.ByteAt(kPrimaryArea + kStateOffset), kStoredSuperseded);
    ASSERT_EQ(Put(boot.main(), "Delta", "four"), EFI_SUCCESS);
    EXPECT_TRUE(boot.ImageMatchesFlash());
  }
  // The next boot must come back to the area that now holds the variables, not to the old one
  // that still looked in service.
  Boot again(machine);
  ASSERT_EQ(again.Open(), EFI_SUCCESS);
  EXPECT_EQ(again.store.PrimaryArea, kSpareArea);
  EXPECT_EQ(ReadAll(again.main()), MapOf({{"Gamma", "three"}, {"Delta", "four"}}));
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

TEST_F(FlashStoreTest, PowerCutWhileTakingAFreshAreaIntoServiceTakesItOverAgain) {
  InstallAreas(kStoredInService, kStoredFresh);
  host::FlashSnapshot start = machine.flash.Snapshot();
  // Each pass cuts one flash operation later than the pass before. The loop ends with the first n
  // beyond the last operation of Open, so the uncut run is checked as well.
  for (uint64_t n = 1;; ++n) {
    machine.flash.Restore(start);
    bool fired;
    {
      Boot boot(machine);
      machine.flash.CutPowerAtOperation(n, 0);
      boot.Open();
      fired = machine.flash.injection_fired();
      machine.flash.RestorePower();
      machine.flash.ClearInjection();
    }
    Boot after(machine);
    EFI_STATUS opened = after.Open();
    ASSERT_TRUE(opened == EFI_SUCCESS || opened == EFI_WARN_STALE_DATA) << "cut at " << n;
    // This pins the order of the two state writes. With both areas in service ChooseArea takes the
    // primary, so a cut after raising the spare first would bring back the old variables.
    // Superseding the old area first goes through 0x1F/0x07 to 0x1F/0x0F, and the spare wins at
    // each step.
    EXPECT_EQ(after.store.PrimaryArea, kSpareArea) << "cut at " << n;
    EXPECT_EQ(ReadAll(after.main()), MapOf({{"Gamma", "three"}}));
    Boot third(machine);
    // The boot after the cut has to finish the takeover, so a third one finds nothing left to
    // change and gives plain success, not a warning.
    ASSERT_EQ(third.Open(), EFI_SUCCESS) << "cut at " << n;
    EXPECT_EQ(third.store.PrimaryArea, kSpareArea);
    if (!fired) break;
  }
}

TEST_F(FlashStoreTest, AFreshPrimaryIsTakenIntoService) {
  InstallAreas(kStoredFresh, kStoredErased);
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_WARN_STALE_DATA);
  EXPECT_EQ(boot.store.PrimaryArea, kPrimaryArea);
  EXPECT_EQ(machine.ByteAt(kPrimaryArea + kStateOffset), kStoredInService);
  // With the no-format flag nothing is programmed.
  machine.SetStateByte(kPrimaryArea, kStoredFresh);
  Boot readOnly(machine);
  // The fresh area is opened as it stands, and since its state is not moved on, the result is
  // success and not the stale-data warning.
  EXPECT_EQ(readOnly.Open(true), EFI_SUCCESS);
  EXPECT_EQ(machine.ByteAt(kPrimaryArea + kStateOffset), kStoredFresh);
}

TEST_F(FlashStoreTest, FormatsWhenNoAreaIsUsableUnlessAskedNotTo) {
  machine.Load(kPrimaryArea, MakeArea(kAreaSize, kStoredFilling, vars));
  {
    Boot boot(machine);
    // This is an error status, so Open returns before it sets up a main store, and main() must not
    // be used on this boot.
    EXPECT_EQ(boot.Open(true), EFI_VOLUME_CORRUPTED);
  }
  Boot boot(machine);
  // The write-failure warning is how opening says that it formatted the area. It does not count as
  // an error, so the empty store can be written at once.
  ASSERT_EQ(boot.Open(), EFI_WARN_WRITE_FAILURE);
  EXPECT_TRUE(ReadAll(boot.main()).empty());
  EXPECT_EQ(ReadLe64(boot.image() + kFvLengthOffset), kAreaSize);
  EXPECT_EQ(boot.recorder.Count(0x00000001, 0x03108001), 1u);
  EXPECT_TRUE(boot.ImageMatchesFlash());
  ASSERT_EQ(Put(boot.main(), "Alpha", "new"), EFI_SUCCESS);

  Boot again(machine);
  ASSERT_EQ(again.Open(), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(again.main()), MapOf({{"Alpha", "new"}}));
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

TEST_F(FlashStoreTest, FormatsBlankFlashWithAndWithoutSpare) {
  // A spare address of 0 means the store has a single area.
  for (UINT64 spare : {kSpareArea, UINT64{0}}) {
    machine.flash.EraseAll();
    {
      Boot boot(machine, spare);
      ASSERT_EQ(boot.Open(), EFI_WARN_WRITE_FAILURE);
      EXPECT_EQ(boot.main()->HeaderSize, kHeaderSize);
      ASSERT_EQ(Put(boot.main(), "Alpha", "kept"), EFI_SUCCESS);
    }
    Boot again(machine, spare);
    ASSERT_EQ(again.Open(), EFI_SUCCESS) << "spare " << spare;
    EXPECT_EQ(ReadAll(again.main()), MapOf({{"Alpha", "kept"}}));
  }
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

// A format cut at any of its flash operations: the next boot opens an empty store (formatting
// again where it has to) and then keeps what is written into it.
TEST_F(FlashStoreTest, PowerCutDuringAFormatStillBootsIntoAWorkingStore) {
  // With headers false the flash stays blank and the two state bytes are not used.
  struct Start {
    UINT8 primary, spare;
    bool headers;
  } starts[] = {{kStoredErased, kStoredErased, false},
                {kStoredFilling, kStoredErased, true},  // an area never completed
                {0x3F, kStoredFilling, true}};          // state bits no writer sets
  for (const auto& start : starts) {
    for (UINT64 spare : {kSpareArea, UINT64{0}}) {
      // The number of bytes that still take effect in the operation being cut. Where that
      // operation programs a volume header from its start, 40 bytes end just behind the length
      // field (0x20 to 0x27) and before the signature.
      for (uint64_t keep : {uint64_t{0}, uint64_t{40}}) {
        for (uint64_t n = 1;; ++n) {
          machine.flash.EraseAll();
          if (start.headers) InstallAreas(start.primary, start.spare);
          bool fired;
          {
            Boot boot(machine, spare);
            machine.flash.CutPowerAtOperation(n, keep);
            boot.Open();
            fired = machine.flash.injection_fired();
            machine.flash.RestorePower();
            machine.flash.ClearInjection();
          }
          {
            Boot after(machine, spare);
            EFI_STATUS opened = after.Open();
            // Either the cut format had got far enough to be opened, or this boot formats again.
            // Both are accepted, but the store must be empty and must take a write.
            ASSERT_TRUE(opened == EFI_SUCCESS || opened == EFI_WARN_WRITE_FAILURE)
                << "cut at " << n << " spare " << spare;
            EXPECT_TRUE(ReadAll(after.main()).empty());
            ASSERT_EQ(Put(after.main(), "Alpha", "kept"), EFI_SUCCESS);
          }
          Boot third(machine, spare);
          // Formatting is no longer accepted here: it would lose the value that the previous boot
          // stored successfully.
          ASSERT_EQ(third.Open(), EFI_SUCCESS) << "cut at " << n << " spare " << spare;
          EXPECT_EQ(ReadAll(third.main()), MapOf({{"Alpha", "kept"}}));
          ASSERT_TRUE(machine.KeptTheFlashRules()) << "cut at " << n;
          if (!fired) break;
        }
      }
    }
  }
}

TEST_F(FlashStoreTest, AFormattedSingleAreaOpensAgain) {
  // A header whose State byte never got programmed (an earlier format cut short): the area
  // refilled in place must come back in service, or every later check would format it again.
  machine.Load(kPrimaryArea, MakeArea(kAreaSize, kStoredErased, vars));
  {
    Boot boot(machine, 0);
    ASSERT_EQ(boot.Open(), EFI_WARN_WRITE_FAILURE);
    ASSERT_EQ(Put(boot.main(), "Alpha", "kept"), EFI_SUCCESS);
    // The check reads the state on flash again, so it fails if the format left the State byte
    // erased there.
    EXPECT_EQ(boot.store.Ops.CheckAreaState(&boot.store.Ops, boot.image()), EFI_SUCCESS);
  }
  Boot again(machine, 0);
  ASSERT_EQ(again.Open(), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(again.main()), MapOf({{"Alpha", "kept"}}));
}

TEST_F(FlashStoreTest, RefusesSmallSizesOverlappingAreasAndAWrongVolumeLength) {
  InstallAreas(kStoredInService, kStoredSuperseded);
  {
    Boot boot(machine, kSpareArea, 0x1FF);
    // The volumes on flash say 0x4000, which would give an invalid-parameter status. Getting
    // out-of-resources instead shows that the size is judged before the volume length.
    EXPECT_EQ(boot.Open(), EFI_OUT_OF_RESOURCES);
  }
  {
    Boot boot(machine, 0, 0xFF);
    EXPECT_EQ(boot.Open(), EFI_OUT_OF_RESOURCES);
  }
  {
    // A spare that overlaps the area in service would be erased under it by the next rewrite.
    Boot boot(machine, kPrimaryArea + 0x1000);
    EXPECT_EQ(boot.Open(), EFI_INVALID_PARAMETER);
    // A spare at the primary's own address is the full overlap, refused like the partial one
    // above.
    Boot same(machine, kPrimaryArea);
    EXPECT_EQ(same.Open(), EFI_INVALID_PARAMETER);
  }
  {
    // A store of 0x1000 bytes over areas whose volumes say 0x4000.
    Boot boot(machine, 0, 0x1000);
    EXPECT_EQ(boot.Open(), EFI_INVALID_PARAMETER);
  }
}

// The 16-bit words of a volume header, summed as firmware-volume tools check them.
UINT16 HeaderWordSum(const UINT8* header) {
  // The sum wraps at 16 bits and includes the checksum word itself, so a correctly sealed header
  // gives 0.
  UINT16 sum = 0;
  for (UINTN i = 0; i < kFvHeaderLength; i += 2) sum = static_cast<UINT16>(sum + ReadLe16(header + i));
  return sum;
}

void SetLengthSealed(std::vector<uint8_t>& area, UINT64 length) {
  WriteLe64(area.data() + kFvLengthOffset, length);
  // The checksum word is cleared first so that its old value does not enter the new sum.
  WriteLe16(area.data() + 0x32, 0);
  // The word becomes the two's complement of the sum: a sum of 0x1234 gives 0xEDCC, and a sum of 0
  // gives 0x10000, which the cast cuts to 0.
  WriteLe16(area.data() + 0x32, static_cast<UINT16>(0x10000 - HeaderWordSum(area.data())));
}

// A cut erase sets bits of the header it was erasing: the length may change while the signature
// and the state still stand. Such an area is not chosen (without a spare the store is formatted);
// a whole volume of another length, its checksum valid, is refused and left as it is.
TEST_F(FlashStoreTest, AHeaderTornByACutEraseIsNotChosenAVolumeOfAnotherLengthIsKept) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    UINT64 spare;
    EFI_STATUS expected;
  } cases[] = {
      {"erase cut 0x21 bytes in, no spare",
       [](auto& a) {
         std::fill(a.begin(), a.begin() + 0x21, 0xFF);
         // Erasing can only set bits, hence the OR. The length 0x4000 is stored as 00 40 00 and so
         // on, so with byte 0x20 at 0xFF and byte 0x21 at 0x4F it now reads 0x4FFF. In the next
         // two cases byte 0x22 becomes 0xF0 and the length reads 0xF04000.
         a[0x21] |= 0x0F;
       },
       0, EFI_WARN_WRITE_FAILURE},
      {"one length byte half erased, no spare", [](auto& a) { a[0x22] |= 0xF0; }, 0,
       EFI_WARN_WRITE_FAILURE},
      {"one length byte half erased, spare in service", [](auto& a) { a[0x22] |= 0xF0; },
       kSpareArea, EFI_SUCCESS},
      {"a volume of 0x5000 with a valid checksum", [](auto& a) { SetLengthSealed(a, 0x5000); }, 0,
       EFI_INVALID_PARAMETER},
      {"a volume of 0x8000 without one",
       [](auto& a) { WriteLe64(a.data() + kFvLengthOffset, 0x8000); }, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine.flash.EraseAll();
    std::vector<uint8_t> primary = MakeArea(kAreaSize, kStoredInService, vars);
    c.damage(primary);
    machine.Load(kPrimaryArea, primary);
    // The spare's content is on flash in every case, even when the store is not told of a spare.
    // Such a store must come up empty and not show Gamma.
    machine.Load(kSpareArea, MakeArea(kAreaSize, kStoredInService, {{"Gamma", "three"}}));
    const std::vector<uint8_t> before = machine.Bytes(kPrimaryArea, 2 * kAreaSize);
    {
      Boot boot(machine, c.spare);
      ASSERT_EQ(boot.Open(), c.expected);
      // The length 0x8000 lacks the bit 0x4000, which a cut erase could not have cleared, so that
      // volume is foreign even without a valid checksum. The length 0x5000 could come from a cut
      // erase, and there the valid checksum decides. A refusal must leave both areas byte for byte
      // as they were.
      if (c.expected == EFI_INVALID_PARAMETER) {
        EXPECT_EQ(machine.Bytes(kPrimaryArea, 2 * kAreaSize), before);
        continue;
      }
      EXPECT_EQ(ReadAll(boot.main()),
                c.spare != 0 ? MapOf({{"Gamma", "three"}}) : VariableMap{});
      ASSERT_EQ(Put(boot.main(), "Alpha", "after"), EFI_SUCCESS);
    }
    Boot again(machine, c.spare);
    ASSERT_EQ(again.Open(), EFI_SUCCESS);
    EXPECT_EQ(ReadLe64(again.image() + kFvLengthOffset), kAreaSize);
    EXPECT_EQ(ReadAll(again.main())[u"Alpha"], "after");
    // Checked just for the single area, which the store rebuilt itself. With a spare, the open
    // area is the one from MakeArea, which does not fill in the checksum word.
    if (c.spare == 0) EXPECT_EQ(HeaderWordSum(again.image()), 0) << "the rebuilt header is sealed";
  }
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

TEST_F(FlashStoreTest, ReadsAStateThatLiesBeyondTheProbe) {
  // An extended header pushes the file header past the first 0x100 bytes.
  std::vector<uint8_t> area = MakeArea(kAreaSize, kStoredInService, {});
  std::vector<uint8_t> moved(kAreaSize, 0xFF);
  std::copy(area.begin(), area.begin() + 72, moved.begin());
  WriteLe16(moved.data() + kFvExtHeaderOffsetOffset, 200);
  // The extended header ends at 200 + 100 = 300, and rounding up to 8 bytes puts the file header
  // at 304. Its State byte is then at 304 + 23 = 327 (0x147), past the first 0x100 bytes.
  WriteLe32(moved.data() + 200 + 0x10, 100);  // L = 304
  std::copy(area.begin() + 72, area.begin() + 96, moved.begin() + 304);
  machine.Load(kPrimaryArea, moved);
  machine.Load(kSpareArea, MakeArea(kAreaSize, kStoredSuperseded, {{"Old", "x"}}));
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  EXPECT_EQ(boot.store.PrimaryArea, kPrimaryArea);
  EXPECT_EQ(boot.main()->HeaderSize, 304u + 24u);
}

TEST_F(FlashStoreTest, EraseInsideABlockKeepsTheRestOfTheBlock) {
  InstallAreas(kStoredInService, kStoredSuperseded);
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  // Give the second block of the area recognisable content, then erase 10 bytes in its middle.
  std::vector<uint8_t> pattern(0x1000);
  // The factor 7 is odd, so the values repeat only after 256 bytes, and a block restored at a
  // small shift would show up.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  machine.Load(kPrimaryArea + 0x1000, pattern);
  // The image gets the same bytes as the flash, because the store expects the two to be equal
  // before it changes anything.
  std::copy(pattern.begin(), pattern.end(), boot.image() + 0x1000);

  UINT8* range = boot.image() + 0x1000 + 0x800;
  machine.flash.ResetCounters();
  ASSERT_TRUE(EraseOnce(boot, range, 10));
  std::vector<uint8_t> block = machine.Bytes(kPrimaryArea + 0x1000, 0x1000);
  for (size_t i = 0; i < block.size(); ++i) {
    uint8_t expected = (i >= 0x800 && i < 0x80A) ? 0xFF : pattern[i];
    ASSERT_EQ(block[i], expected) << "offset " << i;
  }
  EXPECT_EQ(machine.flash.counters().erases, 1u);
  // The block is erased once, then all of it except the erased range is programmed back: 4096 - 10
  // = 4086 bytes.
  EXPECT_EQ(machine.flash.counters().bytes_programmed, 4086u);
  EXPECT_TRUE(boot.ImageMatchesFlash());
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

TEST_F(FlashStoreTest, EraseOfAnErasedRangeMakesNoFlashCall) {
  InstallAreas(kStoredInService, kStoredSuperseded);
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  machine.flash.ResetCounters();
  UINT8* tail = boot.image() + 0x2000;
  // These calls are made without BeginAccess, since none of them may reach the flash. The tail at
  // 0x2000 lies far behind the few records and is still 0xFF; the last call covers live header
  // bytes but has length 0.
  EXPECT_TRUE(boot.store.Ops.EraseRange(&boot.store.Ops, tail, 0x1000));      // aligned
  EXPECT_TRUE(boot.store.Ops.EraseRange(&boot.store.Ops, tail + 3, 0x101));   // unaligned
  EXPECT_TRUE(boot.store.Ops.EraseRange(&boot.store.Ops, boot.image(), 0));
  EXPECT_EQ(machine.flash.operations(), 0u);
}

TEST_F(FlashStoreTest, FailedEraseRestoresTheImageFromFlashAndIsReportedAtRuntime) {
  InstallAreas(kStoredInService, kStoredSuperseded);
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  boot.flags.AtRuntime = TRUE;
  machine.flash.FailOperation(1, host::kFlashErase);
  // The range has to hold a live record: over bytes that are already erased there would be no
  // flash call for the injected failure to hit.
  UINT8* first = boot.image() + kHeaderSize;
  EXPECT_FALSE(EraseOnce(boot, first, 16));
  EXPECT_TRUE(boot.ImageMatchesFlash());
  EXPECT_EQ(boot.recorder.Count(kFlashFailureType, kFlashFailureValue), 1u);
}

TEST_F(FlashStoreTest, FailedProgramLeavesTheImageEqualToTheFlash) {
  InstallAreas(kStoredInService, kStoredSuperseded);
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  UINT8* at = boot.main()->FreePtr;
  const char data[] = "0123456789abcdef";
  // Without this the power would stay off after the cut, and the store could not read the flash to
  // bring the image back in line with it.
  machine.reviveAfterFailedProgram = true;
  for (uint64_t keep : {uint64_t{0}, uint64_t{5}}) {
    machine.flash.CutPowerAtOperation(1, keep, host::kFlashProgram);
    EXPECT_FALSE(ProgramOnce(boot, at, 16, data));
    EXPECT_TRUE(boot.ImageMatchesFlash()) << "prefix " << keep;
    // With 5 bytes kept, "01234" reached the flash and the image must show it; with 0 kept, the
    // byte is still erased.
    EXPECT_EQ(at[0], keep > 0 ? '0' : 0xFF);
    // The next attempt moves on to untouched bytes, since programming over the partly written ones
    // could ask for a bit to go from 0 to 1.
    at += 16;
  }
  EXPECT_EQ(boot.image()[kHeaderSize + 0x100], 0xFF);
  EXPECT_EQ(boot.recorder.Count(kFlashFailureType, kFlashFailureValue), 2u);

  // At runtime the same failure is not reported.
  boot.flags.AtRuntime = TRUE;
  machine.flash.FailOperation(1, host::kFlashProgram);
  EXPECT_FALSE(ProgramOnce(boot, at, 16, data));
  EXPECT_TRUE(machine.KeptTheFlashRules());
  // The count stays at the two failures from the loop. A failed erase, in contrast, is reported at
  // runtime too.
  EXPECT_EQ(boot.recorder.Count(kFlashFailureType, kFlashFailureValue), 2u);
}

TEST_F(FlashStoreTest, FailedWriteEnableStopsTheWriterBeforeAnyProgram) {
  InstallAreas(kStoredInService, kStoredSuperseded);
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  machine.service.set_fail_enable_writes(true);
  machine.flash.ResetCounters();
  EXPECT_EQ(Put(boot.main(), "Alpha", "changed"), EFI_DEVICE_ERROR);
  machine.service.set_fail_enable_writes(false);
  // The writer has to stop when BeginAccess fails. Going on would program with writes disabled,
  // and the old values checked below would be at risk.
  EXPECT_EQ(machine.flash.counters().programs, 0u);
  EXPECT_EQ(boot.recorder.Count(kFlashFailureType, kFlashFailureValue), 1u);
  EXPECT_EQ(ReadAll(boot.main()), MapOf(vars));
}

TEST_F(FlashStoreTest, AreaCheckNoticesChangesBehindTheDriversBack) {
  InstallAreas(kStoredInService, kStoredSuperseded);
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  StoreOps* ops = &boot.store.Ops;
  EXPECT_EQ(ops->CheckAreaState(ops, boot.image()), EFI_SUCCESS);

  // SetStateByte can raise bits as well as clear them, which lets one test walk through states in
  // any order. A fresh primary still has to be taken into service, so the check reports a changed
  // medium.
  machine.SetStateByte(kPrimaryArea, kStoredFresh);
  EXPECT_EQ(ops->CheckAreaState(ops, boot.image()), EFI_MEDIA_CHANGED);
  machine.SetStateByte(kPrimaryArea, kStoredSuperseded);
  // ChooseArea would still pick the primary from two superseded areas, but the check also wants
  // the area it picks to be in service.
  EXPECT_EQ(ops->CheckAreaState(ops, boot.image()), EFI_VOLUME_CORRUPTED);
  machine.SetStateByte(kPrimaryArea, kStoredInService);
  machine.SetStateByte(kSpareArea, kStoredFresh);
  // A fresh spare outranks the primary in service, so the open image no longer stands for the area
  // the next boot would choose.
  EXPECT_EQ(ops->CheckAreaState(ops, boot.image()), EFI_MEDIA_CHANGED);
  machine.SetStateByte(kSpareArea, kStoredInService);  // both in service: the primary still wins
  EXPECT_EQ(ops->CheckAreaState(ops, boot.image()), EFI_SUCCESS);

  boot.image()[kStateOffset] = kStoredFilling;  // the image itself is not complete
  EXPECT_EQ(ops->CheckAreaState(ops, boot.image()), EFI_INVALID_PARAMETER);
}

TEST_F(FlashStoreTest, AreaCheckWithoutSpare) {
  machine.Load(kPrimaryArea, MakeArea(kAreaSize, kStoredInService, vars));
  Boot boot(machine, 0);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  StoreOps* ops = &boot.store.Ops;
  EXPECT_EQ(ops->CheckAreaState(ops, boot.image()), EFI_SUCCESS);
  machine.SetStateByte(kPrimaryArea, kStoredSuperseded);
  // There is no second area to turn to, so a superseded single area counts as corrupted, while a
  // fresh one below counts as changed.
  EXPECT_EQ(ops->CheckAreaState(ops, boot.image()), EFI_VOLUME_CORRUPTED);
  machine.SetStateByte(kPrimaryArea, kStoredFresh);
  EXPECT_EQ(ops->CheckAreaState(ops, boot.image()), EFI_MEDIA_CHANGED);
}

}  // namespace

namespace {

// The shift of 4 GiB changes just the upper half of an address, so a conversion that kept only 32
// bits would be caught: 0xFFC00000 becomes 0x1FFC00000.
constexpr UINT64 kVirtualShift = 0x100000000ULL;
EFI_STATUS EFIAPI ShiftPointer(UINTN disposition, VOID** address) {
  EXPECT_EQ(disposition, 0u);
  *address = reinterpret_cast<VOID*>(reinterpret_cast<UINT64>(*address) + kVirtualShift);
  return EFI_SUCCESS;
}

TEST(FlashStorePointers, ConvertsAreasTableAndSlotsForTheNewImage) {
  FlashMachine machine;
  EFI_RUNTIME_SERVICES runtime{};
  runtime.ConvertPointer = ShiftPointer;
  PlatformContext platform{};
  platform.SmmRuntimeServices = &runtime;
  // Scratch, service flags and status codes stay null because no area is opened; the conversion
  // gets its runtime services through the platform context.
  FlashStoreEnvironment environment = {nullptr, nullptr, nullptr, &platform, nullptr};
  FlashStore store;
  InitFlashStore(&store, &machine.functions, kPrimaryArea, kSpareArea, &environment);
  // Conversion rewrites the store in place, so the old values are kept for comparison. Afterwards
  // the slots hold shifted addresses and must not be called in this test.
  FlashStore before = store;
  UINT8* newImage = reinterpret_cast<UINT8*>(0x7000000);
  ASSERT_EQ(store.Ops.ConvertPointers(&store.Ops, newImage), EFI_SUCCESS);
  EXPECT_EQ(store.PrimaryArea, kPrimaryArea + kVirtualShift);
  EXPECT_EQ(store.SpareArea, kSpareArea + kVirtualShift);
  // Delta is the flash area minus the image, both at their new addresses: 0x1FFC00000 - 0x7000000
  // = 0x1F8C00000. The image address passed in is already the new one and is not shifted again.
  EXPECT_EQ(store.Delta, kPrimaryArea + kVirtualShift - 0x7000000);
  EXPECT_EQ(reinterpret_cast<UINT64>(store.FlashFunctions),
            reinterpret_cast<UINT64>(before.FlashFunctions) + kVirtualShift);
  EXPECT_EQ(reinterpret_cast<UINT64>(store.Ops.OpenAreas),
            reinterpret_cast<UINT64>(before.Ops.OpenAreas) + kVirtualShift);
  EXPECT_EQ(reinterpret_cast<UINT64>(store.Ops.BeginAccess),
            reinterpret_cast<UINT64>(before.Ops.BeginAccess) + kVirtualShift);
}

}  // namespace
