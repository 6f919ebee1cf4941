#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/guids.h"
#include "services/defaults.h"
#include "store/bring_up.h"
#include "store/copy_engine.h"
#include "store/record_writer.h"
#include "store/store_reclaim.h"
#include "tests/store/bring_up_rig.h"

using bringup::B;
using bringup::Bytes;
using bringup::kVendor;
using bringup::Rig;
using bringup::Var;

namespace {

const std::vector<Var> kStandard = {
    {u"A", kVendor, B({1})},
    {u"L", kVendor, B({2})},
    {u"PK", EFI_GLOBAL_VARIABLE, B({0xD0})},
    {u"BootOrder", EFI_GLOBAL_VARIABLE, B({2, 0})},
    {u"Boot0002", EFI_GLOBAL_VARIABLE, B({0xD2})},
};
const std::vector<Var> kManufacturing = {
    {u"A", kVendor, B({9})},
    {u"M", kVendor, B({8})},
};

Bytes FirmwareImage() { return bringup::BuildDefaultsImage(kStandard, kManufacturing); }

// What the user set before defaults were (re)applied.
const std::vector<Var> kUserVariables = {
    {u"PK", EFI_GLOBAL_VARIABLE, B({0x11})},        // has a default, preserved
    {u"KEK", EFI_GLOBAL_VARIABLE, B({0x22})},       // no default, preserved
    {u"BootOrder", EFI_GLOBAL_VARIABLE, B({1, 0})},  // has a default, kept by the boot-order hook
    {u"Boot0001", EFI_GLOBAL_VARIABLE, B({0x31})},  // no default, named by BootOrder
    {u"Boot0002", EFI_GLOBAL_VARIABLE, B({0x32})},  // has a default, not named by BootOrder
    {u"A", kVendor, B({5})},                        // has a default
    {u"C", kVendor, B({7})},                        // no default
};

// Live variable names of one store.
std::vector<std::u16string> NamesIn(VariableStore* store) {
  std::vector<std::u16string> names;
  CHAR16 name[128] = {0};
  EFI_GUID guid{};
  for (;;) {
    UINTN size = sizeof(name);
    if (NextNameInStore(&size, name, &guid, store, false) != EFI_SUCCESS) break;
    names.emplace_back(name);
  }
  return names;
}

// A flash whose main store holds the user variables and no defaults, then a boot that finds the
// firmware image: the defaults are installed.
void BootWithUserVariablesThenDefaults(Rig& rig) {
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  for (const Var& v : kUserVariables) ASSERT_EQ(rig.Write(rig.main(), v), EFI_SUCCESS);
  rig.config().firmware_files = {{DefaultsImageFileGuid, FirmwareImage()}};
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
}

size_t ProgressCodes(Rig& rig, UINT32 value) {
  return rig.platformHost().status_codes().Count(kStatusCodeProgress, value);
}

}  // namespace

TEST(DefaultsStores, MissingStdDefaultsAreInstalledFromTheFirmwareImage) {
  Rig rig;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  for (const Var& v : kUserVariables) ASSERT_EQ(rig.Write(rig.main(), v), EFI_SUCCESS);
  // No defaults file in the firmware: the store stays as it was.
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(rig.state->DefaultsMissing);
  EXPECT_EQ(ProgressCodes(rig, kStatusValueDefaultsRebuild), 1u);
  EXPECT_EQ(ProgressCodes(rig, kStatusValueStoreRewrite), 0u);
  EXPECT_EQ(rig.Read(u"A", kVendor), B({5}));

  rig.config().firmware_files = {{DefaultsImageFileGuid, FirmwareImage()}};
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(rig.state->DefaultsMissing);
  EXPECT_EQ(ProgressCodes(rig, kStatusValueStoreRewrite), 1u);
  EXPECT_TRUE(Rig::ReadIn(rig.main(), kStdDefaultsName, DefaultsGuid));
  EXPECT_TRUE(Rig::ReadIn(rig.main(), kMfgDefaultsName, DefaultsGuid));
  // Variables with a standard default were dropped and read their default; the others survive.
  EXPECT_FALSE(Rig::ReadIn(rig.main(), u"A", kVendor));
  EXPECT_EQ(rig.Read(u"A", kVendor), B({1}));
  EXPECT_EQ(rig.Read(u"PK", EFI_GLOBAL_VARIABLE), B({0xD0}));
  EXPECT_EQ(rig.Read(u"BootOrder", EFI_GLOBAL_VARIABLE), B({2, 0}));
  EXPECT_EQ(rig.Read(u"L", kVendor), B({2}));
  EXPECT_EQ(rig.Read(u"C", kVendor), B({7}));
  EXPECT_EQ(rig.Read(u"KEK", EFI_GLOBAL_VARIABLE), B({0x22}));
  EXPECT_EQ(rig.Read(u"Boot0001", EFI_GLOBAL_VARIABLE), B({0x31}));
  EXPECT_FALSE(rig.Read(u"M", kVendor));  // manufacturing defaults are not in the set

  // Installed once: the next boot finds them and leaves the store alone.
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_FALSE(rig.state->DefaultsMissing);
  EXPECT_EQ(ProgressCodes(rig, kStatusValueDefaultsRebuild), 0u);
  EXPECT_EQ(rig.Read(u"A", kVendor), B({1}));

  // With the manufacturing defaults asked for, they come first.
  rig.config().nvram_flags = SET_MFG_DEFAULTS;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Read(u"A", kVendor), B({9}));
  EXPECT_EQ(rig.Read(u"M", kVendor), B({8}));
  EXPECT_EQ(rig.Read(u"L", kVendor), B({2}));
}

