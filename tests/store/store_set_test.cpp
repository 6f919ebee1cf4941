// The store set: its order, lookups with primary and writable matches, name enumeration across
// stores with deduplication, and the scratch buffer.
#include <gtest/gtest.h>

#include <optional>

#include "tests/store/record_area.h"
#include "tests/store/store_fixture.h"
#include "tests/support/attributes.h"

namespace {

// A defaults image: a bare record area with its own GUID table at the top.
Bytes DefaultsImage(const std::vector<std::pair<const char16_t*, Bytes>>& vars) {
  // Starts from 0xFF, the erased state, before the records are laid in. Each record gets kNvBsRt,
  // including the one the fixture calls "NoRt", which is why a runtime-only listing still returns
  // that name.
  Bytes image(0x200, 0xFF);
  std::vector<AreaVariable> records;
  for (const auto& [name, value] : vars) records.push_back({name, kVendorA, kNvBsRt, value});
  // EXPECT is used because an ASSERT macro needs a function that returns void.
  EXPECT_TRUE(FillRecordArea(&image, 0, records));
  return image;
}

using Name = std::pair<std::u16string, uint32_t>;  // name, GUID Data1

struct SetFixture {
  MemStore Main{0x2000};
  MemStore Volatile{0x400, 0};
  StoreSet Set{};

