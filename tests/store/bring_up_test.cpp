#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/guids.h"
#include "host/counterpart/counterpart.h"
#include "host/machine.h"
#include "platform/system_hobs.h"
#include "store/bring_up.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "tests/store/bring_up_rig.h"

using bringup::B;
using bringup::Bytes;
using bringup::Counterpart;
using bringup::kVendor;
using bringup::Rig;
using bringup::Var;

namespace {

constexpr UINT32 kFormattedHeaderSize = host::kFormattedAreaHeaderSize;

// Raw data of an NVRAM HOB (after the GUID HOB header).
Bytes NvramHobData(UINT64 address, UINT64 spare, UINT32 size, UINT32 flags) {
  NvramHob hob{};
  hob.NvramAddress = address;
  hob.SpareAddress = spare;
  hob.NvramSize = size;
  hob.NvramFlags = flags;
  // The machine's extra_hobs pair a GUID with the data alone, so the copy starts behind the GUID
  // HOB header, which stays zero here and is dropped.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&hob) + sizeof(EFI_HOB_GUID_TYPE);
  return Bytes(p, p + sizeof(NvramHob) - sizeof(EFI_HOB_GUID_TYPE));
}

// Erased flash reads as 0xFF, so this holds only while no record or header has been written to the
// range.
bool AllErased(const UINT8* p, size_t n) {
  return std::all_of(p, p + n, [](UINT8 b) { return b == 0xFF; });
}

// Empties the volatile store again, as a fresh start would have it.
void ClearVolatile(Rig& rig) {
  // The order matters: the bytes are erased first, the end of the store is then scanned from the
  // blank image, and the index is rebuilt last because its old entries describe records that are
  // gone.
  VariableStore* vol = rig.set()->VolatileStore;
  std::memset(vol->Base, 0xFF, vol->Size);
  InitStore(vol);
  ScanStoreEnd(vol);
  IndexRebuild(&rig.state->Index);
}

// Turns off the machine's own NVRAM HOB. Tests use this either to boot with none at all or to put
// a hand-made one into extra_hobs without a second HOB competing with it.
host::MachineConfig WithoutHob() {
  host::MachineConfig config = bringup::SmallConfig();
  config.nvram_hob = false;
  return config;
}

}  // namespace

TEST(StoreBringUp, WithoutHobBuildsAMemoryOnlyStore) {
  Rig rig(WithoutHob());
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  StoreState* s = rig.state.get();
  VariableStore* main = rig.main();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->Size, kMemoryOnlyStoreSize);
  EXPECT_EQ(main->HeaderSize, 0u);
  EXPECT_EQ(main->Flags, STORE_NV);
  EXPECT_EQ(main->Ops, &s->MemoryOps.Ops);
  EXPECT_TRUE(AllErased(main->Base, main->Size));
  EXPECT_TRUE(rig.platformHost().smram().Contains(main->Base));
  EXPECT_EQ(rig.set()->SetFlags, SET_MEMORY_ONLY);  // the rebuild request is gone again
  EXPECT_EQ(s->Hob, nullptr);
  EXPECT_FALSE(s->HasFlash);
  // Scratch space is three units. Here a unit is as large as the main store; the next test shows
  // the lower bound that applies to smaller stores.
  EXPECT_EQ(rig.set()->Scratch.TotalSize, 3u * kMemoryOnlyStoreSize);
  // Main, then the volatile store as the last entry.
  ASSERT_EQ(rig.set()->Count, 2u);
  VariableStore* vol = rig.set()->VolatileStore;
  EXPECT_EQ(vol, &rig.set()->Stores[1]);
  EXPECT_EQ(vol->Size, kVolatileStoreSize);
  EXPECT_EQ(vol->Flags, 0);
  EXPECT_EQ(vol->HeaderSize, 0u);
  EXPECT_TRUE(AllErased(vol->Base, vol->Size));
  EXPECT_TRUE(IndexExists(&s->Index));
  EXPECT_EQ(rig.set()->Index, &s->Index);
  // Without StdDefaults the rebuild ran (and found no firmware image).
  EXPECT_TRUE(s->DefaultsMissing);
  EXPECT_EQ(rig.platformHost().status_codes().Count(kStatusCodeProgress,
                                                    kStatusValueDefaultsRebuild),
            1u);
}

