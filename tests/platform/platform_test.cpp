/*
 * Runs the platform layer a driver uses inside SMM against a host-side machine and compares the
 * results with the machine's own objects. Boot builds and boots the machine, and PlatformInit then
 * fills one context with service pointers and a copy of the SMRAM ranges. Later calls take that
 * context and reach SMRAM or boot services through it, so Boot has to come first and the machine
 * has to outlive the context's use. The HOB walk, range arithmetic and tick frequency tests need
 * no machine: they work on hand-built lists and tables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/guids.h"
#include "host/firmware/hob_list.h"
#include "host/machine.h"
#include "platform/config_tables.h"
#include "platform/hob_walk.h"
#include "platform/platform_context.h"
#include "platform/smm_memory.h"
#include "platform/smm_protocols.h"
#include "platform/smram_ranges.h"
#include "platform/startup_services.h"
#include "platform/status_codes.h"
#include "platform/system_hobs.h"
#include "platform/tick_counter.h"

using host::Machine;
using host::MachineConfig;

namespace {

constexpr EFI_GUID kProtocolA = {0xA0A0A0A0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID kProtocolB = {0xB0B0B0B0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// A booted machine and the platform context a driver would build on it.
class PlatformTest : public ::testing::Test {
 protected:
  void Boot(MachineConfig config = {}) {
    machine_ = std::make_unique<Machine>(std::move(config));
    machine_->Boot();
    ASSERT_EQ(PlatformInit(machine_->platform().NewImageHandle(),
                           machine_->platform().system_table(), &context_),
              EFI_SUCCESS);
  }
  host::Platform& platform() { return machine_->platform(); }
  // PlatformInit allocated the range table from SMRAM pool, and freeing it takes the machine's
  // services, so it is done while the machine still exists. The check covers a test that ended
  // before booting; a null table is accepted by PlatformFreePool.
  void TearDown() override {
    if (machine_ && machine_->booted()) (void)PlatformFreePool(&context_, context_.SmramRanges);
  }

  std::unique_ptr<Machine> machine_;
  PlatformContext context_{};
};

}  // namespace

TEST_F(PlatformTest, StartUpFindsEveryServiceTheMachineOffers) {
  Boot();
  EXPECT_EQ(context_.Smst, platform().smm().smst());
  EXPECT_TRUE(IsInSmram(&context_, context_.Smst));
  EXPECT_TRUE(context_.InSmm);
  EXPECT_EQ(context_.BootServices, platform().firmware().boot_services());
  EXPECT_EQ(context_.RuntimeServices, platform().firmware().runtime_services());
  EXPECT_EQ(context_.SmmRuntimeServices, platform().firmware().smm_runtime_services());
  EXPECT_EQ(context_.HobList, platform().hob_list().first());
  EXPECT_EQ(context_.DxeServices, platform().firmware().dxe_services());
  EXPECT_EQ(context_.TickFrequency, 3000000000ull);
  EXPECT_EQ(context_.CommBufferValidation, platform().comm_validator().protocol());
  EXPECT_EQ(context_.SmmStatusCode, platform().status_codes().protocol());

  auto ranges = platform().smram().Descriptors();
  // Asserted because memcmp reads as many descriptors as the machine reports; with a shorter copy
  // it would run past the table.
  ASSERT_EQ(context_.SmramRangeCount, ranges.size());
  EXPECT_EQ(std::memcmp(context_.SmramRanges, ranges.data(),
                        ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR)),
            0);
  // The range table itself is SMRAM pool.
  EXPECT_TRUE(IsInSmram(&context_, context_.SmramRanges));
}

TEST_F(PlatformTest, OptionalServicesMayBeAbsent) {
  MachineConfig config;
  config.smm_runtime_services_table = false;
  config.comm_buffer_validation = false;
  config.smm_status_code = false;
  config.dxe_services = false;
  config.tick_frequency.reset();
  Boot(config);
  // Without the SMM table the context falls back to the ordinary runtime services, so this pointer
  // stays usable where the three below are null.
  EXPECT_EQ(context_.SmmRuntimeServices, context_.RuntimeServices);
  EXPECT_EQ(context_.CommBufferValidation, nullptr);
  EXPECT_EQ(context_.SmmStatusCode, nullptr);
  EXPECT_EQ(context_.DxeServices, nullptr);
  ReportStatusCode(&context_, EFI_PROGRESS_CODE, 0x03108001);  // nothing to report to
  EXPECT_TRUE(platform().status_codes().reports().empty());
}

TEST_F(PlatformTest, StatusCodesReachTheRecorderWithoutData) {
  Boot();
  ReportStatusCode(&context_, EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00051008);
  ASSERT_EQ(platform().status_codes().reports().size(), 1u);
  const auto& r = platform().status_codes().reports()[0];
  EXPECT_EQ(r.type, 0x80000002u);
  EXPECT_EQ(r.value, 0x00051008u);
  EXPECT_EQ(r.instance, 0u);
  EXPECT_FALSE(r.with_caller_id);
  EXPECT_FALSE(r.with_data);
}

TEST_F(PlatformTest, PoolBlocksGoBackToTheAllocatorTheyCameFrom) {
  Boot();
  host::SmramArena& smram = platform().smram();
  host::FirmwareCore& firmware = platform().firmware();
  // Start-up already holds blocks, the range table among them, so the counts below are relative to
  // this one.
  size_t smmBlocks = smram.pool_blocks();

  VOID* smmBlock = PlatformAllocatePool(&context_, 40);
  ASSERT_NE(smmBlock, nullptr);
  EXPECT_TRUE(IsInSmram(&context_, smmBlock));
  EXPECT_EQ(smram.pool_blocks(), smmBlocks + 1);

  void* bootBlock = firmware.AllocateBootPool(40);
  EXPECT_FALSE(IsInSmram(&context_, bootBlock));
  // PlatformFreePool gets no hint about the origin; the address decides. This block lies outside
  // SMRAM, so it goes to boot services: their count drops to 0 and the SMRAM count stays.
  EXPECT_EQ(PlatformFreePool(&context_, bootBlock), EFI_SUCCESS);
  EXPECT_EQ(firmware.boot_pool_blocks(), 0u);
  EXPECT_EQ(smram.pool_blocks(), smmBlocks + 1);

  EXPECT_EQ(PlatformFreePool(&context_, smmBlock), EFI_SUCCESS);
  EXPECT_EQ(smram.pool_blocks(), smmBlocks);
  EXPECT_EQ(smram.bad_frees(), 0u);
  EXPECT_EQ(firmware.bad_frees(), 0u);
  EXPECT_EQ(PlatformFreePool(&context_, nullptr), EFI_SUCCESS);
}

TEST_F(PlatformTest, PoolAndPagesReturnNullWhenSmramIsExhausted) {
  Boot();
  platform().smram().ExhaustPoolAfter(0);
  platform().smram().ExhaustPagesAfter(0);
  EXPECT_EQ(PlatformAllocatePool(&context_, 16), nullptr);
  EXPECT_EQ(PlatformAllocatePages(&context_, 0x1000), nullptr);
  platform().smram().ClearExhaustion();
  // One byte over a page rounds up: 0x1001 needs 2 pages of 0x1000. The free is given the same
  // byte size, from which it gets the same page count.
  VOID* pages = PlatformAllocatePages(&context_, 0x1001);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(platform().smram().pages_in_use(), 2u);
  EXPECT_EQ(PlatformFreePages(&context_, pages, 0x1001), EFI_SUCCESS);
  EXPECT_EQ(PlatformAllocatePages(&context_, 0), nullptr);
  UINTN count = 0;
  // Rounding this size up to whole pages would wrap around to a count of 0, so the failure is
  // reported as false instead.
  EXPECT_FALSE(PagesForSize(~0ull, &count));
  EXPECT_TRUE(PagesForSize(0x2000, &count));
  EXPECT_EQ(count, 2u);
}

TEST_F(PlatformTest, InstallationsShareTheDriversOneHandle) {
  Boot();
  int a = 0, b = 0;
  // The context starts with a null handle. The first installation creates one and stores it, and
  // the second adds its protocol to the same handle.
  ASSERT_EQ(InstallSmmProtocol(&context_, kProtocolA, &a), EFI_SUCCESS);
  ASSERT_NE(context_.ProtocolHandle, nullptr);
  EFI_HANDLE first = context_.ProtocolHandle;
  ASSERT_EQ(InstallSmmProtocol(&context_, kProtocolB, &b), EFI_SUCCESS);
  EXPECT_EQ(context_.ProtocolHandle, first);
  VOID* found = nullptr;
  EXPECT_EQ(platform().smm().protocols().HandleProtocol(first, &kProtocolB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  EXPECT_EQ(LocateSmmProtocol(&context_, kProtocolA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  const EFI_GUID missing = {1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(LocateSmmProtocol(&context_, missing, &found), EFI_NOT_FOUND);
  // found still held &a from the successful lookup, so this shows that a failed one clears it.
  EXPECT_EQ(found, nullptr);
}

TEST_F(PlatformTest, ConfigurationTablesAreFoundInBothTables) {
  Boot();
  EXPECT_EQ(FindSystemConfigurationTable(context_.SystemTable, EFI_HOB_LIST_GUID),
            platform().hob_list().first());
  EXPECT_EQ(FindSmmConfigurationTable(context_.Smst, SmmRuntimeServicesTableGuid),
            platform().firmware().smm_runtime_services());
  EXPECT_EQ(FindSmmConfigurationTable(context_.Smst, EFI_HOB_LIST_GUID), nullptr);
  // The null table must win over the count of 3, or the walk would read through null.
  EXPECT_EQ(FindConfigurationTable(nullptr, 3, EFI_HOB_LIST_GUID), nullptr);
}

TEST_F(PlatformTest, HobsOfTheMachineCarryTheirLayouts) {
  MachineConfig config;
  config.network_stack = 1;
  // 32 equal bytes, so reading the last one, at index 31, tests that the address in the HOB leads
  // to the whole key.
  config.platform_key = host::PlatformKeyConfig{EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 7)};
  config.nvram_flags = 0x02;
  Boot(config);
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(context_.HobList, NvramHobGuid);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob->Header.HobLength % 8, 0u);
  const auto* nvram = reinterpret_cast<const NvramHob*>(hob);
  EXPECT_EQ(nvram->NvramAddress, 0xFF000000u);
  EXPECT_EQ(nvram->SpareAddress, 0xFF040000u);
  EXPECT_EQ(nvram->NvramSize, 0x40000u);
  EXPECT_EQ(nvram->NvramFlags, 0x02u);

  hob = FindGuidHob(context_.HobList, NetworkStackHobGuid);
  ASSERT_NE(hob, nullptr);
  // The 8-byte header and the 16-byte GUID put the data at 24, so offset 28 is the fifth data
  // byte.
  EXPECT_EQ(reinterpret_cast<const UINT8*>(hob)[28], 1);

  hob = FindGuidHob(context_.HobList, PlatformKeyGuid);
  ASSERT_NE(hob, nullptr);
  const auto* key = reinterpret_cast<const PlatformKeyHob*>(hob);
  EXPECT_EQ(key->KeySize, 32u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(key->KeyAddress)[31], 7);
  EXPECT_EQ(std::memcmp(&key->KeyType, &EFI_CERT_SHA256_GUID, 16), 0);
}

TEST(HobWalk, StopsAtTheEndOfListAndSkipsTheFirstHob) {
  const EFI_GUID target = TickFrequencyHobGuid;
  std::vector<uint8_t> end(8, 0);
  end[0] = 0xFF;
  end[1] = 0xFF;
  end[2] = 8;
  host::HobListBuilder builder;
  builder.AddGuidHob(DefaultsGuid, {1, 2, 3})
      .AddRawHob(end)  // an early end-of-list HOB: what follows is not part of the list
      .AddGuidHob(target, {0, 0, 0, 0, 0, 0, 0, 1});
  auto list = builder.Build();
  EXPECT_NE(FindGuidHob(list->first(), DefaultsGuid), nullptr);
  EXPECT_EQ(FindGuidHob(list->first(), target), nullptr);
  EXPECT_EQ(FindGuidHob(nullptr, target), nullptr);

  // A HOB of length 0 cannot be stepped over; the walk ends there.
  std::vector<uint8_t> stuck(8, 0);
  // Type set, length left at 0. Adding 0 to the position would visit this HOB for good, so
  // returning at all is part of what is tested.
  stuck[0] = EFI_HOB_TYPE_GUID_EXTENSION;
  host::HobListBuilder looping;
  looping.AddRawHob(stuck).AddGuidHob(target, {});
  auto list2 = looping.Build();
  EXPECT_EQ(FindGuidHob(list2->first(), target), nullptr);
}

TEST(HobWalk, FindsTheFirstHobOfAName) {
  host::HobListBuilder builder;
  builder.AddGuidHob(DefaultsGuid, {1}).AddGuidHob(DmiArrayGuid, {2}).AddGuidHob(DefaultsGuid, {3});
  auto list = builder.Build();
  const EFI_HOB_GUID_TYPE* first = FindGuidHob(list->first(), DefaultsGuid);
  ASSERT_NE(first, nullptr);
  // The two HOBs of this name hold 1 and 3; the value tells which one was found.
  EXPECT_EQ(*static_cast<const UINT8*>(GuidHobData(first)), 1);
  EXPECT_EQ(GuidHobDataSize(first), 8u);  // one byte, padded to 8
  // The first HOB is the hand-off table, never a match.
  const auto* handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list->first());
  EXPECT_EQ(handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_NE(handoff->EfiEndOfHobList, 0u);
}

TEST(SmramRanges, AddressAndOverlapTestsAtEveryEdge) {
  const EFI_SMRAM_DESCRIPTOR ranges[2] = {{0x1000, 0x1000, 0x1000, 0},
                                          {0x8000, 0x8000, 0x2000, 0}};
  EXPECT_FALSE(AddressInSmramRanges(ranges, 2, 0x0FFF));
  EXPECT_TRUE(AddressInSmramRanges(ranges, 2, 0x1000));
  EXPECT_TRUE(AddressInSmramRanges(ranges, 2, 0x1FFF));
  EXPECT_FALSE(AddressInSmramRanges(ranges, 2, 0x2000));
  EXPECT_TRUE(AddressInSmramRanges(ranges, 2, 0x9FFF));
  EXPECT_FALSE(AddressInSmramRanges(ranges, 0, 0x1000));

  // The end is exclusive: 0x0F00 + 0x100 = 0x1000 touches nothing, one byte more overlaps. An
  // empty range counts as the position of its base. A range that wraps is reported as overlapping
  // whatever it covers: 0x20 bytes from ~0 - 0xF end at 0x10, outside both ranges, yet the answer
  // is true. For the very last byte base plus size is also 0 in 64 bits, but it does not run past
  // the top and is judged by its place.
  struct Case {
    UINT64 base, size;
    bool overlaps;
    const char* what;
  } cases[] = {
      {0x0F00, 0x100, false, "ends right below"},
      {0x0F00, 0x101, true, "last byte is SMRAM's first"},
      {0x2000, 0x10, false, "starts right after"},
      {0x1FFF, 0x10, true, "first byte is SMRAM's last"},
      {0x3000, 0x5000, false, "fills the gap exactly"},
      {0x3000, 0x5001, true, "one byte into the second range"},
      {0x0000, 0x100000, true, "covers everything"},
      {0x1800, 0, true, "empty, but inside"},
      {0x3000, 0, false, "empty, outside"},
      {~0ull - 0xF, 0x20, true, "wraps past the top"},
      {~0ull, 1, false, "the very last byte, outside"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RangeOverlapsSmramRanges(ranges, 2, c.base, c.size), c.overlaps) << c.what;
  }
  // A descriptor reaching the top of the address space.
  const EFI_SMRAM_DESCRIPTOR top = {~0ull - 0xFFF, ~0ull - 0xFFF, 0x1000, 0};
  // Start plus size is 2 to the 64th here, which is 0 in 64 bits. A comparison with that end would
  // put the whole range outside SMRAM.
  EXPECT_TRUE(RangeOverlapsSmramRanges(&top, 1, ~0ull, 1));
  EXPECT_TRUE(AddressInSmramRanges(&top, 1, ~0ull));
}

namespace {

// An access protocol that answers the size query wrongly.
EFI_STATUS EFIAPI BrokenCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* size,
                                     EFI_SMRAM_DESCRIPTOR*) {
  *size = 0;
  // A size query is normally answered with EFI_BUFFER_TOO_SMALL and the needed size. Success with
  // size 0 gives no table to load, and the caller has to treat it as a failure.
  return EFI_SUCCESS;
}

}  // namespace

TEST_F(PlatformTest, SmramRangesNeedTheSizeQueryToSucceed) {
  Boot();
  EFI_SMM_ACCESS2_PROTOCOL broken{};
  broken.GetCapabilities = BrokenCapabilities;
  // Works on a copy, so the range table in context_ stays known to TearDown.
  PlatformContext context = context_;
  EXPECT_TRUE(EFI_ERROR(LoadSmramRanges(&broken, &context)));
  EXPECT_EQ(context.SmramRangeCount, 0u);
  EXPECT_EQ(LoadSmramRanges(nullptr, &context), EFI_NOT_FOUND);
}

TEST_F(PlatformTest, RawSectionsAreReadFromTheFirstVolumeThatHasThem) {
  MachineConfig config;
  config.firmware_files.push_back({DefaultsImageFileGuid, {0xDE, 0xFA, 0x17}});
  Boot(config);
  VOID* buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ(ReadRawSectionFromVolumes(&context_, DefaultsImageFileGuid, &buffer, &size),
            EFI_SUCCESS);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[0], 0xDE);
  EXPECT_EQ(FreeBootPool(&context_, buffer), EFI_SUCCESS);
  // The handle buffer and the section are both given back.
  EXPECT_EQ(platform().firmware().boot_pool_blocks(), 0u);
  EXPECT_EQ(ReadRawSectionFromVolumes(&context_, NvarStoreFileGuid, &buffer, &size),
            EFI_NOT_FOUND);
  // buffer still held the freed block's address; a lookup that finds nothing sets it to null.
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(platform().firmware().boot_pool_blocks(), 0u);
}

TEST_F(PlatformTest, StartKeepsTheContextInSmramAndFailsWithoutSmm) {
  Boot();
  PlatformContext* kept = nullptr;
  // PlatformStart puts the context itself in SMRAM and hands out a pointer. At the end the range
  // table is freed through kept first, since kept cannot be used once its own block is freed; that
  // last free goes through context_.
  ASSERT_EQ(PlatformStart(nullptr, platform().system_table(), &kept), EFI_SUCCESS);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(IsInSmram(kept, kept));
  EXPECT_EQ(kept->Smst, context_.Smst);
  (void)PlatformFreePool(kept, kept->SmramRanges);
  (void)PlatformFreePool(&context_, kept);

  // Copies, so that the machine's own tables keep their LocateProtocol.
  EFI_SYSTEM_TABLE bare = *platform().system_table();
  EFI_BOOT_SERVICES noProtocols = *platform().firmware().boot_services();
  noProtocols.LocateProtocol = nullptr;
  bare.BootServices = &noProtocols;
  PlatformContext none{};
  EXPECT_EQ(PlatformInit(nullptr, &bare, &none), EFI_NOT_FOUND);
  EXPECT_EQ(PlatformInit(nullptr, nullptr, &none), EFI_INVALID_PARAMETER);
}

TEST(TickFrequency, CrystalRatioRoundsAndDefaultsTheCrystal) {
  // The arguments are denominator, numerator and crystal frequency, and a crystal of 0 is taken as
  // 24 MHz: 24,000,000 x 176 / 2 = 2,112,000,000.
  EXPECT_EQ(TickFrequencyFromCrystalRatio(2, 176, 0), 2112000000u);  // 24 MHz x 88
  EXPECT_EQ(TickFrequencyFromCrystalRatio(3, 1, 10), 3u);            // 10/3 rounds to 3
  EXPECT_EQ(TickFrequencyFromCrystalRatio(3, 2, 10), 7u);            // 20/3 rounds to 7
  // A zero denominator gives 0 instead of a division by zero.
  EXPECT_EQ(TickFrequencyFromCrystalRatio(0, 100, 25000000), 0u);
  host::HobListBuilder builder;
  builder.AddTickFrequencyHob(12345);
  auto list = builder.Build();
  EXPECT_EQ(DetermineTickFrequency(list->first()), 12345u);
}