  explicit SetFixture(UINT32 setFlags) {
    Main.Open();
    Put(u"StdDefaults", DefaultsGuid, kNvBs,
        DefaultsImage({{u"Shared", {0xD0}}, {u"OnlyDef", {0xD1}}, {u"NoRt", {0xD2}}}));
    Put(u"MfgDefaults", DefaultsGuid, kNvBs, DefaultsImage({{u"MfgOnly", {0xF0}}, {u"Shared", {0xF1}}}));
    Put(u"Shared", kVendorA, kNvBsRt, {0x11});
    Put(u"MainOnly", kVendorA, kNvBsRt, {0x12});
    Put(u"Boot", kVendorB, kNvBs, {0x13});  // no runtime access
    Volatile.Open();
    EXPECT_EQ(
        WriteNewRecord(
            &Volatile.Store,
            {.Name = u"Vol", .Guid = &kVendorA, .Attributes = kBsRt, .Data = "v", .DataSize = 1}),
        EFI_SUCCESS);
    Set.SetFlags = setFlags;
    BuildStoreSet(&Set, &Main.Store);
    Set.VolatileStore = AppendStoreEntry(&Set, &Volatile.Store);
  }
  void Put(const char16_t* name, const EFI_GUID& guid, UINT32 attributes, const Bytes& value) {
    EXPECT_EQ(WriteNewRecord(&Main.Store, {.Name = name,
                                           .Guid = &guid,
                                           .Attributes = attributes,
                                           .Data = value.data(),
                                           .DataSize = value.size()}),
              EFI_SUCCESS);
  }
  // One GetNextVariableName step over the set, with its remembered store index.
  EFI_STATUS Next(UINTN* size, char16_t* name, EFI_GUID* guid, bool runtimeOnly = false) {
    return NextNameAcrossStores(size, name, guid, Set.Count, Set.Stores, &Set.EnumIndex,
                                runtimeOnly);
  }
  std::vector<Name> Enumerate(bool runtimeOnly = false) {
    std::vector<Name> names;
    char16_t buffer[64] = {0};
    EFI_GUID guid{};
    for (int guard = 0; guard < 100; ++guard) {
      UINTN size = sizeof(buffer);
      EFI_STATUS s = Next(&size, buffer, &guid, runtimeOnly);
      if (s == EFI_NOT_FOUND) return names;
      EXPECT_EQ(s, EFI_SUCCESS);
      if (s != EFI_SUCCESS) return names;
      EXPECT_EQ(size, 2 * (std::char_traits<char16_t>::length(buffer) + 1));
      names.emplace_back(buffer, guid.Data1);
    }
    ADD_FAILURE() << "enumeration does not end";
    return names;
  }
  Bytes Value(const VariableLocation& at) {
    UINT8* data = nullptr;
    UINTN size = 0;
    EXPECT_TRUE(GetVariableData(at.Record, at.NameSize, at.Store, &data, &size));
    return Bytes(data, data + size);
  }
};

// The expected lists identify a GUID by Data1 alone, which works only while these three values
// differ.
const uint32_t kA = kVendorA.Data1, kB = kVendorB.Data1, kD = DefaultsGuid.Data1;

TEST(StoreSetOrder, BothOrdersAndTheDedupFlag) {
  struct Case {
    UINT32 Flags;
    std::vector<const char*> Order;  // entries before the volatile store
    // The main store has to skip names already listed only when a defaults store stands ahead of
    // it. With flags 0 it comes first and has nothing to compare with.
    bool MainDedup;
  } cases[] = {
      {0, {"main", "std"}, false},
      {SET_DEFAULTS_FIRST, {"std", "main"}, true},
      {SET_MFG_DEFAULTS, {"mfg", "main", "std"}, true},
      {SET_MFG_DEFAULTS | SET_DEFAULTS_FIRST, {"mfg", "std", "main"}, true},
  };
  for (const Case& c : cases) {
    SetFixture f(c.Flags);
    // The extra one is the volatile store. With flags 0 the set holds main, std and volatile, so
    // the count is 3; with both flags it is 4.
    ASSERT_EQ(f.Set.Count, c.Order.size() + 1) << c.Flags;
    EXPECT_EQ(f.Set.EnumIndex, 0u);
    for (size_t i = 0; i < c.Order.size(); ++i) {
      VariableStore* entry = &f.Set.Stores[i];
      std::string kind = c.Order[i];
      if (kind == "main") {
        EXPECT_EQ(f.Set.MainStore, entry);
        EXPECT_EQ(entry->Flags, c.MainDedup ? (STORE_NV | STORE_DEDUP) : STORE_NV) << c.Flags;
      } else {
        EXPECT_EQ(kind == "std" ? f.Set.StdDefaultsStore : f.Set.MfgDefaultsStore, entry) << c.Flags;
        EXPECT_EQ(entry->Flags, kDefaultsStoreFlags);
        // A defaults entry has no write operations and no header in front of its records, unlike
        // the main store it was found in.
        EXPECT_EQ(entry->Ops, nullptr);
        EXPECT_EQ(entry->HeaderSize, 0u);
      }
    }
    EXPECT_EQ(f.Set.VolatileStore, &f.Set.Stores[c.Order.size()]);
    // The main entry was scanned: writes can go on where the records end.
    EXPECT_EQ(f.Set.MainStore->FreePtr, f.Main.Store.FreePtr);
    EXPECT_TRUE(IsStoreTailClean(f.Set.MainStore));
  }
}

TEST(StoreSetOrder, MissingDefaultsTakeNoEntry) {
  MemStore main(0x400);
  main.Open();
  VariableStore untouched{};
  // A marker value: if the named image is absent, the call must return false and leave the
  // caller's descriptor as it was.
  untouched.Size = 0x1234;
  EXPECT_FALSE(OpenEmbeddedStore(kStdDefaultsName, &main.Store, &untouched));
  EXPECT_EQ(untouched.Size, 0x1234u);
  StoreSet set{};
  // Both flags ask for defaults, but the main store is empty, so the set shrinks to the main entry
  // alone and the two defaults pointers stay null.
  set.SetFlags = SET_MFG_DEFAULTS | SET_DEFAULTS_FIRST;
  BuildStoreSet(&set, &main.Store);
  EXPECT_EQ(set.Count, 1u);
  EXPECT_EQ(set.MainStore, &set.Stores[0]);
  EXPECT_EQ(set.StdDefaultsStore, nullptr);
  EXPECT_EQ(set.MfgDefaultsStore, nullptr);
}

// The primary match is the first one in set order, and the writable match is the copy that an
// update would go to. With defaults first, "Shared" gives 0xD0 from the std store as primary and
// 0x11 from the main store as writable.
TEST(FindVariable, PrimaryAndWritableMatches) {
  struct Case {
    UINT32 Flags;
    const char16_t* Name;
    bool Found;
    Bytes Primary;
    bool PrimaryIsDefault;
    // Empty when the name exists only in a defaults store, as "OnlyDef" does. The lookup then
    // succeeds while the writable record stays null, so callers must check both.
    std::optional<Bytes> Writable;
  } cases[] = {
      {SET_DEFAULTS_FIRST, u"Shared", true, {0xD0}, true, Bytes{0x11}},
      {0, u"Shared", true, {0x11}, false, Bytes{0x11}},
      {SET_MFG_DEFAULTS | SET_DEFAULTS_FIRST, u"Shared", true, {0xF1}, true, Bytes{0x11}},
      {SET_MFG_DEFAULTS, u"Shared", true, {0xF1}, true, Bytes{0x11}},
      {0, u"OnlyDef", true, {0xD1}, true, std::nullopt},
      {SET_DEFAULTS_FIRST, u"OnlyDef", true, {0xD1}, true, std::nullopt},
      {SET_DEFAULTS_FIRST, u"MainOnly", true, {0x12}, false, Bytes{0x12}},
      {0, u"Nowhere", false, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SetFixture f(c.Flags);
    std::string what = "flags " + std::to_string(c.Flags) + " " +
                       std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name));
    VariableLocation primary{}, writable{};
    ASSERT_EQ(FindVariable(&f.Set, c.Name, &kVendorA, &primary, &writable), c.Found) << what;
    if (!c.Found) {
      EXPECT_EQ(primary.Record, nullptr);
      continue;
    }
    EXPECT_EQ(f.Value(primary), c.Primary) << what;
    EXPECT_EQ((primary.Store->Flags & STORE_DEFAULTS) != 0, c.PrimaryIsDefault) << what;
    EXPECT_EQ(primary.ChainEnd, LastInChain(primary.Record, primary.Store));
    if (c.Writable) {
      ASSERT_NE(writable.Record, nullptr) << what;
      EXPECT_EQ(writable.Store, f.Set.MainStore) << what;
      EXPECT_EQ(f.Value(writable), *c.Writable) << what;
    } else {
      EXPECT_EQ(writable.Record, nullptr) << what;
    }
    // Without the writable query only the primary match is looked for.
    VariableLocation only{};
    EXPECT_TRUE(FindVariable(&f.Set, c.Name, &kVendorA, &only, nullptr));
    EXPECT_EQ(only.Record, primary.Record);
  }
}

