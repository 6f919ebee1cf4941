// Rewriting and re-synchronising stores on the NOR flash simulator, with power cut after every
// flash operation of a rewrite.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "common/guid.h"
#include "common/guids.h"
#include "platform/pi_smm.h"
#include "tests/store/flash_rig.h"

using namespace flashrig;


namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Rewrites variable stores on simulated NOR flash and checks what the next start finds. A
// FlashMachine keeps the flash contents, a Boot opens the store on them, and a second Boot on the
// same machine plays the restart. Install lays down these variables, ReclaimWrite performs the
// rewrite and NewVariables computes the content it must produce, so a test can compare ReadAll
// with the old or the new map. Further tests cover resynchronising with flash, stores in plain
// memory, the volume header and the timing report.
const Vars kInitial = {{"Alpha", "one"}, {"Beta", "two"}, {"Gamma", "three"}, {"Omega", "end"}};

// The reclaim write of SetVariable in miniature: a compacted copy of the main store, the new value
// of Beta and a new variable written into it, then the rewrite.
EFI_STATUS ReclaimWrite(Boot& boot, const RewriteTiming* timing = nullptr) {
  VariableStore copy;
  // The buffer of the copy comes from the scratch space of the store set. It is released below
  // whether or not RewriteStore succeeds, since tests go on using the same Boot after a failure.
  EFI_STATUS status = CompactStoreCopy(&boot.set, boot.main(), nullptr, nullptr, nullptr, &copy);
  if (EFI_ERROR(status)) return status;
  // These changes go to the copy in memory. The main store keeps its old content until
  // RewriteStore starts.
  EXPECT_EQ(Delete(&copy, "Beta"), EFI_SUCCESS);
  EXPECT_EQ(Put(&copy, "Beta", "two, rewritten"), EFI_SUCCESS);
  EXPECT_EQ(Put(&copy, "Fresh", "new variable"), EFI_SUCCESS);
  status = RewriteStore(&boot.set, boot.main(), &copy, boot.main()->Ops, timing);
  ScratchRelease(&boot.set.Scratch, copy.Base);
  return status;
}

// Mirrors the changes ReclaimWrite makes, so the two must be edited together. The map is taken by
// value and the caller's old content stays available for comparison.
VariableMap NewVariables(VariableMap old) {
  old[U16("Beta")] = "two, rewritten";
  old[U16("Fresh")] = "new variable";
  return old;
}

// An empty part counts as a subset, which matters for a store that was erased but not yet
// refilled.
bool IsSubsetOf(const VariableMap& part, const VariableMap& whole) {
  for (const auto& [name, value] : part) {
    auto it = whole.find(name);
    if (it == whole.end() || it->second != value) return false;
  }
  return true;
}

class ReclaimTest : public ::testing::Test {
 protected:
  FlashMachine machine;

  // Area in service with superseded updates of Alpha, spare superseded by an earlier rewrite.
  VariableMap Install(bool withSpare = true) {
    machine.flash.EraseAll();
    machine.Load(kPrimaryArea, MakeArea(kAreaSize, kStoredInService, kInitial));
    if (withSpare) machine.Load(kSpareArea, MakeArea(kAreaSize, kStoredSuperseded, {{"Old", "x"}}));
    // A spare address of 0 means that there is no spare area, and a rewrite then has to work in
    // place.
    Boot boot(machine, withSpare ? kSpareArea : 0);
    EXPECT_EQ(boot.Open(), EFI_SUCCESS);
    // Afterwards v19 is the live value, while "one" and v0 to v18 are 20 dead records for a
    // rewrite to drop.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Put(boot.main(), "Alpha", "v" + std::to_string(i)), EFI_SUCCESS);
    return ReadAll(boot.main());
  }
};

