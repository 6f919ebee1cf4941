// QueryVariableInfo over a small store set: argument rules, store choice, and free room measured
// on a compacted copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/test_store_set.h"
#include "services/query_variable_info.h"
#include "store/store_set.h"

namespace {

// Each output starts at 0xAAAA, a marker for "not written", so a test can tell a field the query
// left alone from one it set to zero.
struct Sizes {
  UINT64 Maximum = 0xAAAA;
  UINT64 Remaining = 0xAAAA;
  UINT64 MaxVariable = 0xAAAA;
};

EFI_STATUS Query(ServiceContext* context, UINT32 attributes, Sizes* sizes) {
  return QueryVariableInfo(context, attributes, &sizes->Maximum, &sizes->Remaining,
                           &sizes->MaxVariable);
}

// Size of a record written for an ASCII name with a table GUID and no extension.
UINT64 RecordSize(const std::u16string& name, size_t dataSize) {
  // The name takes one byte per character plus its terminator, so the formula fits ASCII names
  // only. "Kept" with 3 data bytes gives 10 + 1 + 5 + 3 = 19.
  return 10 + 1 + (name.size() + 1) + dataSize;
}

TEST(QueryVariableInfo, AttributeAndPointerRules) {
  TestStoreSet t{TestStoreSetOptions{}};
  struct Case {
    UINT32 attributes;
    EFI_STATUS expected;
    const char* why;
  };
  // Two rules reject a mask: runtime access needs boot-service access beside it, and bits outside
  // 0x7F are refused even when valid ones accompany them. Non-volatile or boot-service access
  // alone is enough to pass.
  const Case cases[] = {
      {0, EFI_INVALID_PARAMETER, "no attributes"},
      {EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER, "runtime access alone"},
      {EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER,
       "runtime access without boot-service access"},
      {0x80, EFI_INVALID_PARAMETER, "unknown bit"},
      {0x87, EFI_INVALID_PARAMETER, "unknown bit with valid ones"},
      {0x80000007, EFI_INVALID_PARAMETER, "high bit"},
      {EFI_VARIABLE_NON_VOLATILE, EFI_SUCCESS, "non-volatile alone"},
      {EFI_VARIABLE_BOOTSERVICE_ACCESS, EFI_SUCCESS, "boot-service alone"},
      {0x07, EFI_SUCCESS, "NV, BS, RT"},
      {0x0F, EFI_SUCCESS, "hardware error record"},
      {0x27, EFI_SUCCESS, "time-based authenticated"},
      {0x47, EFI_SUCCESS, "append write"},
      {0x7F, EFI_SUCCESS, "every known bit"},
  };
  for (const Case& c : cases) {
    Sizes sizes;
    EXPECT_EQ(Query(&t.service, c.attributes, &sizes), c.expected) << c.why;
  }
  UINT64 a = 0, b = 0;
  EXPECT_EQ(QueryVariableInfo(&t.service, 7, nullptr, &a, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(&t.service, 7, &a, nullptr, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(&t.service, 7, &a, &b, nullptr), EFI_INVALID_PARAMETER);
  // The mask must be back to zero after the failed calls as well as the successful ones, since a
  // slot kept by one query would be lost to later ones.
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
}

TEST(QueryVariableInfo, EmptyStoresReportTheirWholeRoomLessOneGuidSlot) {
  TestStoreSetOptions options;
  options.MainSize = 128 * 1024;
  options.VolatileSize = 16 * 1024;
  TestStoreSet t{options};
  Sizes main;
  ASSERT_EQ(Query(&t.service, 0x07, &main), EFI_SUCCESS);
  EXPECT_EQ(main.Maximum, 128u * 1024);
  // An empty store has no GUID in its table yet, so the first new variable would need a slot. Its
  // 16 bytes are taken off beforehand: 131072 - 16 = 131056.
  EXPECT_EQ(main.Remaining, 128u * 1024 - 16);
  EXPECT_EQ(main.MaxVariable, 0xFFFFu - 26) << "capped at the largest record";

  Sizes volatileStore;
  // Without the non-volatile bit the query measures the volatile store. Its room is below the
  // 0xFFFF record cap, so the limit comes from the room itself: 16384 - 16 - 26 = 16342.
  ASSERT_EQ(Query(&t.service, 0x06, &volatileStore), EFI_SUCCESS);
  EXPECT_EQ(volatileStore.Maximum, 16u * 1024);
  EXPECT_EQ(volatileStore.Remaining, 16u * 1024 - 16);
  EXPECT_EQ(volatileStore.MaxVariable, 16u * 1024 - 16 - 26);
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
}

TEST(QueryVariableInfo, SupersededAndDeletedRecordsCountAsFree) {
  TestStoreSet t{TestStoreSetOptions{}};
  const std::u16string counter = u"Counter";
  // Every round fills the data with a different byte, so no write repeats the stored value and
  // only the tenth one is live at the end.
  for (UINT8 i = 0; i < 10; ++i) {
    ASSERT_EQ(t.Set(counter, kVendorGuidA, kNvBsRt, std::vector<uint8_t>(100, i)), EFI_SUCCESS);
  }
  ASSERT_EQ(t.Set(u"Gone", kVendorGuidB, kNvBsRt, std::vector<uint8_t>(500, 1)), EFI_SUCCESS);
  ASSERT_EQ(t.Delete(u"Gone", kVendorGuidB), EFI_SUCCESS);
  ASSERT_EQ(t.Set(u"Kept", kVendorGuidA, kNvBs, {1, 2, 3}), EFI_SUCCESS);
  const VariableStore* main = t.Main();
  const UINT64 usedInPlace = static_cast<UINT64>(main->FreePtr - main->Base);

  Sizes sizes;
  ASSERT_EQ(Query(&t.service, 0x07, &sizes), EFI_SUCCESS);
  // The compacted copy holds one record per live variable and the one GUID both use.
  const UINT64 live = RecordSize(counter, 100) + RecordSize(u"Kept", 3);
  // Live records are 119 bytes for "Counter" and 19 for "Kept", 138 in all. Two GUID slots, one in
  // use and one held back for a new GUID, add 32, so Remaining is Size - 170.
  EXPECT_EQ(sizes.Remaining, main->Size - live - 16 * (1 + 1));
  // Measured in place, the table still has slots for both vendor GUIDs, and the reserve makes
  // three. Compaction drops the deleted variable's GUID along with the old records.
  EXPECT_GT(sizes.Remaining, main->Size - usedInPlace - 16 * 3) << "more than the free tail";
  EXPECT_EQ(sizes.MaxVariable, sizes.Remaining - 26);
  // The query changes nothing in the store itself.
  EXPECT_EQ(static_cast<UINT64>(main->FreePtr - main->Base), usedInPlace);
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
}

TEST(QueryVariableInfo, MaximumVariableSizeNearAFullStore) {
  // One record of a one-character name in a 256-byte store: room = 256 - record - 2 GUID slots.
  struct Case {
    size_t dataSize;
    UINT64 remaining;
    UINT64 maxVariable;
  };
  const Case cases[] = {
      {191, 20, 0},  // less than a record header
      {185, 26, 0},  // exactly a record header
      {184, 27, 1},
      {100, 111, 85},
  };
  // With 184 data bytes the record is 10 + 1 + 2 + 184 = 197, which leaves 256 - 197 - 32 = 27
  // and, past the 26-byte header, 1 byte for a variable. At 26 or less the result must stop at 0
  // and not wrap around as an unsigned value.
  for (const Case& c : cases) {
    TestStoreSetOptions options;
    options.MainSize = 256;
    options.VolatileSize = 4096;
    TestStoreSet t{options};
    ASSERT_EQ(t.Set(u"V", kVendorGuidA, kNvBsRt, std::vector<uint8_t>(c.dataSize, 0x5A)),
              EFI_SUCCESS)
        << c.dataSize;
    Sizes sizes;
    ASSERT_EQ(Query(&t.service, 0x03, &sizes), EFI_SUCCESS);
    EXPECT_EQ(sizes.Maximum, 256u);
    EXPECT_EQ(sizes.Remaining, c.remaining) << c.dataSize;
    EXPECT_EQ(sizes.MaxVariable, c.maxVariable) << c.dataSize;
  }
}

TEST(QueryVariableInfo, NoScratchSlotForTheCopy) {
  TestStoreSet t{TestStoreSetOptions{}};
  UINT8* held[kScratchSlots];
  // Even a one-byte request occupies a whole slot, so this loop leaves none for the compacted
  // copy.
  for (UINT8*& slot : held) slot = ScratchAcquire(&t.set.Scratch, 1);
  Sizes sizes;
  EXPECT_EQ(Query(&t.service, 0x07, &sizes), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t.set.Scratch.InUseMask, (1u << kScratchSlots) - 1) << "other holders keep slots";
  EXPECT_EQ(sizes.Remaining, 0xAAAAu) << "outputs untouched on failure";
  for (UINT8* slot : held) ScratchRelease(&t.set.Scratch, slot);
  // The same query succeeds once the slots are free, which shows that the failure left no lasting
  // state behind.
  EXPECT_EQ(Query(&t.service, 0x07, &sizes), EFI_SUCCESS);
}

TEST(QueryVariableInfo, MissingStoreOrContext) {
  TestStoreSet t{TestStoreSetOptions{}};
  t.set.VolatileStore = nullptr;
  Sizes sizes;
  EXPECT_EQ(Query(&t.service, 0x06, &sizes), EFI_INVALID_PARAMETER);
  // Only the store chosen by the attributes has to exist, so a non-volatile query still works
  // without a volatile store.
  EXPECT_EQ(Query(&t.service, 0x07, &sizes), EFI_SUCCESS);
  EXPECT_EQ(Query(nullptr, 0x07, &sizes), EFI_NOT_READY);
}

TEST(QueryVariableInfo, EntryPointUsesTheActiveContext) {
  TestStoreSet t{TestStoreSetOptions{}};
  SetActiveServiceContext(&t.service);
  Sizes sizes;
  EXPECT_EQ(SmmQueryVariableInfo(0x07, &sizes.Maximum, &sizes.Remaining, &sizes.MaxVariable),
            EFI_SUCCESS);
  EXPECT_EQ(sizes.Maximum, t.Main()->Size);
  EXPECT_EQ(SmmQueryVariableInfo(0x04, &sizes.Maximum, &sizes.Remaining, &sizes.MaxVariable),
            EFI_INVALID_PARAMETER);
  // The active context points into the local store set, so it must be cleared before that set is
  // destroyed.
  SetActiveServiceContext(nullptr);
}

TEST(SpaceLeftInStore, DamagedDescriptorReportsNoRoom) {
  std::vector<UINT8> image(1024, 0xFF);
  VariableStore store = {};
  store.Base = image.data();
  store.Size = image.size();
  store.FreePtr = image.data() + image.size() + 8;
  EXPECT_EQ(SpaceLeftInStore(&store).Remaining, 0u);
  // The tail is 20 bytes, but three GUID slots need 48. Unsigned subtraction would turn that
  // shortfall into a huge amount of room, so both results must be zero.
  store.FreePtr = image.data() + image.size() - 20;
  store.GuidCount = 3;  // the table would overlap the records
  EXPECT_EQ(SpaceLeftInStore(&store).Remaining, 0u);
  EXPECT_EQ(SpaceLeftInStore(&store).MaxVariableSize, 0u);
}

}  // namespace