TEST(StoreBringUp, SmallNvramGetsTheMinimumScratchUnit) {
  host::MachineConfig config = bringup::SmallConfig();
  // Both areas shrink to 0x8000 bytes and stay adjacent, so they fill only the first 0x10000 of
  // the 0x20000 bytes of flash. That keeps the areas' extent distinct from the region length
  // checked at the end.
  config.nvram_size = 0x8000;
  config.spare_offset = 0x8000;
  Rig rig(config);
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  VariableStore* main = rig.main();
  EXPECT_EQ(main->Size, 0x8000u);
  // Three units of the store's own size would be 0x18000 bytes; the minimum unit of 0x10000 raises
  // the total to 0x30000.
  EXPECT_EQ(rig.set()->Scratch.TotalSize, 3u * 0x10000);
  // A blank flash is formatted and the flash store serves the main store.
  EXPECT_TRUE(rig.state->HasFlash);
  EXPECT_EQ(main->Ops, &rig.state->Flash.Ops);
  EXPECT_EQ(main->HeaderSize, kFormattedHeaderSize);
  // The format may have put either area into service.
  EXPECT_EQ(std::min(rig.state->Flash.PrimaryArea, rig.state->Flash.SpareArea), config.flash_base);
  EXPECT_EQ(std::max(rig.state->Flash.PrimaryArea, rig.state->Flash.SpareArea),
            config.flash_base + 0x8000);
  // The flash region's memory-space descriptor is kept for the area switch.
  EXPECT_EQ(rig.state->Range.BaseAddress, config.flash_base);
  EXPECT_EQ(rig.state->Range.Length, config.flash_size);
}

TEST(StoreBringUp, NvramRangeIsTheRegionHoldingBothAreasOrZero) {
  struct Case {
    const char* what;
    UINT64 spareOffset;
    bool dxeServices;
    bool kept;
  };
  // The region is 0x20000 bytes long. A spare area at 0x10000 ends at 0x10000 + 0x10000 = 0x20000,
  // exactly on the boundary, and still fits; one at 0x18000 ends at 0x28000 and does not.
  const std::vector<Case> cases = {
      {"both areas in the flash region", 0x10000, true, true},
      {"spare area runs past the region", 0x18000, true, false},
      {"no DXE services", 0x10000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::MachineConfig config = WithoutHob();
    const UINT64 base = config.flash_base;
    // Memory-only over a blank flash: the start fails, after the range was looked up.
    config.extra_hobs = {
        {NvramHobGuid, NvramHobData(base, base + c.spareOffset, 0x10000, SET_MEMORY_ONLY)}};
    config.dxe_services = c.dxeServices;
    Rig rig(config);
    // The status alone can't tell the cases apart, as the start fails in all of them. The Rig
    // keeps its state after a failed boot, so the range recorded on the way can still be read.
    EXPECT_TRUE(EFI_ERROR(rig.Boot()));
    EXPECT_EQ(rig.state->Range.BaseAddress, c.kept ? base : 0u);
    EXPECT_EQ(rig.state->Range.Length, c.kept ? config.flash_size : 0u);
  }
}

TEST(StoreBringUp, BadHobsAndMissingServicesFailTheStart) {
  struct Case {
    const char* what;
    Bytes hob;
    bool flashAccess;
    EFI_STATUS expected;
  };
  const UINT64 base = 0xFF000000;
  // The size 0 row has a good address and the last row has a complete HOB, so the size and the
  // absent flash service are what fail them. The missing service is reported as not found, unlike
  // the bad HOB data.
  const std::vector<Case> cases = {
      {"address 0", NvramHobData(0, 0, 0x10000, 0), true, EFI_INVALID_PARAMETER},
      {"size 0", NvramHobData(base, 0, 0, 0), true, EFI_INVALID_PARAMETER},
      {"too short", Bytes(20, 0), true, EFI_INVALID_PARAMETER},
      {"no flash service", NvramHobData(base, base + 0x10000, 0x10000, 0), false, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::MachineConfig config = WithoutHob();
    config.extra_hobs = {{NvramHobGuid, c.hob}};
    config.flash_access = c.flashAccess;
    Rig rig(config);
    EXPECT_EQ(rig.Boot(), c.expected);
  }
}

TEST(StoreBringUp, MemoryOnlyWithUnusableFlashFailsWithoutFormatting) {
  constexpr size_t kStateOffset = 72 + 23;
  for (bool formattedOnce : {true, false}) {
    SCOPED_TRACE(formattedOnce ? "volume headers without a usable area" : "blank flash");
    Rig rig;
    if (formattedOnce) {
      ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
      const UINT8 erased = 0xFF;
      // The same byte is erased in both areas, at offsets 95 and 0x10000 + 95, so neither area is
      // left for the start to fall back on. The rest of what the first boot formatted stays in
      // place.
      rig.machine.flash().Load(kStateOffset, &erased, 1);
      rig.machine.flash().Load(0x10000 + kStateOffset, &erased, 1);
    }
    // Taken after the damage above, so the comparison at the end covers only what the memory-only
    // boot does to the flash.
    Bytes before(rig.machine.flash().data(), rig.machine.flash().data() + 0x20000);
    rig.config().nvram_flags = SET_MEMORY_ONLY;
    // The two errors tell the situations apart: corrupted when formatted headers are present but
    // unusable, invalid parameter when the flash is blank. Neither may lead to a format in
    // memory-only mode.
    EXPECT_EQ(rig.Boot(), formattedOnce ? EFI_VOLUME_CORRUPTED : EFI_INVALID_PARAMETER);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), rig.machine.flash().data()));
  }
}