TEST_F(ReclaimTest, RewriteIntoTheSpareSwitchesAreasAndKeepsOnlyCurrentValues) {
  VariableMap old = Install();
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  // Fill the store with superseded values of one variable until nothing fits.
  std::string big(200, 'x');
  int written = 0;
  while (Put(boot.main(), "Alpha", big + std::to_string(written)) == EFI_SUCCESS) ++written;
  ASSERT_GT(written, 10);
  old = ReadAll(boot.main());
  UINT8* fullFreePtr = boot.main()->FreePtr;
  boot.set.EnumIndex = 1;  // as in the middle of an enumeration

  ASSERT_EQ(ReclaimWrite(boot), EFI_SUCCESS);
  EXPECT_EQ(boot.set.EnumIndex, 0u) << "enumeration restarts from the first store";
  EXPECT_EQ(ReadAll(boot.main()), NewVariables(old));
  // One of the big values stays live, so at least written - 1 payloads of 200 bytes must be gone:
  // more than 2000 bytes for written = 11. The dropped record headers and names outweigh the
  // longer Beta and the added Fresh.
  EXPECT_LT(boot.main()->FreePtr, fullFreePtr - 200 * (written - 1));
  EXPECT_EQ(boot.store.PrimaryArea, kSpareArea);
  // The two areas have swapped roles. The state bytes on flash have to say so, because the next
  // Boot starts without knowing which area was in use.
  EXPECT_EQ(machine.ByteAt(kSpareArea + kStateOffset), kStoredInService);
  EXPECT_EQ(machine.ByteAt(kPrimaryArea + kStateOffset), kStoredSuperseded);
  // Records are read from the memory image, so the switch has to leave it equal to the area now in
  // service.
  EXPECT_TRUE(boot.ImageMatchesFlash());
  EXPECT_EQ(boot.recorder.Count(0x00000001, 0x03108001), 1u);
  EXPECT_EQ(boot.store.Ops.CheckAreaState(&boot.store.Ops, boot.image()), EFI_SUCCESS);
  // The freed room takes the write that did not fit.
  EXPECT_EQ(Put(boot.main(), "Alpha", big), EFI_SUCCESS);

  Boot again(machine);
  ASSERT_EQ(again.Open(), EFI_SUCCESS);
  EXPECT_EQ(again.store.PrimaryArea, kSpareArea);
  VariableMap expected = NewVariables(old);
  expected[U16("Alpha")] = big;
  EXPECT_EQ(ReadAll(again.main()), expected);

  // And back again into the first area.
  ASSERT_EQ(ReclaimWrite(again), EFI_SUCCESS);
  EXPECT_EQ(again.store.PrimaryArea, kPrimaryArea);
  EXPECT_EQ(machine.ByteAt(kSpareArea + kStateOffset), kStoredSuperseded);
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

// Power is cut at every flash write operation of the rewrite in turn, with several amounts of
// the cut operation taking effect. Whatever the cut leaves, the next boot opens one complete
// store, the old or the new, and can rewrite it again.
TEST_F(ReclaimTest, DefaultsStoresFollowTheirMovedDataAfterARewrite) {
  Install();
  // A StdDefaults image: one default in a bare record area, its GUID table at the top.
  std::vector<uint8_t> defaults(128, 0xFF);
  ASSERT_TRUE(FillRecordArea(&defaults, 0, {{u"Lang", kVendor, kNvBsRt, {'e', 'n'}}}));
  {
    Boot boot(machine);
    ASSERT_EQ(boot.Open(), EFI_SUCCESS);
    ASSERT_EQ(WriteNewRecord(boot.main(), {.Name = kStdDefaultsName,
                                           .Guid = &DefaultsGuid,
                                           .Attributes = kNvBsRt,
                                           .Data = defaults.data(),
                                           .DataSize = defaults.size()}),
              EFI_SUCCESS);
  }
  Boot boot(machine);
  ASSERT_EQ(boot.Open(false, true), EFI_SUCCESS);
  ASSERT_NE(boot.set.StdDefaultsStore, nullptr);
  auto lang = [&boot]() {
    VariableLocation primary{};
    if (!FindVariable(&boot.set, u"Lang", &kVendor, &primary, nullptr)) return std::string();
    UINT8* data = nullptr;
    UINTN size = 0;
    if (primary.Store != boot.set.StdDefaultsStore ||
        !GetVariableData(primary.Record, primary.NameSize, primary.Store, &data, &size)) {
      return std::string();
    }
    return std::string(reinterpret_cast<char*>(data), size);
  };
  EXPECT_EQ(lang(), "en");
  UINT8* before = boot.set.StdDefaultsStore->Base;
  ASSERT_EQ(ReclaimWrite(boot), EFI_SUCCESS);
  EXPECT_NE(boot.set.StdDefaultsStore->Base, before);
  EXPECT_EQ(lang(), "en");
}

TEST_F(ReclaimTest, PowerCutAtEveryStepOfASpareRewriteLeavesOldOrNew) {
  VariableMap old = Install();
  VariableMap updated = NewVariables(old);
  host::FlashSnapshot start = machine.flash.Snapshot();
  int sawOld = 0, sawNew = 0;
  for (uint64_t keep : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{11}}) {
    // The loop needs no known operation count: n grows until the cut no longer fires, and that
    // last round is a complete rewrite.
    for (uint64_t n = 1;; ++n) {
      // Each round starts from the same flash contents, so the effects of earlier cuts do not add
      // up.
      machine.flash.Restore(start);
      machine.flash.ClearProgramFaults();
      bool fired;
      {
        Boot boot(machine);
        ASSERT_EQ(boot.Open(), EFI_SUCCESS);
        // Armed after Open, so that the cut falls into the rewrite and not into the opening.
        machine.flash.CutPowerAtOperation(n, keep);
        EFI_STATUS status = ReclaimWrite(boot);
        fired = machine.flash.injection_fired();
        if (!fired) EXPECT_EQ(status, EFI_SUCCESS);
        // Power returns and the injection is cleared before the next Boot, which then works on a
        // normal flash holding whatever the cut left behind.
        machine.flash.RestorePower();
        machine.flash.ClearInjection();
      }
      Boot after(machine);
      EFI_STATUS opened = after.Open();
      ASSERT_EQ(opened, EFI_SUCCESS) << "cut at " << n << " keeping " << keep;
      VariableMap got = ReadAll(after.main());
      // The whole map has to match. Losing a single variable, or finding the old Beta next to
      // Fresh, would equal neither map and fail.
      bool isOld = got == old, isNew = got == updated;
      ASSERT_TRUE(isOld || isNew) << "mixture after cut at " << n << " keeping " << keep;
      sawOld += isOld;
      sawNew += isNew;
      EXPECT_EQ(after.store.Ops.CheckAreaState(&after.store.Ops, after.image()), EFI_SUCCESS);
      ASSERT_TRUE(machine.KeptTheFlashRules()) << "cut at " << n;
      // The store that came back is fully usable: it can be rewritten again.
      if (n % 4 == 1) {
        ASSERT_EQ(ReclaimWrite(after), EFI_SUCCESS) << "cut at " << n;
        Boot third(machine);
        ASSERT_EQ(third.Open(), EFI_SUCCESS);
        // Based on what was found: if that is already the new content, NewVariables changes
        // nothing and the same map must come back.
        EXPECT_EQ(ReadAll(third.main()), NewVariables(got));
      }
      if (!fired) {
        // Every write operation of the rewrite got its turn: erase, header, records, switch.
        EXPECT_GT(n, 30u);
        break;
      }
    }
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  std::printf("spare rewrite: %d cuts left the old store, %d the new one\n", sawOld, sawNew);
}

// Without a spare area the rewrite happens in place: a cut during the copy leaves the records
// copied so far (each with its new value), and the area still opens.
TEST_F(ReclaimTest, PowerCutDuringAnInPlaceRewriteKeepsTheRecordsCopiedSoFar) {
  VariableMap old = Install(false);
  VariableMap updated = NewVariables(old);
  host::FlashSnapshot start = machine.flash.Snapshot();
  // Size of the largest store that is neither the complete old nor the complete new content. Above
  // 0 at the end, it proves that a cut hit the middle of the copy and that the records before it
  // survived.
  size_t largestPartial = 0;
  for (uint64_t keep : {uint64_t{0}, uint64_t{2}, uint64_t{7}}) {
    for (uint64_t n = 1;; ++n) {
      machine.flash.Restore(start);
      bool fired;
      {
        Boot boot(machine, 0);
        ASSERT_EQ(boot.Open(), EFI_SUCCESS);
        machine.flash.CutPowerAtOperation(n, keep);
        // The status is ignored because a cut may well make the rewrite fail; what counts is what
        // the next Boot reads.
        ReclaimWrite(boot);
        fired = machine.flash.injection_fired();
        machine.flash.RestorePower();
        machine.flash.ClearInjection();
      }
      Boot after(machine, 0);
      EFI_STATUS opened = after.Open();
      // EFI_ERROR is false for warnings, so a Boot that opens with a warning is accepted here,
      // unlike in the spare area test, which demands EFI_SUCCESS.
      ASSERT_FALSE(EFI_ERROR(opened)) << "cut at " << n;
      VariableMap got = ReadAll(after.main());
      if (!fired) {
        EXPECT_EQ(got, updated);
        break;
      }
      // A cut before the area was erased leaves it as it was; once erased, what is there is a
      // part of the new content.
      ASSERT_TRUE(got == old || IsSubsetOf(got, updated)) << "cut at " << n << " keeping " << keep;
      if (got != old && got != updated) largestPartial = std::max(largestPartial, got.size());
      EXPECT_TRUE(machine.KeptTheFlashRules());
    }
  }
  EXPECT_GT(largestPartial, 0u);
}

TEST_F(ReclaimTest, AFailedCopyLeavesTheOldAreaInServiceAndTheImageOnIt) {
  VariableMap old = Install();
  host::FlashSnapshot start = machine.flash.Snapshot();
  // Count the programs of a complete rewrite, then fail a program inside the copy, the program
  // of the old area's State byte and the program of the new area's State byte.
  uint64_t programs;
  {
    Boot boot(machine);
    ASSERT_EQ(boot.Open(), EFI_SUCCESS);
    // Reset after Open so that the count covers the rewrite alone. The switch programs its two
    // state bytes last, which makes them number programs - 1 and number programs below.
    machine.flash.ResetCounters();
    ASSERT_EQ(ReclaimWrite(boot), EFI_SUCCESS);
    programs = machine.flash.counters().programs;
  }
  for (uint64_t failing : {uint64_t{5}, programs - 1, programs}) {
    machine.flash.Restore(start);
    Boot boot(machine);
    ASSERT_EQ(boot.Open(), EFI_SUCCESS);
    machine.flash.FailOperation(failing, host::kFlashProgram);
    EXPECT_EQ(ReclaimWrite(boot), EFI_DEVICE_ERROR) << "program " << failing;
    machine.flash.ClearInjection();
    // With failing = programs the old area's state byte has already been programmed when the new
    // area's fails. Even then the old area has to end up primary and pass CheckAreaState.
    EXPECT_EQ(boot.store.PrimaryArea, kPrimaryArea);
    EXPECT_TRUE(boot.ImageMatchesFlash()) << "program " << failing;
    EXPECT_EQ(ReadAll(boot.main()), old) << "program " << failing;
    EXPECT_EQ(boot.store.Ops.CheckAreaState(&boot.store.Ops, boot.image()), EFI_SUCCESS);
    // Image and flash agree, so the resync has nothing to repair and returns plain success, not a
    // warning.
    EXPECT_EQ(ResyncStore(&boot.set, boot.main(), nullptr), EFI_SUCCESS);

    Boot again(machine);
    ASSERT_EQ(again.Open(), EFI_SUCCESS);
    EXPECT_EQ(ReadAll(again.main()), old);
    // The next rewrite goes through.
    ASSERT_EQ(ReclaimWrite(again), EFI_SUCCESS);
    EXPECT_EQ(ReadAll(again.main()), NewVariables(old));
  }
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

TEST_F(ReclaimTest, ACopyThatNoLongerFitsLeavesTheOldAreaInService) {
  VariableMap old = Install();
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  // A copy without the area header has more room than the store it is written back into.
  VariableStore copy;
  ASSERT_EQ(MakeMemoryStore(&boot.set, &copy, kAreaSize, 0, STORE_NV), EFI_SUCCESS);
  // The loop condition does the work: it writes V0, V1 and so on until Put finds no more room.
  for (int i = 0; Put(&copy, "V" + std::to_string(i), "small") == EFI_SUCCESS; ++i) {
  }
  // The lack of room has to be noticed before the areas are switched, so that the old one keeps
  // its role and its content.
  EXPECT_EQ(RewriteStore(&boot.set, boot.main(), &copy, boot.main()->Ops, nullptr),
            EFI_OUT_OF_RESOURCES);
  ScratchRelease(&boot.set.Scratch, copy.Base);
  EXPECT_EQ(boot.store.PrimaryArea, kPrimaryArea);
  EXPECT_TRUE(boot.ImageMatchesFlash());
  EXPECT_TRUE(ReadAll(boot.main()) == old);
  Boot again(machine);
  ASSERT_EQ(again.Open(), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(again.main()) == old);
}

TEST_F(ReclaimTest, AFailedPreparationStaysOnTheOldArea) {
  VariableMap old = Install();
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  // The first erase belongs to preparing the target area, so this failure comes before a record
  // has been copied.
  machine.flash.FailOperation(1, host::kFlashErase);
  EXPECT_EQ(ReclaimWrite(boot), EFI_DEVICE_ERROR);
  machine.flash.ClearInjection();
  EXPECT_EQ(boot.store.PrimaryArea, kPrimaryArea);
  EXPECT_TRUE(boot.ImageMatchesFlash());
  EXPECT_EQ(ReadAll(boot.main()), old);
  // Uses the same Boot without reopening it: a failed attempt must leave the driver ready for
  // another one.
  ASSERT_EQ(ReclaimWrite(boot), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(boot.main()), NewVariables(old));
}

TEST_F(ReclaimTest, ResyncTakesOverAFreshlyInstalledAreaWithOnlyPreservedVariables) {
  Install();
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  const char kek[] = "key exchange keys";
  ASSERT_EQ(WriteNewRecord(boot.main(), {.Name = u"KEK",
                                         .Guid = &EFI_GLOBAL_VARIABLE,
                                         .Attributes = kNvBsRt,
                                         .Data = kek,
                                         .DataSize = sizeof(kek)}),
            EFI_SUCCESS);
  EXPECT_EQ(ResyncStore(&boot.set, boot.main(), nullptr), EFI_SUCCESS);

  // An updater installs a new area in place of the one in service (state 0x07).
  machine.Load(kPrimaryArea, MakeArea(kAreaSize, kStoredFresh, {{"Installed", "by update"}}));
  boot.set.EnumIndex = 1;
  ASSERT_EQ(ResyncStore(&boot.set, boot.main(), nullptr), EFI_WARN_STALE_DATA);
  EXPECT_EQ(boot.set.EnumIndex, 0u);
  VariableMap expected = MapOf({{"Installed", "by update"}});
  expected[u"KEK"] = std::string(kek, sizeof(kek));
  EXPECT_EQ(ReadAll(boot.main()), expected);
  EXPECT_EQ(machine.ByteAt(kPrimaryArea + kStateOffset), kStoredInService);
  EXPECT_TRUE(boot.ImageMatchesFlash());
  EXPECT_EQ(ResyncStore(&boot.set, boot.main(), nullptr), EFI_SUCCESS);

  Boot again(machine);
  ASSERT_EQ(again.Open(), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(again.main()), expected);
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

TEST_F(ReclaimTest, ResyncAfterAnyOtherChangeWritesBackWhatTheFlashLost) {
  VariableMap old = Install();
  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  // Behind the driver's back: Beta is deleted on flash and the area marked superseded.
  NvarRecord* beta = FindInStore(u"Beta", &kVendor, boot.main(), nullptr);
  ASSERT_NE(beta, nullptr);
  // Image and area have the same layout, so the record's offset in the image, plus 9 for its Flags
  // byte, gives the place on flash.
  UINT64 flagsAt = kPrimaryArea + (reinterpret_cast<UINT8*>(beta) - boot.image()) + 9;
  // Deleting clears a bit, and NOR flash can be programmed from 1 to 0 without an erase.
  UINT8 deleted = static_cast<UINT8>(beta->Flags & ~NVAR_F_VALID);
  ASSERT_TRUE(machine.flash.Program(machine.Offset(flagsAt), 1, &deleted));
  machine.SetStateByte(kPrimaryArea, kStoredSuperseded);

  boot.set.EnumIndex = 1;
  // The area is not a fresh one, so this time the image is taken as correct and written back,
  // which returns Beta to flash. The warning reports that flash had lost something.
  ASSERT_EQ(ResyncStore(&boot.set, boot.main(), nullptr), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(boot.set.EnumIndex, 0u);
  EXPECT_EQ(ReadAll(boot.main()), old);
  EXPECT_TRUE(boot.ImageMatchesFlash());
  Boot again(machine);
  ASSERT_EQ(again.Open(), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(again.main()), old);
  EXPECT_TRUE(machine.KeptTheFlashRules());
}

TEST_F(ReclaimTest, ResyncOfMemoryAndReadOnlyStores) {
  Install();
  Boot boot(machine);
  std::vector<uint8_t> memory(0x1000, 0xFF);
  VariableStore store = {};
  store.Base = memory.data();
  store.Size = memory.size();
  store.Ops = &boot.memoryOps.Ops;
  InitStore(&store);
  // A store in memory has no separate flash copy that could differ, so there is nothing to do.
  // Without operations, or without a store, the answer is EFI_UNSUPPORTED.
  EXPECT_EQ(ResyncStore(&boot.set, &store, nullptr), EFI_SUCCESS);
  store.Ops = nullptr;
  EXPECT_EQ(ResyncStore(&boot.set, &store, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(ResyncStore(&boot.set, nullptr, nullptr), EFI_UNSUPPORTED);
}

TEST_F(ReclaimTest, MemoryStoreRewriteEmptiesAboveTheHeaderAndRefills) {
  // This Boot is not opened; it just lends its store set, scratch space, flags and memory
  // operations.
  Boot boot(machine);
  std::vector<uint8_t> memory = MakeArea(0x2000, kStoredInService, kInitial);
  VariableStore store = StoreOver(memory.data(), memory.size(), kHeaderSize, STORE_NV, &boot.memoryOps.Ops);
  // The buffer already holds records, so their end has to be found before Put can append behind
  // them.
  ScanStoreEnd(&store);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Put(&store, "Gamma", std::to_string(i)), EFI_SUCCESS);
  VariableMap before = ReadAll(&store);
  std::vector<uint8_t> header(memory.begin(), memory.begin() + kHeaderSize);

  VariableStore copy;
  ASSERT_EQ(CompactStoreCopy(&boot.set, &store, nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
  ASSERT_EQ(RewriteStore(&boot.set, &store, &copy, store.Ops, nullptr), EFI_SUCCESS);
  ScratchRelease(&boot.set.Scratch, copy.Base);
  EXPECT_EQ(ReadAll(&store), before);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), memory.begin()));
  EXPECT_EQ(boot.recorder.Count(0x00000001, 0x03108001), 1u);

  // In the runtime phase a rewrite reports no progress.
  boot.flags.AtRuntime = TRUE;
  ASSERT_EQ(CompactStoreCopy(&boot.set, &store, nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
  ASSERT_EQ(RewriteStore(&boot.set, &store, &copy, store.Ops, nullptr), EFI_SUCCESS);
  ScratchRelease(&boot.set.Scratch, copy.Base);
  // Still the one report from the first rewrite.
  EXPECT_EQ(boot.recorder.Count(0x00000001, 0x03108001), 1u);
}

TEST(EnsureVolumeHeader, KeepsAValidHeaderAndRebuildsOnRequest) {
  std::vector<uint8_t> area = MakeArea(0x2000, kStoredInService, {});
  // A valid header is kept even though the last argument asks for a rebuild.
  EXPECT_TRUE(EnsureVolumeHeader(area.data(), 0x2000, true));
  // The header says 0x2000, so it is not valid for an area of 0x3000. Without the rebuild request
  // it is left as it is, as the next check shows.
  EXPECT_FALSE(EnsureVolumeHeader(area.data(), 0x3000, false));
  EXPECT_EQ(ReadLe64(area.data() + kFvLengthOffset), 0x2000u);

  std::vector<uint8_t> blank(0x2000, 0xFF);
  EXPECT_FALSE(EnsureVolumeHeader(blank.data(), blank.size(), false));
  EXPECT_EQ(blank[kFvSignatureOffset], 0xFF);
  // The result tells whether the header was valid on entry, so it is false although the header has
  // just been rebuilt. The same area gives true in the later call.
  EXPECT_FALSE(EnsureVolumeHeader(blank.data(), blank.size(), true));
  EXPECT_EQ(VolumeHeaderLength(blank.data(), blank.size()), 72u);
  EXPECT_EQ(AreaState(blank.data(), blank.size()), 0x0F);
  EXPECT_TRUE(EnsureVolumeHeader(blank.data(), blank.size(), false));
  EXPECT_EQ(blank[0x00], 0xFF);  // the rest of the header stays as it was
}

// --- timing report -----------------------------------------------------------------------------

struct TimingReceiver {
  TimingReportProtocol protocol{};
  TimingRecordDescriptor descriptor{};
  std::string sizeText, durationText;
  int opens = 0, writes = 0, closes = 0;
  EFI_STATUS openResult = EFI_SUCCESS;
};
// The receiver in use, or null when the protocol is not to be found. The callbacks work through it
// and not through the protocol pointer they get, so it must be set before a timed rewrite.
TimingReceiver* g_receiver = nullptr;
UINT64 g_ticks[2];
int g_tickReads = 0;

EFI_STATUS EFIAPI OpenRecord(TimingReportProtocol*, const TimingRecordDescriptor* d, VOID** h) {
  // Copied, since the descriptor belongs to the caller and need not outlive the call.
  g_receiver->descriptor = *d;
  ++g_receiver->opens;
  *h = g_receiver;
  return g_receiver->openResult;
}
EFI_STATUS EFIAPI WriteRecord(TimingReportProtocol*, VOID* h, const CHAR8* size,
                              const CHAR8* duration, UINTN reserved) {
  EXPECT_EQ(h, g_receiver);
  EXPECT_EQ(reserved, 0u);
  g_receiver->sizeText = size;
  g_receiver->durationText = duration;
  ++g_receiver->writes;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CloseRecord(TimingReportProtocol*, VOID*) {
  ++g_receiver->closes;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LocateTimingReport(const EFI_GUID* guid, VOID*, VOID** interface) {
  if (g_receiver == nullptr || !GuidEquals(guid, &TimingReportProtocolGuid)) return EFI_NOT_FOUND;
  *interface = &g_receiver->protocol;
  return EFI_SUCCESS;
}
// Hands out the two values in turn: reads 0, 2 and 4 give g_ticks[0], reads 1, 3 and 5 give
// g_ticks[1]. Repeated rewrites thus measure the same span as long as each reads the clock twice.
UINT64 FakeTicks(void*) { return g_ticks[g_tickReads++ % 2]; }

TEST_F(ReclaimTest, ARewriteReportsItsDurationAndTheStoreSize) {
  Install();
  EFI_SMM_SYSTEM_TABLE2 smst{};
  smst.SmmLocateProtocol = LocateTimingReport;
  PlatformContext platform{};
  platform.Smst = &smst;
  platform.TickFrequency = 2000000;
  RewriteTiming timing = {&platform, FakeTicks, nullptr};
  TimingReceiver receiver;
  receiver.protocol.OpenRecord = OpenRecord;
  receiver.protocol.WriteRecord = WriteRecord;
  receiver.protocol.CloseRecord = CloseRecord;
  g_receiver = &receiver;
  g_ticks[0] = 1000;
  // At 2000000 ticks a second, 500000 ticks are 250 ms, and 1999 more stay one tick short of the
  // next millisecond. The report must say 250, cut off and not rounded up.
  g_ticks[1] = 1000 + 2000000 / 4 + 1999;  // 250.9995 ms
  g_tickReads = 0;

  Boot boot(machine);
  ASSERT_EQ(boot.Open(), EFI_SUCCESS);
  ASSERT_EQ(ReclaimWrite(boot, &timing), EFI_SUCCESS);
  EXPECT_EQ(receiver.opens, 1);
  EXPECT_EQ(receiver.writes, 1);
  EXPECT_EQ(receiver.closes, 1);
  EXPECT_EQ(receiver.sizeText, "16384");
  EXPECT_EQ(receiver.durationText, "250");
  const UINT8 expectedDescriptor[16] = {16, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0x30, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&receiver.descriptor, expectedDescriptor, 16), 0);

  // A receiver that refuses the record gets nothing more; no receiver at all is fine too.
  receiver.openResult = EFI_DEVICE_ERROR;
  // A refused report must not make the rewrite itself fail.
  ASSERT_EQ(ReclaimWrite(boot, &timing), EFI_SUCCESS);
  EXPECT_EQ(receiver.opens, 2);
  EXPECT_EQ(receiver.writes, 1);
  g_receiver = nullptr;
  ASSERT_EQ(ReclaimWrite(boot, &timing), EFI_SUCCESS);
}

TEST(RewriteTiming, MillisecondsStayExactWithoutOverflow) {
  struct Case {
    UINT64 ticks, frequency, ms;
  } cases[] = {
      {0, 1000, 0},
      {3500, 1000, 3500},
      {2999999, 3000000, 999},
      {3000000ULL * 86400, 3000000, 86400000},
      {(1ULL << 40) - 1, 1ULL << 40, 999},        // remainder x 10^9 leaves 64 bits
      {~0ULL, ~0ULL - 1, 1000},
      {12345, 0, 0},                               // unknown frequency
  };
  for (const auto& c : cases) {
    // Results are rounded down: 2999999 ticks at 3000000 a second are 999.99 ms and give 999. For
    // ~0ULL ticks at ~0ULL - 1, multiplying the ticks by 1000 first would overflow; the division
    // gives one whole second and a remainder of 1, hence 1000. A frequency of zero yields 0
    // instead of a division by zero.
    EXPECT_EQ(TicksToMilliseconds(c.ticks, c.frequency), c.ms) << c.ticks << "/" << c.frequency;
  }
}

TEST(RewriteTiming, DecimalTextIsBoundedLikeAPrintf) {
  char eight[8];
  char twelve[12];
  EXPECT_EQ(FormatDecimal(0, eight, sizeof(eight)), 1u);
  EXPECT_STREQ(eight, "0");
  // The largest UINT32 has ten digits, which fit into 12 bytes together with the terminator.
  EXPECT_EQ(FormatDecimal(4294967295u, twelve, sizeof(twelve)), 10u);
  EXPECT_STREQ(twelve, "4294967295");
  // Eight bytes hold seven digits and the terminator, so the leading digits are kept. The result
  // is the number of characters stored, 7, where snprintf would return the full length of 10.
  EXPECT_EQ(FormatDecimal(4294967295u, eight, sizeof(eight)), 7u);
  EXPECT_STREQ(eight, "4294967");
}

}  // namespace