TEST(DefaultsStores, LoadDefaultsLeavesOnlyTheDefaultsVariables) {
  Rig rig;
  BootWithUserVariablesThenDefaults(rig);
  ASSERT_EQ(rig.Write(rig.main(), {u"A", kVendor, B({6})}), EFI_SUCCESS);  // after the install

  rig.config().nvram_flags = SET_REBUILD_DEFAULTS;
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  std::vector<std::u16string> names = NamesIn(rig.main());
  EXPECT_EQ(names, (std::vector<std::u16string>{kStdDefaultsName, kMfgDefaultsName}));
  for (const Var& v : kStandard) EXPECT_EQ(rig.Read(v.name, v.guid), v.data);
  EXPECT_FALSE(rig.Read(u"C", kVendor));
  EXPECT_FALSE(rig.Read(u"KEK", EFI_GLOBAL_VARIABLE));
}

// Which user variables survive a rebuild from the store's own defaults, per rebuild flags.
TEST(DefaultsStores, RebuildFlagsChooseWhatSurvives) {
  const std::map<UINT32, std::vector<std::u16string>> kept = {
      {0, {}},
      {REBUILD_KEEP_NO_DEFAULT, {u"KEK", u"Boot0001", u"C"}},
      {REBUILD_KEEP_PRESERVED, {u"PK", u"KEK", u"BootOrder", u"Boot0001"}},
      {REBUILD_KEEP_NO_DEFAULT | REBUILD_KEEP_PRESERVED,
       {u"PK", u"KEK", u"BootOrder", u"Boot0001", u"C"}},
  };
  for (const auto& [flags, survivors] : kept) {
    SCOPED_TRACE(flags);
    Rig rig;
    BootWithUserVariablesThenDefaults(rig);
    // Put back what the install dropped, so every user variable is in the store again.
    for (const Var& v : kUserVariables) {
      if (!Rig::ReadIn(rig.main(), v.name, v.guid)) ASSERT_EQ(rig.Write(rig.main(), v), EFI_SUCCESS);
    }
    ASSERT_EQ(RebuildWithDefaults(rig.state.get(), rig.main(), FALSE, flags), EFI_SUCCESS);
    for (const Var& v : kUserVariables) {
      bool survives = std::find(survivors.begin(), survivors.end(), v.name) != survivors.end();
      std::optional<Bytes> inMain = Rig::ReadIn(rig.main(), v.name, v.guid);
      EXPECT_EQ(inMain.has_value(), survives) << std::string(v.name.begin(), v.name.end());
      if (survives && inMain) EXPECT_EQ(*inMain, v.data);
    }
    EXPECT_TRUE(Rig::ReadIn(rig.main(), kStdDefaultsName, DefaultsGuid));
    EXPECT_TRUE(Rig::ReadIn(rig.main(), kMfgDefaultsName, DefaultsGuid));
    // Whatever was dropped reads its default again.
    EXPECT_EQ(rig.Read(u"A", kVendor), B({1}));
    EXPECT_EQ(rig.Read(u"Boot0002", EFI_GLOBAL_VARIABLE), B({0xD2}));
  }
}