TEST(StoreBringUp, OutOfSmramFailsAndAMissingIndexPoolDoesNot) {
  {
    Rig rig;
    rig.StartPlatform();
    // The limit is set between StartPlatform and BringUpStores, so that allocations made by the
    // platform start don't use it up and the failure falls inside the bring-up.
    rig.platformHost().smram().ExhaustPagesAfter(0);
    EXPECT_EQ(BringUpStores(rig.state.get()), EFI_OUT_OF_RESOURCES);
  }
  for (size_t pages : {1, 2}) {  // main image, then volatile image
    Rig rig;
    rig.StartPlatform();
    rig.platformHost().smram().ExhaustPagesAfter(pages);
    EXPECT_EQ(BringUpStores(rig.state.get()), EFI_OUT_OF_RESOURCES) << pages;
  }
  Rig rig;
  rig.StartPlatform();
  // Only the pool is exhausted, while page allocations still succeed. The images come from pages
  // and the index from the pool, so the stores come up and just the index is lost.
  rig.platformHost().smram().ExhaustPoolAfter(0);
  ASSERT_EQ(BringUpStores(rig.state.get()), EFI_SUCCESS);
  EXPECT_FALSE(IndexExists(&rig.state->Index));
  // The set must not point at the unusable index; a null pointer here is what sends lookups down
  // the linear path.
  EXPECT_EQ(rig.set()->Index, nullptr);
  // Lookups still work, linearly.
  ASSERT_EQ(rig.Write(rig.main(), {u"Linear", kVendor, B({1})}), EFI_SUCCESS);
  EXPECT_EQ(rig.Read(u"Linear", kVendor), B({1}));
}

