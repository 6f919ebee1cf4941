// Power lost at every flash write of a firmware update's hand-over of the NVRAM: a merge that is
// committed, and the switch to new flash areas. After every cut the store opens holding either the
// variables it held before the update or the merged ones, never a mixture.
//
// For the area switch the machine's earlier boot phase is modelled the way an update makes it
// behave: the NVRAM HOB names the new areas once one of them is in service (its State byte says
// so), and the old areas until then.
#include <gtest/gtest.h>

#include "common/endian.h"
#include "common/guids.h"
#include "crash_harness.h"
#include "platform/hob_walk.h"
#include "platform/system_hobs.h"
#include "store/update_protocol.h"
#include "tests/system/nvram_area.h"

namespace crash {
namespace {

constexpr uint64_t kFlashBase = 0xFF000000;
constexpr uint32_t kAreaSize = 0x40000;
constexpr uint64_t kNewPrimary = 0x80000;
constexpr uint64_t kNewSpare = 0xC0000;
constexpr UINTN kStateOffset = nvram_area::kVolumeHeaderLength + kFfsStateOffset;
constexpr uint8_t kStoredInService = 0xF0;

host::MachineConfig UpdateMachine() {
  host::MachineConfig config;
  config.flash_base = kFlashBase;
  config.flash_size = 0x100000;
  return config;
}

// The store before the update: preserved variables (the console, a boot option and its order,
// one kept under any name) and variables the update drops.
void BootAndWriteStore(Rig& rig) {
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  rig.Set(u"ConIn", EFI_GLOBAL_VARIABLE, kNvBsRt, Pattern(24, 40));
  rig.Set(u"Boot0001", EFI_GLOBAL_VARIABLE, kNvBsRt, Pattern(48, 41));
  rig.Set(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, {0x01, 0x00});
  rig.Set(u"Keep", PreserveAnyNameGuid, kNvBs, Pattern(300, 42));
  rig.Set(u"Both", PreserveAnyNameGuid, kNvBsRt, Pattern(20, 43));
  rig.Set(u"Dropped", kVendor, kNvBsRt, Pattern(64, 44));
  rig.Set(u"Dropped2", kOtherVendor, kNvBs, Pattern(700, 45));
}

// The update's NVRAM volume: variables of its own, one of them also a preserved one.
std::vector<uint8_t> NewVolume() {
  return nvram_area::MakeArea(kAreaSize, {{u"Fresh", kVendor, kNvBsRt, Pattern(40, 50)},
                                          {u"Both", PreserveAnyNameGuid, kNvBsRt, Pattern(20, 51)},
                                          {u"Big", kOtherVendor, kNvBs, Pattern(2000, 52)}});
}

NvramUpdateProtocol* Protocol(Rig& rig) {
  VOID* interface = nullptr;
  EXPECT_EQ(rig.machine().platform().smm().protocols().Locate(&NvramUpdateProtocolGuid, &interface),
            EFI_SUCCESS);
  return static_cast<NvramUpdateProtocol*>(interface);
}

void RunAndExpectNoFailure(const Scenario& scenario) {
  Report report = RunScenario(scenario, OptionsFromEnvironment());
  EXPECT_GT(report.tried, 0u);
  for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
}

TEST(UpdateCrash, MergeWithCommit) {
  Scenario s;
  s.name = "merge of a new NVRAM image, committed";
  s.config = UpdateMachine();
  s.setup = BootAndWriteStore;
  s.action = [](Rig& rig) {
    std::vector<uint8_t> image = NewVolume();
    (void)Protocol(rig)->MergeImage(nullptr, image.data(), image.size(), 1);
  };
  s.atomic = true;
  s.stride = 5;
  s.double_cut = true;
  s.double_cut_stride = 20;
  RunAndExpectNoFailure(s);
}

bool InService(const uint8_t* flash, uint64_t area) {
  return flash[area + kStateOffset] == kStoredInService;
}

// Before every boot: the HOB names the new areas once the switch took one of them into service.
void FollowTheUpdatedLayout(host::Platform& platform, const host::NorFlash& flash) {
  if (!InService(flash.data(), kNewPrimary) && !InService(flash.data(), kNewSpare)) return;
  const EFI_HOB_GUID_TYPE* found = FindGuidHob(platform.hob_list().first(), NvramHobGuid);
  ASSERT_NE(found, nullptr);
  auto* hob = reinterpret_cast<NvramHob*>(const_cast<EFI_HOB_GUID_TYPE*>(found));
  hob->NvramAddress = kFlashBase + kNewPrimary;
  hob->SpareAddress = kFlashBase + kNewSpare;
  hob->NvramSize = kAreaSize;
}

TEST(UpdateCrash, SwitchToNewAreas) {
  Scenario s;
  s.name = "switch to new NVRAM areas";
  s.config = UpdateMachine();
  s.setup = [](Rig& rig) {
    host::NorFlash& flash = rig.flash();
    rig.machine().AddBootHook([&flash](host::Platform& p) { FollowTheUpdatedLayout(p, flash); });
    BootAndWriteStore(rig);
    std::vector<uint8_t> volume = NewVolume();
    flash.Load(kNewPrimary, volume.data(), volume.size());
    std::vector<uint8_t> erased(kAreaSize, 0xFF);
    flash.Load(kNewSpare, erased.data(), erased.size());
  };
  s.action = [](Rig& rig) {
    (void)Protocol(rig)->SwitchAreas(nullptr, kFlashBase + kNewPrimary, kFlashBase + kNewSpare,
                                     kAreaSize);
  };
  s.atomic = true;
  s.stride = 5;
  s.double_cut = true;
  s.double_cut_stride = 20;
  RunAndExpectNoFailure(s);
}

}  // namespace
}  // namespace crash