TEST(DefaultsStores, ReplacedStdDefaultsAndAReclaimKeepDefaultsFound) {
  Rig rig;
  rig.config().nvram_flags = SET_MFG_DEFAULTS;
  BootWithUserVariablesThenDefaults(rig);
  StoreSet* set = rig.set();
  ASSERT_NE(set->StdDefaultsStore, nullptr);
  ASSERT_NE(set->MfgDefaultsStore, nullptr);

  // StdDefaults replaced the way a write does it: old record deleted, new one appended.
  NvarRecord* old = FindInStore(kStdDefaultsName, &DefaultsGuid, rig.main(), nullptr);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(MarkRecordDeleted(rig.main(), old), EFI_SUCCESS);
  ASSERT_EQ(rig.Write(rig.main(),
                      {kStdDefaultsName, DefaultsGuid,
                       bringup::BuildRecordArea({{u"L", kVendor, B({22})}})}),
            EFI_SUCCESS);
  ReopenDefaultsStores(set);
  EXPECT_EQ(rig.Read(u"L", kVendor), B({22}));
  EXPECT_FALSE(rig.Read(u"Boot0002", EFI_GLOBAL_VARIABLE));
  EXPECT_EQ(rig.Read(u"A", kVendor), B({9}));  // manufacturing lookups unchanged
  EXPECT_EQ(rig.Read(u"M", kVendor), B({8}));

  // A reclaim moves the new StdDefaults down over the deleted one.
  UINT8* before = set->StdDefaultsStore->Base;
  VariableStore copy{};
  ASSERT_EQ(CompactStoreCopy(set, rig.main(), nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
  ASSERT_EQ(RewriteStore(set, rig.main(), &copy, rig.main()->Ops, nullptr), EFI_SUCCESS);
  ScratchRelease(&set->Scratch, copy.Base);
  EXPECT_LT(set->StdDefaultsStore->Base, before);
  EXPECT_EQ(rig.Read(u"L", kVendor), B({22}));
  EXPECT_EQ(rig.Read(u"A", kVendor), B({9}));
  EXPECT_EQ(rig.Read(u"C", kVendor), B({7}));

  // The same after a restart from what the flash holds.
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Read(u"L", kVendor), B({22}));
  EXPECT_EQ(rig.Read(u"M", kVendor), B({8}));
}

TEST(DefaultsStores, ADefaultsVariableThatDisappearedLeavesAnEmptyStore) {
  Rig rig;
  BootWithUserVariablesThenDefaults(rig);
  NvarRecord* record = FindInStore(kStdDefaultsName, &DefaultsGuid, rig.main(), nullptr);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(MarkRecordDeleted(rig.main(), record), EFI_SUCCESS);
  ReopenDefaultsStores(rig.set());
  VariableStore* entry = rig.set()->StdDefaultsStore;
  EXPECT_EQ(entry->Base, rig.main()->Base);
  EXPECT_EQ(entry->Size, 0u);
  EXPECT_FALSE(rig.Read(u"A", kVendor));
  EXPECT_EQ(rig.Read(u"C", kVendor), B({7}));
}

TEST(DefaultsStores, KeepFilters) {
  Rig rig;
  BootWithUserVariablesThenDefaults(rig);
  StoreSet* set = rig.set();
  EXPECT_TRUE(HasDefault(set, kStdDefaultsName, &DefaultsGuid));
  EXPECT_TRUE(HasDefault(set, kMfgDefaultsName, &DefaultsGuid));
  EXPECT_FALSE(HasDefault(set, kStdDefaultsName, &kVendor));
  EXPECT_TRUE(HasDefault(set, u"A", &kVendor));
  EXPECT_FALSE(HasDefault(set, u"C", &kVendor));
  EXPECT_FALSE(HasDefault(set, u"M", &kVendor));  // manufacturing store not in this set

  for (UINT32 flags = 0; flags < 4; ++flags) {
    DefaultsRebuildContext context = {set, set->StdDefaultsStore, flags};
    EXPECT_FALSE(DefaultsRebuildFilter(&context, kStdDefaultsName, &DefaultsGuid));
    EXPECT_FALSE(DefaultsRebuildFilter(&context, kMfgDefaultsName, &DefaultsGuid));
    // Without a StdDefaults store nothing has a default.
    DefaultsRebuildContext none = {set, nullptr, flags};
    EXPECT_EQ(DefaultsRebuildFilter(&none, u"A", &kVendor), (flags & 1) != 0);
  }
}

TEST(DefaultsStores, AFailedRebuildLeavesTheStoreAsItWas) {
  Rig rig;
  BootWithUserVariablesThenDefaults(rig);
  rig.config().firmware_files.clear();
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  Bytes before(rig.main()->Base, rig.main()->Base + rig.main()->Size);

  // No firmware image to read: the status of the read, nothing written.
  EXPECT_EQ(RebuildWithDefaults(rig.state.get(), rig.main(), TRUE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Bytes(rig.main()->Base, rig.main()->Base + rig.main()->Size), before);

  // No scratch slot for the copy.
  ScratchBuffer* scratch = &rig.set()->Scratch;
  std::vector<UINT8*> held;
  for (UINT8* slot; (slot = ScratchAcquire(scratch, 1)) != nullptr;) held.push_back(slot);
  EXPECT_EQ(RebuildWithDefaults(rig.state.get(), rig.main(), FALSE, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bytes(rig.main()->Base, rig.main()->Base + rig.main()->Size), before);
  // Only the copy's slot free: a value buffer cannot be had either.
  ScratchRelease(scratch, held.back());
  EXPECT_EQ(RebuildWithDefaults(rig.state.get(), rig.main(), FALSE, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bytes(rig.main()->Base, rig.main()->Base + rig.main()->Size), before);
  for (UINT8* slot : held) ScratchRelease(scratch, slot);
  EXPECT_EQ(scratch->InUseMask, 0);

  // A read-only store cannot be rewritten.
  VariableStore readOnly = *rig.main();
  readOnly.Ops = nullptr;
  EXPECT_EQ(RebuildWithDefaults(rig.state.get(), &readOnly, FALSE, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Bytes(rig.main()->Base, rig.main()->Base + rig.main()->Size), before);
}