TEST(StoreBringUp, RebuildRequestRunsAndIsClearedInTheHob) {
  Rig rig;
  rig.config().firmware_files = {
      {DefaultsImageFileGuid, bringup::BuildDefaultsImage({{u"Lang", kVendor, B({'e', 'n'})}})}};
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  // Written into the flash-backed store after the first boot. The value is in no defaults image,
  // so its absence later proves that the rebuild discarded the old content.
  ASSERT_EQ(rig.Write(rig.main(), {u"Extra", kVendor, B({7})}), EFI_SUCCESS);

  rig.config().nvram_flags = SET_REBUILD_DEFAULTS;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  ASSERT_NE(rig.state->Hob, nullptr);
  // The request is cleared in the HOB itself as well as in the set's flags, so code that reads the
  // HOB later in this boot doesn't find it still pending.
  EXPECT_EQ(rig.state->Hob->NvramFlags & SET_REBUILD_DEFAULTS, 0u);
  EXPECT_EQ(rig.set()->SetFlags & SET_REBUILD_DEFAULTS, 0u);
  EXPECT_FALSE(rig.state->DefaultsMissing);
  // Status codes are counted per boot, because a boot replaces the platform. The count of 1
  // therefore belongs to this rebuild, not to the first boot's, and the third boot starts again
  // from 0.
  EXPECT_EQ(rig.platformHost().status_codes().Count(kStatusCodeProgress,
                                                    kStatusValueDefaultsRebuild),
            1u);
  // A load of defaults: only the defaults remain.
  EXPECT_FALSE(rig.Read(u"Extra", kVendor));
  EXPECT_EQ(rig.Read(u"Lang", kVendor), B({'e', 'n'}));

  // The next boot (the HOB asks no more) leaves the store alone.
  rig.config().nvram_flags = 0;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.platformHost().status_codes().Count(kStatusCodeProgress,
                                                    kStatusValueDefaultsRebuild),
            0u);
}

TEST(StoreBringUp, HandOffImportsTheVolatileStoreAndIsDeleted) {
  Rig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  Counterpart counterpart(rig.main()->Size, rig.main()->HeaderSize);
  counterpart.WriteVolatile({u"EarlyVolatile", kVendor, B({0xAB}), kBsRt});
  counterpart.Leave(rig.platformHost());

  ASSERT_EQ(TakeOverMailbox(rig.state.get()), EFI_SUCCESS);
  EXPECT_EQ(rig.Read(u"EarlyVolatile", kVendor), B({0xAB}));
  EXPECT_EQ(rig.platformHost().firmware().variables().Find(kMailboxVariableName,
                                                           VariableSmmGuid),
            nullptr);
  const CounterpartStores& kept = rig.state->Counterpart;
  EXPECT_EQ(kept.MirrorControl, counterpart.mirrorControl);
  EXPECT_EQ(kept.MainBase, counterpart.main.data());
  EXPECT_EQ(kept.MainSize, counterpart.main.size());
  EXPECT_EQ(kept.MainHeaderSize, rig.main()->HeaderSize);
  EXPECT_EQ(kept.VolatileBase, counterpart.volatileImage.data());
  EXPECT_EQ(kept.VolatileSize, kVolatileStoreSize);
  EXPECT_EQ(rig.state->ReadyNotify, &Counterpart::Ready);
  // Not memory-only: the main store is the flash's, untouched by the counterpart's copy.
  counterpart.WriteMain({u"CounterpartMain", kVendor, B({1})});
  EXPECT_FALSE(rig.Read(u"CounterpartMain", kVendor));
  // The index knows the imported variable.
  VariableLocation hit{};
  EXPECT_EQ(IndexLookup(&rig.state->Index, rig.set(), u"EarlyVolatile", &kVendor, &hit),
            INDEX_HIT);
}

