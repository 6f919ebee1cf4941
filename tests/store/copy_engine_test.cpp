// The copy engine: keep-filter lists, the boot-order copy hook, CopyVariable's probe and the
// compacted copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/copy_engine.h"
#include "test_store_set.h"

namespace {

// Reads from one store through a fixed 4096-byte buffer. A failed read gives an empty vector, just
// like a variable with an empty value, so callers that care must look at the status.
std::vector<uint8_t> ReadValue(VariableStore* store, const std::u16string& name,
                               const EFI_GUID& guid, EFI_STATUS* status = nullptr,
                               UINT32* attributes = nullptr) {
  std::vector<uint8_t> value(4096);
  UINTN size = value.size();
  EFI_STATUS s =
      ReadFromStore(name.c_str(), &guid, attributes, &size, value.data(), store, nullptr);
  if (status) *status = s;
  value.resize(EFI_ERROR(s) ? 0 : size);
  return value;
}

bool Holds(VariableStore* store, const std::u16string& name, const EFI_GUID& guid) {
  return FindInStore(name.c_str(), &guid, store, nullptr) != nullptr;
}

// Counts records as they lie in the store, including those that a later update replaced. The first
// one is validated before the walk because an empty store has no record to start NextRecord from.
int RecordCount(VariableStore* store) {
  int n = 0;
  NvarRecord* r = reinterpret_cast<NvarRecord*>(store->Base + store->HeaderSize);
  if (!IsValidRecord(r, store)) return 0;
  for (; r != nullptr; r = NextRecord(r, store)) ++n;
  return n;
}

// Encodes entries as little-endian 16-bit values, the layout of the BootOrder variable: 0x00AF
// becomes the bytes AF 00.
std::vector<uint8_t> BootOrder(std::initializer_list<uint16_t> entries) {
  std::vector<uint8_t> v;
  for (uint16_t e : entries) {
    v.push_back(static_cast<uint8_t>(e));
    v.push_back(static_cast<uint8_t>(e >> 8));
  }
  return v;
}

struct FilterCase {
  const char* Name;
  const EFI_GUID* Guid;
  bool Protected;
  bool Global;
};

TEST(CopyFilters, ProtectedAndGlobalListsMatchWholeNamesOrAnyNameUnderTheirGuid) {
  // The near misses matter most: PKx shows that a listed name is not a prefix, SecureBootSetup and
  // KEK under another GUID show that the name alone isn't enough, and a variable really called *
  // gets no wildcard treatment.
  const FilterCase cases[] = {
      {"KEK", &EFI_GLOBAL_VARIABLE, true, true},
      {"PK", &EFI_GLOBAL_VARIABLE, true, true},
      {"PKx", &EFI_GLOBAL_VARIABLE, false, true},
      {"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, false},
      {"anything", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, false},
      {"SecureBootSetup", &SecureBootSetupGuid, true, false},
      {"SecureBootSetup", &EFI_GLOBAL_VARIABLE, false, true},
      {"Whatever", &PreserveAnyNameGuid, true, false},
      {"ConIn", &EFI_GLOBAL_VARIABLE, true, true},
      {"ConOut", &EFI_GLOBAL_VARIABLE, true, true},
      {"ErrOut", &EFI_GLOBAL_VARIABLE, false, true},
      {"TlsCaCertificate", &EFI_TLS_CA_CERTIFICATE_GUID, true, false},
      {"NetworkStackVar", &NetworkStackVarGuid, true, false},
      {"DeploymentModeNv", &DeploymentModeNvGuid, true, false},
      {"VendorKeysNv", &VendorKeysNvGuid, true, false},
      {"DmiArray7", &DmiArrayGuid, true, false},
      {"BootOrder", &EFI_GLOBAL_VARIABLE, false, true},
      {"Anything", &PlatformGlobalVariableGuid, false, true},
      {"*", &kVendorGuidA, false, false},
      {"KEK", &kVendorGuidA, false, false},
  };
  for (const FilterCase& c : cases) {
    std::u16string name = U16(c.Name);
    EXPECT_EQ(ProtectedListFilter(nullptr, name.c_str(), c.Guid) != FALSE, c.Protected) << c.Name;
    EXPECT_EQ(GlobalGuidFilter(nullptr, name.c_str(), c.Guid) != FALSE, c.Global) << c.Name;
  }
  // A null name or GUID counts as no match rather than as an error.
  EXPECT_FALSE(ProtectedListFilter(nullptr, nullptr, &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(GlobalGuidFilter(nullptr, u"PK", nullptr));
  // With no filter list there is nothing to vote for keeping a variable, so even PK is dropped.
  // That differs from running a copy with no filter at all, which keeps everything.
  KeepFilterListContext none = {nullptr, nullptr};
  EXPECT_FALSE(AnyKeepFilter(&none, u"PK", &EFI_GLOBAL_VARIABLE));
}

class CopyEngineTest : public ::testing::Test {
 protected:
  // The set's defaults hold one variable, Defaulted, with the value 0xDE. Tests store other values
  // under that name to tell the current value from the default.
  CopyEngineTest() : t(Options(), {{U16("Defaulted"), kVendorGuidA, kNvBsRt, {0xDE}}}) {}
  static TestStoreSetOptions Options() {
    TestStoreSetOptions o;
    o.MainSize = 16 * 1024;
    o.VolatileSize = 16 * 1024;
    o.WithDefaults = true;
    return o;
  }
  void Put(const char* name, const EFI_GUID& guid, std::vector<uint8_t> value) {
    ASSERT_EQ(t.Write(t.Main(), U16(name), guid, kNvBsRt, value), EFI_SUCCESS) << name;
  }
  // Passing null filters means no filter function either, so the whole store is copied. On success
  // the copy's image occupies a scratch slot, which the caller gives back through ScratchRelease.
  EFI_STATUS Compact(const KeepFilter* filters, const CopyHook* hooks, VariableStore* copy) {
    KeepFilterListContext context = {filters, &t.set};
    return CompactStoreCopy(&t.set, t.Main(), filters ? AnyKeepFilter : nullptr,
                            filters ? &context : nullptr, hooks, copy);
  }
  TestStoreSet t;
};

TEST_F(CopyEngineTest, EmergencyCopyKeepsProtectedGlobalAndDefaultedVariables) {
  Put("PK", EFI_GLOBAL_VARIABLE, {1});
  Put("BootOrder", EFI_GLOBAL_VARIABLE, BootOrder({1}));
  Put("Boot0001", EFI_GLOBAL_VARIABLE, {2});
  Put("Defaulted", kVendorGuidA, {3});
  // The one variable here that is neither protected, nor under a global GUID, nor present in the
  // defaults, and so the only one expected to be lost.
  Put("Vendor", kVendorGuidA, {4});
  Put("db", EFI_IMAGE_SECURITY_DATABASE_GUID, {5});
  VariableStore copy = {};
  ASSERT_EQ(Compact(EmergencyKeepFilters, EmergencyHooks, &copy), EFI_SUCCESS);
  EXPECT_TRUE(Holds(&copy, U16("PK"), EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(Holds(&copy, U16("BootOrder"), EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(Holds(&copy, U16("Boot0001"), EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(Holds(&copy, U16("Defaulted"), kVendorGuidA));
  EXPECT_TRUE(Holds(&copy, U16("db"), EFI_IMAGE_SECURITY_DATABASE_GUID));
  EXPECT_FALSE(Holds(&copy, U16("Vendor"), kVendorGuidA));
  // The defaults decide only that the variable is kept; its value still comes from the main store,
  // 3 and not 0xDE.
  EXPECT_EQ(ReadValue(&copy, U16("Defaulted"), kVendorGuidA), std::vector<uint8_t>({3}));
  ScratchRelease(&t.set.Scratch, copy.Base);
}

TEST_F(CopyEngineTest, PreserveHooksBringTheBootOrderAndItsOptionsAlong) {
  Put("KEK", EFI_GLOBAL_VARIABLE, {1});
  // The order names three options. 0x00AF must be looked up as Boot00AF, and 0x0007 has no
  // variable behind it, which must not fail the copy.
  Put("BootOrder", EFI_GLOBAL_VARIABLE, BootOrder({0x0002, 0x00AF, 0x0007}));
  Put("Boot0002", EFI_GLOBAL_VARIABLE, {2});
  Put("Boot00AF", EFI_GLOBAL_VARIABLE, {3});  // upper-case hex digits
  Put("Boot0003", EFI_GLOBAL_VARIABLE, {4});  // not in the order
  Put("Lang", EFI_GLOBAL_VARIABLE, {5});
  VariableStore copy = {};
  ASSERT_EQ(Compact(PreserveFilters, PreserveHooks, &copy), EFI_SUCCESS);  // Boot0007 missing
  EXPECT_TRUE(Holds(&copy, U16("KEK"), EFI_GLOBAL_VARIABLE));
  // BootOrder is not on the protected list, as the filter cases show, so it is the hook that
  // carries it over together with the options it names.
  EXPECT_TRUE(Holds(&copy, U16("BootOrder"), EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(Holds(&copy, U16("Boot0002"), EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(Holds(&copy, U16("Boot00AF"), EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(Holds(&copy, U16("Boot0003"), EFI_GLOBAL_VARIABLE));
  // Being under the global variable GUID isn't enough for this copy, in contrast to the emergency
  // one.
  EXPECT_FALSE(Holds(&copy, U16("Lang"), EFI_GLOBAL_VARIABLE));
  ScratchRelease(&t.set.Scratch, copy.Base);
}

TEST_F(CopyEngineTest, BootOrderCopyHookCarriesAtMostFiftyEntries) {
  // The limit is tested from both sides: 50 entries make 100 bytes and are copied, 60 make 120
  // bytes and are not.
  for (int entries : {50, 60}) {
    TestStoreSet s(Options());
    std::vector<uint8_t> order;
    for (int i = 0; i < entries; ++i) {
      order.push_back(static_cast<uint8_t>(i));
      order.push_back(0);
    }
    ASSERT_EQ(s.Write(s.Main(), U16("BootOrder"), EFI_GLOBAL_VARIABLE, kNvBsRt, order),
              EFI_SUCCESS);
    ASSERT_EQ(s.Write(s.Main(), U16("Boot0001"), EFI_GLOBAL_VARIABLE, kNvBsRt, {1}),
              EFI_SUCCESS);
    VariableStore target = {};
    ASSERT_EQ(MakeMemoryStore(&s.set, &target, s.Main()->Size, 0, STORE_NV), EFI_SUCCESS);
    CopyContext context = {&s.set, s.Main(), &target};
    // An order that is too long isn't an error. The hook still succeeds but copies neither the
    // order nor its options, instead of cutting the list at fifty.
    ASSERT_EQ(BootOrderCopyHook(&context, SourceGet, CopyFromSource), EFI_SUCCESS);
    EXPECT_EQ(Holds(&target, U16("BootOrder"), EFI_GLOBAL_VARIABLE), entries == 50) << entries;
    EXPECT_EQ(Holds(&target, U16("Boot0001"), EFI_GLOBAL_VARIABLE), entries == 50) << entries;
    ScratchRelease(&s.set.Scratch, target.Base);
  }
}

TEST_F(CopyEngineTest, HookAccessorsNeedACopyContext) {
  UINTN size = 0;
  EXPECT_EQ(SourceGet(nullptr, u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr),
            EFI_UNSUPPORTED);
  // Without a target the context can't be copied into, but it can serve reads: SourceGet gets as
  // far as checking its arguments and complains about the null name instead.
  CopyContext sourceOnly = {&t.set, t.Main(), nullptr};
  EXPECT_EQ(CopyFromSource(&sourceOnly, u"BootOrder", &EFI_GLOBAL_VARIABLE), EFI_UNSUPPORTED);
  EXPECT_EQ(SourceGet(&sourceOnly, nullptr, &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(RunCopyHooks(&sourceOnly, nullptr, SourceGet, CopyFromSource), EFI_SUCCESS);
}

TEST_F(CopyEngineTest, CopyVariableLeavesAVariableTheTargetHoldsUntouched) {
  // The empty case matters because a probe by size would see 0 bytes; an existing variable with an
  // empty value must still count as held.
  for (bool empty : {false, true}) {
    TestStoreSet s(Options());
    std::vector<uint8_t> old = empty ? std::vector<uint8_t>{} : std::vector<uint8_t>{1, 2};
    ASSERT_EQ(s.Write(s.Main(), U16("Held"), kVendorGuidA, kNvBsRt, {9, 9, 9}), EFI_SUCCESS);
    ASSERT_EQ(s.Write(s.Volatile(), U16("Held"), kVendorGuidA, kNvBsRt, old), EFI_SUCCESS);
    // The whole image is compared, not just the value, so an appended record or a changed state
    // byte would be noticed as well.
    std::vector<uint8_t> before(s.Volatile()->Base, s.Volatile()->Base + s.Volatile()->Size);
    EXPECT_EQ(CopyVariable(&s.set, u"Held", &kVendorGuidA, s.Main(), s.Volatile()),
              EFI_ALREADY_STARTED)
        << empty;
    std::vector<uint8_t> after(s.Volatile()->Base, s.Volatile()->Base + s.Volatile()->Size);
    EXPECT_EQ(before, after) << empty;
  }
  EXPECT_EQ(CopyVariable(&t.set, nullptr, &kVendorGuidA, t.Main(), t.Volatile()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(CopyVariable(&t.set, u"Missing", &kVendorGuidA, t.Main(), t.Volatile()),
            EFI_NOT_FOUND);
}

TEST_F(CopyEngineTest, CopyVariableCarriesAttributesAndAuthenticationState) {
  VariableAuthInfo auth = {};
  auth.AuthAttributes = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  auth.Freshness = 0x0102030405060708ull;
  for (int i = 0; i < 32; ++i) auth.KeyDigest[i] = static_cast<uint8_t>(0xA0 + i);
  const UINT32 attributes = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const uint8_t value[] = {0x11, 0x22};
  ASSERT_EQ(WriteNewRecord(t.Main(), {.Name = u"db",
                                      .Guid = &EFI_IMAGE_SECURITY_DATABASE_GUID,
                                      .Attributes = attributes,
                                      .Data = value,
                                      .DataSize = sizeof(value),
                                      .AuthInfo = &auth}),
            EFI_SUCCESS);
  VariableStore target = {};
  ASSERT_EQ(MakeMemoryStore(&t.set, &target, t.Main()->Size, 0, STORE_NV), EFI_SUCCESS);
  ASSERT_EQ(CopyVariable(&t.set, u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, t.Main(), &target),
            EFI_SUCCESS);
  UINT32 copied = 0;
  EXPECT_EQ(ReadValue(&target, U16("db"), EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, &copied),
            std::vector<uint8_t>({0x11, 0x22}));
  EXPECT_EQ(copied, attributes);
  VariableAuthInfo got = {};
  GetAuthInfo(FindInStore(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, &target, nullptr), &target,
              &got);
  EXPECT_EQ(got.Freshness, auth.Freshness);
  EXPECT_EQ(0, std::memcmp(got.KeyDigest, auth.KeyDigest, 32));
  ScratchRelease(&t.set.Scratch, target.Base);
}

TEST_F(CopyEngineTest, CompactedCopyOfAVariableUpdatedTenTimesHoldsOneRecord) {
  ASSERT_EQ(t.Set(U16("Counter"), kVendorGuidA, kNvBsRt, {0}), EFI_SUCCESS);
  for (uint8_t i = 1; i <= 10; ++i) {
    ASSERT_EQ(t.Set(U16("Counter"), kVendorGuidA, kNvBsRt, {i, i}), EFI_SUCCESS);
  }
  // The first write and ten updates leave eleven records, since an update adds a record and leaves
  // the old ones in place until the store is compacted.
  ASSERT_EQ(RecordCount(t.Main()), 11);
  VariableStore copy = {};
  ASSERT_EQ(Compact(nullptr, nullptr, &copy), EFI_SUCCESS);
  EXPECT_EQ(RecordCount(&copy), 1);
  // The single record must hold the last update in full, including its length, which grew from one
  // byte to two after the first write.
  EXPECT_EQ(ReadValue(&copy, U16("Counter"), kVendorGuidA), std::vector<uint8_t>({10, 10}));
  ScratchRelease(&t.set.Scratch, copy.Base);
}

// An image built elsewhere may hold two live records of a variable: the copy takes the first, as
// a lookup finds it, whether or not the copy keeps bits of what it wrote into its empty target.
TEST_F(CopyEngineTest, ACompactedCopyTakesTheFirstOfTwoLiveRecordsOfAVariable) {
  Put("Twice", kVendorGuidA, {1});
  Put("Other", kVendorGuidA, {3});
  Put("Twice", kVendorGuidA, {2});
  for (bool withBits : {true, false}) {
    SCOPED_TRACE(withBits ? "with the target bits" : "without them");
    UINT64* bits = t.set.TargetBits;
    if (!withBits) t.set.TargetBits = nullptr;
    VariableStore copy = {};
    ASSERT_EQ(Compact(nullptr, nullptr, &copy), EFI_SUCCESS);
    t.set.TargetBits = bits;
    EXPECT_EQ(RecordCount(&copy), 2);
    EXPECT_EQ(ReadValue(&copy, U16("Twice"), kVendorGuidA), std::vector<uint8_t>({1}));
    EXPECT_EQ(ReadValue(&copy, U16("Other"), kVendorGuidA), std::vector<uint8_t>({3}));
    EXPECT_FALSE(t.set.TargetBitsInUse);
    ScratchRelease(&t.set.Scratch, copy.Base);
  }
}

TEST_F(CopyEngineTest, CompactedCopyDropsDeletedVariables) {
  Put("Gone", kVendorGuidA, {1});
  Put("Stays", kVendorGuidA, {2});
  // Deleting only marks the record, so its bytes are still in the main store when the copy is made
  // and the copy has to skip them.
  ASSERT_EQ(MarkRecordDeleted(t.Main(), FindInStore(u"Gone", &kVendorGuidA, t.Main(), nullptr)),
            EFI_SUCCESS);
  VariableStore copy = {};
  ASSERT_EQ(Compact(nullptr, nullptr, &copy), EFI_SUCCESS);
  EXPECT_EQ(RecordCount(&copy), 1);
  EXPECT_TRUE(Holds(&copy, U16("Stays"), kVendorGuidA));
  ScratchRelease(&t.set.Scratch, copy.Base);
}

TEST_F(CopyEngineTest, CopyingIntoAStoreSkipsWhatItHoldsAndReportsWhatDoesNotFit) {
  Put("First", kVendorGuidA, {1});
  Put("Second", kVendorGuidA, {2});
  VariableStore target = {};
  ASSERT_EQ(MakeMemoryStore(&t.set, &target, t.Main()->Size, 0, STORE_NV), EFI_SUCCESS);
  // First gets the value 9 in the target and 1 in the source, which shows whether the copy
  // replaced it. Skipping it must not turn the overall result into an error.
  ASSERT_EQ(t.Write(&target, U16("First"), kVendorGuidA, kNvBsRt, {9}), EFI_SUCCESS);
  EXPECT_EQ(CopyVariables(&t.set, t.Main(), &target, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReadValue(&target, U16("First"), kVendorGuidA), std::vector<uint8_t>({9}));
  EXPECT_EQ(ReadValue(&target, U16("Second"), kVendorGuidA), std::vector<uint8_t>({2}));
  ScratchRelease(&t.set.Scratch, target.Base);

  Put("Large", kVendorGuidA, std::vector<uint8_t>(600, 0x4C));
  VariableStore small = {};
  // At 512 bytes the store can't hold the 600-byte value of Large, whatever else is copied before
  // it.
  ASSERT_EQ(MakeMemoryStore(&t.set, &small, 512, 0, STORE_NV), EFI_SUCCESS);
  EXPECT_EQ(CopyVariables(&t.set, t.Main(), &small, nullptr, nullptr, nullptr),
            EFI_OUT_OF_RESOURCES);
  ScratchRelease(&t.set.Scratch, small.Base);
  // Scratch space has three slots. Taking all of them proves that the copies above, the failed one
  // included, gave back the slots they used internally.
  for (int i = 0; i < 3; ++i) EXPECT_NE(ScratchAcquire(&t.set.Scratch, 1), nullptr) << i;
}

TEST_F(CopyEngineTest, ScratchLimitsAreReportedAsOutOfResources) {
  VariableStore copy = {};
  UINTN slot = ScratchSlotSize(&t.set.Scratch);
  // One byte more than a slot holds is refused, as a memory store has to fit into a single slot.
  EXPECT_EQ(MakeMemoryStore(&t.set, &copy, slot + 1, 0, STORE_NV), EFI_OUT_OF_RESOURCES);
  // With two slots held only the compacted copy fits; its name buffer does not.
  UINT8* a = ScratchAcquire(&t.set.Scratch, 1);
  UINT8* b = ScratchAcquire(&t.set.Scratch, 1);
  Put("Some", kVendorGuidA, {1});
  // The compacted copy takes the third and last slot and the name buffer then finds none. On this
  // path the copy's slot must be released internally, since the caller gets no usable store to
  // release.
  EXPECT_EQ(Compact(nullptr, nullptr, &copy), EFI_OUT_OF_RESOURCES);
  ScratchRelease(&t.set.Scratch, a);
  ScratchRelease(&t.set.Scratch, b);
  // Every slot came back: three can be taken again.
  for (int i = 0; i < 3; ++i) EXPECT_NE(ScratchAcquire(&t.set.Scratch, 1), nullptr) << i;
}

}  // namespace