TEST(FindVariable, UpdatedValueIsTheChainEnd) {
  SetFixture f(SET_DEFAULTS_FIRST);
  VariableLocation primary{}, writable{};
  ASSERT_TRUE(FindVariable(&f.Set, u"MainOnly", &kVendorA, &primary, &writable));
  ASSERT_EQ(AppendDataRecord(writable.Store, writable.Store->Ops,
                             {.Header = writable.Record,
                              .StoredNameSize = writable.NameSize,
                              .ChainEnd = writable.ChainEnd,
                              .Attributes = kNvBsRt,
                              .Data = "\x77",
                              .DataSize = 1}),
            EFI_SUCCESS);
  ASSERT_TRUE(FindVariable(&f.Set, u"MainOnly", &kVendorA, &primary, &writable));
  EXPECT_NE(primary.ChainEnd, primary.Record);
  EXPECT_EQ(f.Value(primary), Bytes{0x77});
}

// A stand-in index: answers what the test tells it.
struct FakeIndex {
  IndexVerdict Verdict;
  VariableLocation Hit;
  int Calls = 0;
};
// The lookup hook is a plain function pointer and cannot capture a test's local object, so the
// fake is reached through this global.
FakeIndex* g_fake = nullptr;
IndexVerdict FakeLookup(NameIndex*, StoreSet*, const CHAR16*, const EFI_GUID*, VariableLocation* hit) {
  ++g_fake->Calls;
  *hit = g_fake->Hit;
  return g_fake->Verdict;
}

