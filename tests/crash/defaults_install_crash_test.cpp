// Power lost at every flash write of the start that installs the firmware's defaults: the next
// start always ends with the defaults installed and the user's other variables kept.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/guids.h"
#include "crash_harness.h"
#include "tests/store/bring_up_rig.h"

using bringup::B;
using bringup::kVendor;
using bringup::Rig;

TEST(DefaultsInstallCrash, EveryCutPointEndsInstalledOnTheNextStart) {
  Rig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  ASSERT_EQ(rig.Write(rig.main(), {u"A", kVendor, B({5})}), EFI_SUCCESS);
  ASSERT_EQ(rig.Write(rig.main(), {u"C", kVendor, B({7})}), EFI_SUCCESS);
  ASSERT_EQ(rig.Write(rig.main(), {u"KEK", EFI_GLOBAL_VARIABLE, B({0x22})}), EFI_SUCCESS);
  rig.config().firmware_files = {
      {DefaultsImageFileGuid,
       bringup::BuildDefaultsImage({{u"A", kVendor, B({1})}, {u"L", kVendor, B({2})}},
                                   std::vector<bringup::Var>{{u"M", kVendor, B({3})}})}};
  host::NorFlash& flash = rig.machine.flash();
  const host::FlashSnapshot before = flash.Snapshot();

  // The cut write keeps nothing or its first byte whole, then some bits of the next (and at
  // some points later bytes out of order), from a printed seed.
  const uint64_t seed = crash::OptionsFromEnvironment().seed;
  bool fired = true;
  uint64_t cut = 0;
  while (fired) {
    ++cut;
    const host::CutPattern pattern = crash::CutPatternFor(seed, cut, cut % 2, host::kFlashWrites);
    SCOPED_TRACE("cut at write " + std::to_string(cut) + ", " + crash::DescribeCut(pattern) +
                 ", seed " + std::to_string(seed));
    flash.Restore(before);
    flash.ClearProgramFaults();
    flash.CutPowerAtOperation(cut, pattern);
    rig.Boot();  // its status is whatever the cut left
    fired = flash.injection_fired();
    flash.ClearInjection();

    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    EXPECT_TRUE(Rig::ReadIn(rig.main(), kStdDefaultsName, DefaultsGuid));
    EXPECT_TRUE(Rig::ReadIn(rig.main(), kMfgDefaultsName, DefaultsGuid));
    EXPECT_FALSE(Rig::ReadIn(rig.main(), u"A", kVendor));
    EXPECT_EQ(rig.Read(u"A", kVendor), B({1}));
    EXPECT_EQ(rig.Read(u"L", kVendor), B({2}));
    EXPECT_EQ(rig.Read(u"C", kVendor), B({7}));
    EXPECT_EQ(rig.Read(u"KEK", EFI_GLOBAL_VARIABLE), B({0x22}));
    EXPECT_TRUE(flash.program_faults().empty());
    ASSERT_LT(cut, 1000u) << "the install never ran to completion";
  }
  EXPECT_GT(cut, 3u);
  RecordProperty("cut_points", static_cast<int>(cut));
  std::printf("crash scenario \"defaults install at bring-up\": %llu cut points, tried all, seed "
              "%llu%s\n",
              static_cast<unsigned long long>(cut), static_cast<unsigned long long>(seed),
              HasFailure() ? ", with failures" : ", 0 invariant failures");
}