TEST(StoreBringUp, MemoryOnlyMainStoreIsTheCounterparts) {
  Rig rig;
  rig.config().firmware_files = {
      {DefaultsImageFileGuid, bringup::BuildDefaultsImage({{u"Dflt", kVendor, B({3})}})}};
  // This ordinary boot has to come first: a memory-only start doesn't format, and fails on a blank
  // flash.
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);  // formats the flash and installs the defaults
  ASSERT_EQ(rig.Write(rig.main(), {u"OnFlash", kVendor, B({1})}), EFI_SUCCESS);

  rig.config().nvram_flags = SET_MEMORY_ONLY;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.main()->Ops, &rig.state->MemoryOps.Ops);
  EXPECT_EQ(rig.Read(u"OnFlash", kVendor), B({1}));  // read from flash, not formatted
  EXPECT_EQ(rig.Read(u"Dflt", kVendor), B({3}));

  // The counterpart's copy: the same image, without OnFlash, with other defaults.
  Counterpart counterpart(rig.main()->Size, rig.main()->HeaderSize);
  std::memcpy(counterpart.main.data(), rig.main()->Base, rig.main()->Size);
  // The constructor scanned a blank image. After the copy the descriptor has to be scanned again,
  // or WriteMain would still take the store to end where it did when empty and write over the
  // copied records.
  counterpart.Describe(&counterpart.mainDescriptor, counterpart.main, rig.main()->HeaderSize,
                       STORE_NV);
  for (const char16_t* name : {u"OnFlash", kStdDefaultsName}) {
    // This compares pointers, not text. It works because the loop variable holds the very pointer
    // kStdDefaultsName gives.
    const EFI_GUID& guid = name == kStdDefaultsName ? DefaultsGuid : kVendor;
    NvarRecord* record = FindInStore(name, &guid, &counterpart.mainDescriptor, nullptr);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(MarkRecordDeleted(&counterpart.mainDescriptor, record), EFI_SUCCESS);
  }
  counterpart.WriteMain({u"InCounterpart", kVendor, B({2})});
  // The value of this variable is a record area of its own. Dflt is 4 in it and 3 in the flash
  // copy, so the value read back shows which defaults store is in use.
  counterpart.WriteMain({kStdDefaultsName, DefaultsGuid,
                         bringup::BuildRecordArea({{u"Dflt", kVendor, B({4})}})});
  counterpart.Leave(rig.platformHost());

  ASSERT_EQ(TakeOverMailbox(rig.state.get()), EFI_SUCCESS);
  EXPECT_FALSE(rig.Read(u"OnFlash", kVendor));
  EXPECT_EQ(rig.Read(u"InCounterpart", kVendor), B({2}));
  // The defaults store follows the imported image.
  EXPECT_EQ(rig.Read(u"Dflt", kVendor), B({4}));
}