TEST(FindVariable, ConsultsTheIndexFirst) {
  SetFixture f(SET_DEFAULTS_FIRST);
  FakeIndex fake{};
  g_fake = &fake;
  // FakeLookup ignores this pointer and answers through g_fake, so it never reads the object as a
  // NameIndex.
  f.Set.Index = reinterpret_cast<NameIndex*>(&fake);
  f.Set.IndexLookup = FakeLookup;
  VariableLocation primary{}, writable{};

  // A conclusive miss ends the search at once, even though "Shared" is present in the stores. An
  // inconclusive one falls back to scanning them.
  fake.Verdict = INDEX_MISS_CONCLUSIVE;
  EXPECT_FALSE(FindVariable(&f.Set, u"Shared", &kVendorA, &primary, &writable));
  fake.Verdict = INDEX_MISS_INCONCLUSIVE;
  EXPECT_TRUE(FindVariable(&f.Set, u"Shared", &kVendorA, &primary, &writable));
  EXPECT_EQ(writable.Store, f.Set.MainStore);

  // A hit in a defaults store: the writable match is searched after that store only.
  VariableStore* std = f.Set.StdDefaultsStore;
  UINTN nameSize = 0;
  NvarRecord* inStd = FindInStore(u"Shared", &kVendorA, std, &nameSize);
  fake.Verdict = INDEX_HIT;
  // The record has never been updated, so it is also its own chain end and is given twice.
  fake.Hit = {inStd, inStd, std, nameSize};
  ASSERT_TRUE(FindVariable(&f.Set, u"Shared", &kVendorA, &primary, &writable));
  EXPECT_EQ(primary.Record, inStd);
  EXPECT_EQ(writable.Store, f.Set.MainStore);
  EXPECT_EQ(f.Value(writable), Bytes{0x11});
  // A hit in a writable store answers both.
  VariableLocation main = writable;
  // The std store still holds "Shared" ahead of the main store, yet the index's answer decides:
  // the main record becomes both primary and writable.
  fake.Hit = main;
  ASSERT_TRUE(FindVariable(&f.Set, u"Shared", &kVendorA, &primary, &writable));
  EXPECT_EQ(primary.Record, main.Record);
  EXPECT_EQ(writable.Record, main.Record);
  // Two misses and two hits: each FindVariable call asks the index exactly once.
  EXPECT_EQ(fake.Calls, 4);
  g_fake = nullptr;
}

// A name and GUID pair is listed where it is first met, and later copies are skipped. With flags
// 0, "Shared" appears among the main store's names and the std copy is dropped; with defaults
// first it is the other way round. "MfgOnly" appears only when the set includes the manufacturing
// store.
TEST(NextNameAcrossStores, ListsEachVariableOnceInBothOrders) {
  struct Case {
    UINT32 Flags;
    std::vector<Name> Expected;
  } cases[] = {
      {0,
       {{u"StdDefaults", kD}, {u"MfgDefaults", kD}, {u"Shared", kA}, {u"MainOnly", kA},
        {u"Boot", kB}, {u"OnlyDef", kA}, {u"NoRt", kA}, {u"Vol", kA}}},
      {SET_DEFAULTS_FIRST,
       {{u"Shared", kA}, {u"OnlyDef", kA}, {u"NoRt", kA}, {u"StdDefaults", kD}, {u"MfgDefaults", kD},
        {u"MainOnly", kA}, {u"Boot", kB}, {u"Vol", kA}}},
      {SET_MFG_DEFAULTS | SET_DEFAULTS_FIRST,
       {{u"MfgOnly", kA}, {u"Shared", kA}, {u"OnlyDef", kA}, {u"NoRt", kA}, {u"StdDefaults", kD},
        {u"MfgDefaults", kD}, {u"MainOnly", kA}, {u"Boot", kB}, {u"Vol", kA}}},
  };
  for (const Case& c : cases) {
    SetFixture f(c.Flags);
    EXPECT_EQ(f.Enumerate(), c.Expected) << c.Flags;
    // Reaching the end puts the index back to 0, which lets the next walk start without any setup.
    EXPECT_EQ(f.Set.EnumIndex, 0u);
    // A second walk gives the same list.
    EXPECT_EQ(f.Enumerate(), c.Expected) << c.Flags;
  }
}

