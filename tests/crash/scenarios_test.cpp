// Every write path of the variable store, cut at every flash write it makes. A bounded run (every
// stride-th cut point, from a printed seed) is part of the test suite; CRASH_FULL=1 (or
// scripts/crash-test --full) tries every cut point, CRASH_SEED=n repeats a bounded run.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "crash_harness.h"
#include "common/guids.h"
#include "host/defaults_image.h"

namespace crash {
namespace {

constexpr uint32_t kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr size_t kFillerSize = 0x2000;

// A few variables of different shapes: both GUIDs, a UCS-2 name, a data-only chain.
void WriteBaseVariables(Rig& rig) {
  rig.Set(u"Doomed", kVendor, kNvBsRt, Pattern(9, 0));
  rig.Set(u"Alpha", kVendor, kNvBsRt, Pattern(40, 1));
  rig.Set(u"Beta", kVendor, kNvBs, Pattern(100, 2));
  rig.Set(u"Gamma\u4E2D\u6587", kOtherVendor, kNvBsRt, Pattern(7, 3));
  rig.Set(u"Delta", kOtherVendor, kNvBsRt, Pattern(300, 4));
  rig.Set(u"Delta", kOtherVendor, kNvBsRt, Pattern(310, 5));
  rig.Set(u"Epsilon", kVendor, kNvBsRt, Pattern(1, 6));
  rig.Set(u"HwErrRec0001", EFI_HARDWARE_ERROR_VARIABLE,
          kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, Pattern(80, 7));
  // A deleted record before every live one still owns its GUID slot.
  rig.Set(u"Doomed", kVendor, kNvBsRt, {});
}

void BootAndWriteBase(Rig& rig) {
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  WriteBaseVariables(rig);
}

// Updates Filler until the next update would need a reclaim, and leaves the flash as it was just
// before that update.
void FillUntilReclaim(Rig& rig) {
  for (uint8_t round = 0; round < 200; ++round) {
    host::FlashSnapshot before = rig.flash().Snapshot();
    uint64_t erases = rig.flash().counters().erases;
    rig.Set(u"Filler", kVendor, kNvBsRt, Pattern(kFillerSize, round));
    if (rig.flash().counters().erases != erases) {
      // The driver saw the reclaim: it starts again on the flash as it was before.
      rig.flash().Restore(before);
      rig.Reset();
      ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
      return;
    }
  }
  FAIL() << "the store never needed a reclaim";
}

void ForceReclaim(Rig& rig) {
  rig.client().SetVariable(u"Filler", kVendor, kNvBsRt, Pattern(kFillerSize, 222));
}

host::MachineConfig WithoutSpare() {
  host::MachineConfig config;
  config.spare_offset = std::nullopt;
  return config;
}

std::vector<host::DefaultVariable> StandardDefaults() {
  return {{u"Alpha", kVendor, kNvBsRt, Pattern(40, 90)},
          {u"Zeta", kVendor, kNvBsRt, Pattern(64, 91)},
          {u"Theta", kOtherVendor, kNvBs, Pattern(12, 92)}};
}

std::vector<host::DefaultVariable> ManufacturingDefaults() {
  return {{u"Alpha", kVendor, kNvBsRt, Pattern(40, 93)}};
}

std::vector<uint8_t> DefaultsImage() {
  return host::BuildDefaultsImage(StandardDefaults(), ManufacturingDefaults());
}

std::set<Key> DefaultKeys() {
  std::set<Key> keys;
  for (const auto& v : StandardDefaults()) keys.insert(KeyOf(v.name, v.guid));
  return keys;
}

// What a firmware update leaves in the other area while the system runs: a complete area of its
// own variables in state 0x07 (valid, not yet in service). leaveFree: fill the area with one more
// variable until only that many bytes remain.
std::vector<uint8_t> InstalledArea(const std::vector<std::pair<std::u16string, size_t>>& vars,
                                   std::optional<size_t> leaveFree = std::nullopt) {
  Rig other(host::MachineConfig{});
  EXPECT_EQ(other.Boot(), EFI_SUCCESS);
  uint8_t seed = 150;
  for (const auto& [name, size] : vars) other.Set(name, kVendor, kNvBsRt, Pattern(size, seed++));
  if (leaveFree) {
    // Record overhead of a "TailN" under a GUID already in the table: header, index, name.
    constexpr size_t kOverhead = 10 + 1 + 6;
    constexpr size_t kPiece = 0xF000;
    for (char16_t n = u'0'; n <= u'9'; ++n) {
      uint64_t remaining = other.client().QueryVariableInfo(kNvBsRt).remaining_storage;
      if (remaining < kOverhead + *leaveFree) break;
      size_t size = std::min<size_t>(kPiece, remaining - kOverhead - *leaveFree);
      other.Set(std::u16string(u"Tail") + n, kVendor, kNvBsRt, Pattern(size, seed++));
    }
  }
  other.Reset();
  uint64_t area = FindAreas(other).in_service;
  size_t size = other.config().nvram_size;
  std::vector<uint8_t> bytes(other.flash().data() + area, other.flash().data() + area + size);
  bytes[0x48 + 23] = 0xF8;
  return bytes;
}

// The variables a newly installed area must not lose: the console and the boot order with its
// option are carried over from the old store.
void WritePreservedVariables(Rig& rig) {
  rig.Set(u"ConIn", EFI_GLOBAL_VARIABLE, kNvBsRt, Pattern(24, 40));
  rig.Set(u"Boot0001", EFI_GLOBAL_VARIABLE, kNvBsRt, Pattern(48, 41));
  rig.Set(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, {0x01, 0x00});
}

// Loads the area build makes into the area not in service. The area is built once, when the
// scenario first runs, not when the table of scenarios is made.
std::function<void(Rig&)> InstallArea(std::function<std::vector<uint8_t>()> build) {
  auto built = std::make_shared<std::optional<std::vector<uint8_t>>>();
  return [build = std::move(build), built](Rig& rig) {
    if (!built->has_value()) *built = build();
    const std::vector<uint8_t>& bytes = **built;
    AreaPair areas = FindAreas(rig);
    ASSERT_TRUE(areas.other.has_value());
    rig.flash().Load(*areas.other, bytes.data(), bytes.size());
  };
}

void RunAndExpectNoFailure(const Scenario& scenario) {
  Report report = RunScenario(scenario, OptionsFromEnvironment());
  EXPECT_GT(report.tried, 0u);
  for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
}

// The common starting points of the scenarios.
void BootWriteBaseAndFill(Rig& rig) {
  BootAndWriteBase(rig);
  FillUntilReclaim(rig);
}

void BootWriteBaseAndPreserved(Rig& rig) {
  BootAndWriteBase(rig);
  WritePreservedVariables(rig);
}

// Scenarios whose action is the boot itself (bring-up writes).
void Reboot(Rig& rig) { rig.Boot(); }

host::MachineConfig SmallAreasWithSpareBelow() {
  host::MachineConfig config;
  config.nvram_offset = 0x40000;
  config.spare_offset = 0x10000;
  config.nvram_size = 0x10000;
  return config;
}

host::MachineConfig WithDefaultsImage() {
  host::MachineConfig config;
  config.defaults_image = DefaultsImage();
  return config;
}

void BootWithDefaultsImage(host::MachineConfig& config) { config.defaults_image = DefaultsImage(); }

constexpr EFI_GUID kThirdVendor = {0xC4A5C0DE, 0x0003, 0x4D11, {9, 9, 9, 9, 9, 9, 9, 9}};

// One write path of the store under power cuts, under the name its test runs as.
struct WritePath {
  const char* TestName;
  Scenario Run;
};

void PrintTo(const WritePath& path, std::ostream* out) { *out << path.Run.name; }

// Every write path, one row each. The harness checks every row the same way (old or new value
// after each cut, the store opens, free space adds up); the rows differ in where they start
// from, what they write and how densely they are cut.
std::vector<WritePath> WritePaths() {
  return {
      {"NewVariable",
       {.name = "new variable",
        .setup = BootAndWriteBase,
        .action =
            [](Rig& rig) { rig.client().SetVariable(u"Fresh", kVendor, kNvBsRt, Pattern(33, 7)); },
        .atomic = true}},
      {"NewVariableWithNewGuid",
       {.name = "new variable under a new GUID",
        .setup = BootAndWriteBase,
        .action =
            [](Rig& rig) {
              rig.client().SetVariable(u"Fresh", kThirdVendor, kNvBs, Pattern(20, 8));
            },
        .atomic = true}},
      {"UpdateAppendsAndLinks",
       {.name = "update (data-only record and link)",
        .setup = BootAndWriteBase,
        .action =
            [](Rig& rig) {
              rig.client().SetVariable(u"Delta", kOtherVendor, kNvBsRt, Pattern(50, 9));
            },
        .atomic = true,
        .double_cut = true,
        .double_cut_stride = 3}},
      {"AppendWrite",
       {.name = "EFI_VARIABLE_APPEND_WRITE",
        .setup = BootAndWriteBase,
        .action =
            [](Rig& rig) {
              rig.client().SetVariable(u"Alpha", kVendor, kNvBsRt | kAppend, Pattern(17, 10));
            },
        .atomic = true}},
      {"Delete",
       {.name = "delete",
        .setup = BootAndWriteBase,
        .action = [](Rig& rig) { rig.client().SetVariable(u"Delta", kOtherVendor, kNvBsRt, {}); },
        .atomic = true}},
      {"ReclaimWithSpareArea",
       {.name = "update forcing the reclaim write, spare area",
        .setup = BootWriteBaseAndFill,
        .action = ForceReclaim,
        .atomic = true,
        .double_cut = true,
        .stride = 7,
        .double_cut_stride = 40}},
      {"ReclaimInSmallAreasWithSpareBelow",
       {.name = "reclaim write in 64 KiB areas, spare area below the primary",
        .config = SmallAreasWithSpareBelow(),
        .setup = BootWriteBaseAndFill,
        .action = ForceReclaim,
        .atomic = true,
        .double_cut = true,
        .stride = 7,
        .double_cut_stride = 40}},
      {"SecondReclaimBackIntoFirstArea",
       {.name = "second reclaim, back into the first area",
        .setup =
            [](Rig& rig) {
              BootAndWriteBase(rig);
              FillUntilReclaim(rig);
              uint64_t first = FindAreas(rig).in_service;
              ForceReclaim(rig);
              ASSERT_NE(FindAreas(rig).in_service, first);
              FillUntilReclaim(rig);
            },
        .action = ForceReclaim,
        .atomic = true,
        .stride = 7}},
      {"ReclaimWithoutSpareArea",
       {.name = "update forcing the reclaim write, no spare area",
        .config = WithoutSpare(),
        .setup = BootWriteBaseAndFill,
        .action = ForceReclaim,
        .in_place_rewrite = true,
        .double_cut = true,
        .stride = 7,
        .double_cut_stride = 40}},
      {"ResyncAfterNewAreaInstalled",
       {.name = "ResyncStore after a newly installed area appeared",
        .setup = BootWriteBaseAndPreserved,
        .prepare = InstallArea([] {
          return InstalledArea({{u"Shipped", 0x300}, {u"Bulk", 0x4000}});
        }),
        .action =
            [](Rig& rig) {
              rig.client().SetVariable(u"Incoming", kVendor, kNvBsRt, Pattern(64, 11));
            },
        .double_cut = true,
        .stride = 3,
        .double_cut_stride = 20}},
      // Room for a small write under a GUID the area knows, not for ConIn with its new GUID slot.
      {"ResyncFallsBackToRewrite",
       {.name = "ResyncStore whose carry-over does not fit falls back to a rewrite",
        .setup = BootWriteBaseAndPreserved,
        .prepare = InstallArea([] {
          return InstalledArea({{u"Shipped", 0x300}, {u"Bulk", 0xF000}}, 45);
        }),
        .action =
            [](Rig& rig) {
              rig.client().SetVariable(u"Incoming", kVendor, kNvBsRt, Pattern(64, 13));
            },
        .stride = 5}},
      {"EmergencyReclaimPass",
       {.name = "second (emergency) reclaim pass",
        .setup = BootWriteBaseAndPreserved,
        .prepare = InstallArea([] {
          return InstalledArea({{u"Shipped", 0x300},
                                {u"Bulk1", 0xF000},
                                {u"Bulk2", 0xF000},
                                {u"Bulk3", 0xF000},
                                {u"Bulk4", 0xE000}});
        }),
        .action =
            [](Rig& rig) {
              rig.client().SetVariable(u"Incoming", kVendor, kNvBsRt, Pattern(0x5000, 12));
            },
        .double_cut = true,
        .stride = 5,
        .double_cut_stride = 40}},
      {"DefaultsStoresThroughReclaim",
       {.name = "StdDefaults and MfgDefaults through a reclaim",
        .config = WithDefaultsImage(),
        .setup = BootWriteBaseAndFill,
        .action = ForceReclaim,
        .atomic = true,
        .may_be_defaults = DefaultKeys(),
        .stride = 7}},
      {"StdDefaultsReplaced",
       {.name = "StdDefaults replaced by a new image",
        .config = WithDefaultsImage(),
        .setup = BootAndWriteBase,
        .action =
            [](Rig& rig) {
              std::vector<host::DefaultVariable> changed = StandardDefaults();
              for (auto& v : changed) {
                v.data = Pattern(v.data.size(), static_cast<uint8_t>(v.data[0] + 1));
              }
              EFI_STATUS status = rig.client().SetVariable(u"StdDefaults", DefaultsGuid,
                                                           host::kDefaultsVariableAttributes,
                                                           host::BuildRecordArea(changed));
              EXPECT_TRUE(status == EFI_SUCCESS || !rig.flash().powered()) << status;
            },
        .atomic = true,
        .may_be_defaults = DefaultKeys()}},
      {"DefaultsRebuildAtBringUp",
       {.name = "defaults rebuild at bring-up",
        .setup =
            [](Rig& rig) {
              BootAndWriteBase(rig);
              rig.Set(u"Zeta", kVendor, kNvBsRt, Pattern(64, 20));
              rig.Set(u"Large", kOtherVendor, kNvBs, Pattern(0x3000, 21));
            },
        .action_config = BootWithDefaultsImage,
        .action = Reboot,
        .action_boots = true,
        .atomic = true,
        .may_be_defaults = DefaultKeys(),
        .double_cut = true,
        .stride = 5,
        .double_cut_stride = 80}},
      {"FirstBootFormatsAndInstallsDefaults",
       {.name = "first boot on erased flash: format and defaults rebuild",
        .setup = [](Rig&) {},
        .action_config = BootWithDefaultsImage,
        .action = Reboot,
        .action_boots = true,
        .atomic = true,
        .may_be_defaults = DefaultKeys(),
        .double_cut = true,
        .stride = 3,
        .double_cut_stride = 20}},
      {"InstalledAreaTakenIntoServiceAtBringUp",
       {.name = "newly installed area taken into service at bring-up",
        .setup = BootWriteBaseAndPreserved,
        .prepare = InstallArea([] {
          return InstalledArea({{u"Shipped", 0x300}, {u"Bulk", 0x4000}});
        }),
        .action = Reboot,
        .action_boots = true,
        .atomic = true,
        .double_cut = true}},
  };
}

class PowerCut : public ::testing::TestWithParam<WritePath> {};

TEST_P(PowerCut, EveryCutLeavesTheOldOrTheNewStore) { RunAndExpectNoFailure(GetParam().Run); }

INSTANTIATE_TEST_SUITE_P(WritePaths, PowerCut, ::testing::ValuesIn(WritePaths()),
                         [](const ::testing::TestParamInfo<WritePath>& info) {
                           return std::string(info.param.TestName);
                         });

// Seed 773979 cuts the recovery's erase of the area header (after a first cut inside the in-place
// rewrite): the torn header must open as an empty store, not stop bring-up. Kept as a fixed run
// because the suite's own seed does not reach that cut.
TEST(PowerCutFixedSeed, ReclaimWithoutSpareAreaCutAgainInTheRecoveryErase) {
  for (const WritePath& path : WritePaths()) {
    if (std::string(path.TestName) != "ReclaimWithoutSpareArea") continue;
    Report report = RunScenario(path.Run, {.full = false, .seed = 773979});
    EXPECT_GT(report.double_tried, 0u);
    for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
    return;
  }
  FAIL() << "no ReclaimWithoutSpareArea write path";
}

}  // namespace
}  // namespace crash