TEST(StoreBringUp, HandOffWithWrongSizesOrMissingIsRefused) {
  Rig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(TakeOverMailbox(rig.state.get()), EFI_NOT_FOUND);

  {
    Counterpart counterpart(rig.main()->Size, rig.main()->HeaderSize, 0x8000);
    counterpart.Leave(rig.platformHost());
    EXPECT_EQ(TakeOverMailbox(rig.state.get()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(rig.state->Counterpart.MirrorControl, nullptr);  // nothing to mirror into
    EXPECT_EQ(rig.platformHost().firmware().variables().Find(kMailboxVariableName,
                                                             VariableSmmGuid),
              nullptr);
  }
  {
    // The main size matters only for a memory-only main store.
    Counterpart counterpart(0x1000, 0);
    counterpart.Leave(rig.platformHost());
    EXPECT_EQ(TakeOverMailbox(rig.state.get()), EFI_SUCCESS);
  }
  {
    Counterpart counterpart(rig.main()->Size, 0);
    counterpart.record.ReadyNotify = 0;
    counterpart.Leave(rig.platformHost());
    EXPECT_EQ(TakeOverMailbox(rig.state.get()), EFI_INVALID_PARAMETER);
  }
  {
    // A hand-off variable of another size.
    rig.platformHost().firmware().variables().Put(kMailboxVariableName, VariableSmmGuid,
                                                  kBsRt, Bytes(16, 0));
    EXPECT_EQ(TakeOverMailbox(rig.state.get()), EFI_INVALID_PARAMETER);
  }
  Rig memoryOnly(WithoutHob());
  ASSERT_EQ(memoryOnly.Boot(), EFI_SUCCESS);
  Counterpart small(0x1000, 0);
  small.Leave(memoryOnly.platformHost());
  EXPECT_EQ(TakeOverMailbox(memoryOnly.state.get()), EFI_INVALID_PARAMETER);
}

// Every range of the hand-off that SMM reads or writes must lie wholly outside SMRAM; one byte
// inside is enough to refuse the whole hand-off.
TEST(StoreBringUp, HandOffRangesTouchingSmramAreRefused) {
  Rig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  const UINT64 smramBase = reinterpret_cast<UINT64>(rig.platformHost().smram().base());
  const UINT64 smramEnd = smramBase + rig.platformHost().smram().size();
  UINT8* inside = static_cast<UINT8*>(PlatformAllocatePool(&rig.platform, 0x2F0));
  ASSERT_NE(inside, nullptr);

  struct Case {
    const char* what;
    void (*aim)(Counterpart& c, UINT64 smramBase, UINT64 smramEnd, UINT8* inside);
    EFI_STATUS expected;
  };
  const std::vector<Case> cases = {
      {"mirror control ends one byte into SMRAM",
       [](Counterpart& c, UINT64 b, UINT64, UINT8*) { c.record.MirrorControl = b - 1; },
       EFI_SECURITY_VIOLATION},
      {"mirror control just below SMRAM",
       [](Counterpart& c, UINT64 b, UINT64, UINT8*) { c.record.MirrorControl = b - 2; },
       EFI_SUCCESS},
      {"mirror control just above SMRAM",
       [](Counterpart& c, UINT64, UINT64 e, UINT8*) { c.record.MirrorControl = e; }, EFI_SUCCESS},
      {"main image ends one byte into SMRAM",
       [](Counterpart& c, UINT64 b, UINT64, UINT8*) {
         c.mainDescriptor.Base = reinterpret_cast<UINT8*>(b - c.mainDescriptor.Size + 1);
       },
       EFI_SECURITY_VIOLATION},
      {"volatile image starts in the last SMRAM byte",
       [](Counterpart& c, UINT64, UINT64 e, UINT8*) {
         c.volatileDescriptor.Base = reinterpret_cast<UINT8*>(e - 1);
       },
       EFI_SECURITY_VIOLATION},
      {"volatile image wraps the address space",
       [](Counterpart& c, UINT64, UINT64, UINT8*) {
         c.volatileDescriptor.Base = reinterpret_cast<UINT8*>(~UINT64{0} - 0xFFF);
       },
       EFI_SECURITY_VIOLATION},
      {"main image size reaching over SMRAM",
       [](Counterpart& c, UINT64 b, UINT64, UINT8*) {
         c.mainDescriptor.Size = b - reinterpret_cast<UINT64>(c.mainDescriptor.Base) + 1;
       },
       EFI_SECURITY_VIOLATION},
      {"context in SMRAM",
       [](Counterpart& c, UINT64, UINT64, UINT8* in) {
         std::memcpy(in, &c.context, sizeof(c.context));
         c.record.Context = reinterpret_cast<UINT64>(in);
       },
       EFI_SECURITY_VIOLATION},
      {"main descriptor in SMRAM",
       [](Counterpart& c, UINT64, UINT64, UINT8* in) {
         std::memcpy(in, &c.mainDescriptor, sizeof(VariableStore));
         c.context.MainStore = reinterpret_cast<UINT64>(in);
       },
       EFI_SECURITY_VIOLATION},
      {"volatile descriptor in SMRAM",
       [](Counterpart& c, UINT64, UINT64, UINT8* in) {
         std::memcpy(in, &c.volatileDescriptor, sizeof(VariableStore));
         c.context.VolatileStore = reinterpret_cast<UINT64>(in);
       },
       EFI_SECURITY_VIOLATION},
      {"ready notification in SMRAM",
       [](Counterpart& c, UINT64, UINT64, UINT8* in) {
         c.record.ReadyNotify = reinterpret_cast<UINT64>(in);
       },
       EFI_SECURITY_VIOLATION},
      {"null volatile image",
       [](Counterpart& c, UINT64, UINT64, UINT8*) { c.volatileDescriptor.Base = nullptr; },
       EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Counterpart counterpart(rig.main()->Size, rig.main()->HeaderSize);
    counterpart.WriteVolatile({u"Probe", kVendor, B({5}), kBsRt});
    c.aim(counterpart, smramBase, smramEnd, inside);
    counterpart.Leave(rig.platformHost());
    // Refused before anything is imported.
    ClearVolatile(rig);
    EXPECT_EQ(TakeOverMailbox(rig.state.get()), c.expected);
    EXPECT_EQ(rig.Read(u"Probe", kVendor).has_value(), c.expected == EFI_SUCCESS);
    EXPECT_EQ(rig.state->Counterpart.MirrorControl != nullptr, c.expected == EFI_SUCCESS);
    rig.state->Counterpart = CounterpartStores{};
  }
  (void)PlatformFreePool(&rig.platform, inside);
}