TEST(NextNameAcrossStores, RuntimeOnlyListing) {
  SetFixture f(SET_DEFAULTS_FIRST);
  std::vector<Name> names = f.Enumerate(true);
  // "StdDefaults", "MfgDefaults" and "Boot" drop out because they were written without runtime
  // access. The values inside the std image are judged by their own attributes and stay listed.
  std::vector<Name> expected = {{u"Shared", kA}, {u"OnlyDef", kA}, {u"NoRt", kA},
                                {u"MainOnly", kA}, {u"Vol", kA}};
  EXPECT_EQ(names, expected);
  // A name without runtime access is no position to continue from.
  char16_t name[16] = u"Boot";
  EFI_GUID guid = kVendorB;
  UINTN size = sizeof(name);
  EXPECT_EQ(NextNameAcrossStores(&size, name, &guid, f.Set.Count, f.Set.Stores, nullptr, true),
            EFI_INVALID_PARAMETER);
}

TEST(NextNameAcrossStores, RestartsWhenTheNameBelongsToAnEarlierStore) {
  SetFixture f(0);  // main, std, volatile
  char16_t name[32] = u"Vol";
  EFI_GUID guid = kVendorA;
  UINTN size = sizeof(name);
  // Index 2 is the right store for "Vol". It is the last name of the last store, so the step ends
  // the enumeration and resets the index.
  f.Set.EnumIndex = 2;
  EXPECT_EQ(f.Next(&size, name, &guid), EFI_NOT_FOUND);
  EXPECT_EQ(f.Set.EnumIndex, 0u);

  // "Shared" lives in the main store (0) but the remembered index says volatile (2).
  std::u16string shared = u"Shared";
  std::copy(shared.begin(), shared.end() + 1, name);
  guid = kVendorA;
  size = sizeof(name);
  f.Set.EnumIndex = 2;
  ASSERT_EQ(f.Next(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"MainOnly");
  // The index has moved back to the store where the name was found, so the following step
  // continues from there.
  EXPECT_EQ(f.Set.EnumIndex, 0u);

  // An unknown name is an invalid position.
  std::u16string unknown = u"Unknown";
  std::copy(unknown.begin(), unknown.end() + 1, name);
  size = sizeof(name);
  EXPECT_EQ(f.Next(&size, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::u16string(name), u"Unknown");
}

TEST(NextNameAcrossStores, BufferOneCharacterTooSmall) {
  SetFixture f(0);
  // The last name of the main store; the next one, "OnlyDef", is in the StdDefaults store.
  char16_t name[32] = u"Boot";
  EFI_GUID guid = kVendorB;
  // Seven characters take 14 bytes, and the terminator raises the need to 16. The failed call
  // reports 16 and leaves the name and GUID at "Boot", so the caller can retry from the same
  // position with a larger buffer.
  UINTN size = 2 * 7;  // "OnlyDef" needs 16 bytes
  f.Set.EnumIndex = 0;
  EXPECT_EQ(f.Next(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(std::u16string(name), u"Boot");
  EXPECT_EQ(guid.Data1, kB);
  size = 16;
  ASSERT_EQ(f.Next(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"OnlyDef");
  // The step crossed from the main store (0) into the std store (1).
  EXPECT_EQ(f.Set.EnumIndex, 1u);
}

TEST(NextNameAcrossStores, EnumerationSurvivesAReinitialisedStore) {
  SetFixture f(SET_DEFAULTS_FIRST);
  char16_t name[32] = {0};
  EFI_GUID guid{};
  UINTN size = sizeof(name);
  // Five steps pass the three std defaults and then "StdDefaults" and "MfgDefaults", so the walk
  // stops in the middle of the main store.
  for (int i = 0; i < 5; ++i) {
    size = sizeof(name);
    ASSERT_EQ(f.Next(&size, name, &guid), EFI_SUCCESS);
  }
  EXPECT_EQ(std::u16string(name), u"MfgDefaults");
  // As after a rewrite: cursors are reset and enumeration restarts from the first store.
  InitStore(f.Set.MainStore);
  ScanStoreEnd(f.Set.MainStore);
  // Index 0 is now the std store, while the name held by the caller is in the main store at index
  // 1. The step has to find its place by name, and it continues with "MainOnly" without repeating
  // or losing an entry.
  f.Set.EnumIndex = 0;
  size = sizeof(name);
  ASSERT_EQ(f.Next(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"MainOnly");
}

TEST(NextNameInStore, CursorAndErrors) {
  SetFixture f(0);
  VariableStore* main = f.Set.MainStore;
  char16_t name[32] = {0};
  EFI_GUID guid{};
  UINTN size = sizeof(name);
  ASSERT_EQ(NextNameInStore(&size, name, &guid, main, false), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"StdDefaults");
  EXPECT_EQ(main->EnumCursor, main->FirstRecord);
  EXPECT_EQ(NextNameInStore(nullptr, name, &guid, main, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextNameInStore(&size, nullptr, &guid, main, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextNameInStore(&size, name, nullptr, main, false), EFI_INVALID_PARAMETER);
  // A stale cursor is ignored: the name is looked up again.
  main->EnumCursor = reinterpret_cast<NvarRecord*>(main->Base + 3);
  size = sizeof(name);
  ASSERT_EQ(NextNameInStore(&size, name, &guid, main, false), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"MfgDefaults");
}

TEST(ReadFromStore, ArgumentsAndSizes) {
  SetFixture f(0);
  VariableStore* main = f.Set.MainStore;
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(ReadFromStore(u"Shared", nullptr, nullptr, &size, nullptr, main, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFromStore(u"Shared", &kVendorA, nullptr, nullptr, nullptr, main, nullptr),
            EFI_INVALID_PARAMETER);
  // A null buffer is accepted only with size 0, which is how a caller asks for the needed size; a
  // null buffer said to hold one byte is an error.
  size = 1;
  EXPECT_EQ(ReadFromStore(u"Shared", &kVendorA, nullptr, &size, nullptr, main, nullptr),
            EFI_INVALID_PARAMETER);
  size = 0;
  NvarRecord* record = nullptr;
  // The size query also delivers the attributes and the record, although the status is an error.
  // When the name is not found, the record pointer is cleared, so an earlier result cannot be
  // mistaken for a new one.
  EXPECT_EQ(ReadFromStore(u"Shared", &kVendorA, &attributes, &size, nullptr, main, &record),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_NE(record, nullptr);
  size = 0;
  EXPECT_EQ(ReadFromStore(u"Gone", &kVendorA, nullptr, &size, nullptr, main, &record), EFI_NOT_FOUND);
  EXPECT_EQ(record, nullptr);
  // Defaults carry STORE_NV: a default reads as non-volatile.
  size = 1;
  UINT8 value = 0;
  EXPECT_EQ(ReadFromStore(u"OnlyDef", &kVendorA, &attributes, &size, &value, f.Set.StdDefaultsStore,
                          nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(value, 0xD1);
}

TEST(ScratchBuffer, ThreeEqualSlots) {
  // Each slot is a third of the memory, here 0x1000 bytes, and that is also the largest request:
  // 0x1001 is refused even while all slots are free.
  std::vector<UINT8> memory(3 * 0x1000);
  ScratchBuffer scratch{};
  ScratchInit(&scratch, memory.data(), static_cast<UINT32>(memory.size()));
  EXPECT_EQ(ScratchAcquire(&scratch, 0x1001), nullptr);
  UINT8* a = ScratchAcquire(&scratch, 0x1000);
  UINT8* b = ScratchAcquire(&scratch, 1);
  // A request takes a whole slot whatever its size, so even zero bytes use up the third one.
  UINT8* c = ScratchAcquire(&scratch, 0);
  EXPECT_EQ(a, memory.data());
  EXPECT_EQ(b, memory.data() + 0x1000);
  EXPECT_EQ(c, memory.data() + 0x2000);
  EXPECT_EQ(ScratchAcquire(&scratch, 1), nullptr) << "a fourth slot";
  ScratchRelease(&scratch, b + 1);  // not a slot start: ignored
  EXPECT_EQ(ScratchAcquire(&scratch, 1), nullptr);
  ScratchRelease(&scratch, b);
  EXPECT_EQ(ScratchAcquire(&scratch, 1), b);
  ScratchRelease(&scratch, a);
  ScratchRelease(&scratch, c);
  EXPECT_EQ(ScratchAcquire(&scratch, 1), a) << "lowest free slot first";
}

}  // namespace