namespace crash {
namespace {

// The harness itself must notice a write path that is not power safe.
bool AnyFailureMentions(const Report& report, const std::string& text) {
  for (const std::string& failure : report.failures) {
    if (failure.find(text) != std::string::npos) return true;
  }
  return false;
}

uint64_t FlashOffsetOf(Rig& rig, const std::vector<uint8_t>& bytes) {
  const uint8_t* flash = rig.flash().data();
  const uint8_t* end = flash + rig.flash().size();
  const uint8_t* found = std::search(flash, end, bytes.begin(), bytes.end());
  EXPECT_NE(found, end);
  return static_cast<uint64_t>(found - flash);
}

TEST(PowerCutHarness, NoticesTwoWritesThatAreNotOne) {
  Scenario s;
  s.name = "harness self-test (failures expected): two updates taken as one";
  s.setup = BootAndWriteBase;
  s.action = [](Rig& rig) {
    rig.client().SetVariable(u"Alpha", kVendor, kNvBsRt, Pattern(40, 60));
    rig.client().SetVariable(u"Epsilon", kVendor, kNvBsRt, Pattern(2, 61));
  };
  s.atomic = true;
  Report report = RunScenario(s, RunOptions{true, 0});
  EXPECT_TRUE(AnyFailureMentions(report, "mixture"));
}

TEST(PowerCutHarness, NoticesATornValueAndAZeroToOneProgram) {
  Scenario s;
  s.name = "harness self-test (failures expected): value torn behind the store";
  s.setup = BootAndWriteBase;
  s.action = [](Rig& rig) {
    uint64_t at = FlashOffsetOf(rig, Pattern(40, 1));
    std::vector<uint8_t> zeros(20, 0);
    rig.flash().Program(at, 20, zeros.data());
    rig.flash().Program(at + 20, 20, zeros.data());
    std::vector<uint8_t> ones(1, 0xFF);
    rig.flash().Program(at, 1, ones.data());
  };
  Report report = RunScenario(s, RunOptions{true, 0});
  EXPECT_TRUE(AnyFailureMentions(report, "\"Alpha\""));
  EXPECT_TRUE(AnyFailureMentions(report, "0 -> 1"));
}

// A link programmed in one 3-byte write, as a writer that does not order its bits would: a cut
// with only some bits of the top byte cleared makes Alpha's Next point past the record area. The
// reader ends the chain there, so at no seed does Alpha vanish or read anything but its value.
// (The planted link names a header record, so the action itself changes no variable: the run's
// only failure is that note at its start.)
TEST(PowerCutHarness, ALinkTornInsideItsTopByteNeverHidesTheVariable) {
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    Scenario s;
    s.name = "harness self-test: a link written in one program";
    s.setup = BootAndWriteBase;
    s.action = [](Rig& rig) {
      // Alpha: 10-byte header, GUID index, "Alpha" and its terminator, then its 40-byte value.
      uint64_t next = FlashOffsetOf(rig, Pattern(40, 1)) - 17 + 6;
      const uint8_t link[3] = {10 + 1 + 6 + 40, 0x00, 0x00};  // the record right after it
      rig.flash().Program(next, 3, link);
    };
    Report report = RunScenario(s, RunOptions{true, seed});
    EXPECT_FALSE(AnyFailureMentions(report, " reads ")) << "seed " << seed;
    EXPECT_TRUE(AnyFailureMentions(report, "changes no variable")) << "seed " << seed;
  }
}

}  // namespace
}  // namespace crash
