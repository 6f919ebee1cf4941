// SetVariable over memory stores: argument rules, the core write's decisions, defaults, the lock
// list through each entry, the hook walks, the defaults image check and the mirror.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../store/test_store_set.h"
#include "common/guids.h"
#include "platform/platform_context.h"
#include "services/hidden_variables.h"
#include "services/mirror_stores.h"
#include "services/query_variable_info.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "varstore/composition.h"
#include "services/variable_lock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bit is 0x40, so kNvBsRt | kAppend is 0x47. It asks for an append and is not stored: after
// such a write BootOrder reads back with plain kNvBsRt.
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr UINT32 kHwErr = kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD;  // 0x0F
// 0x07 | 0x20 = 0x27, and 0x67 once kAppend is added. These are the two values that the "db" and
// "dbx" rows of the argument table accept.
constexpr UINT32 kDbAttributes = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// A SetVariable request with its own copies of name, GUID and data.
struct Request {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  Bytes Data;
  // The services take a mutable CHAR16*, so they get the request's own copy. data() of a u16string
  // is null-terminated, which the name argument relies on.
  CHAR16* NamePtr() { return Name.data(); }
  // An empty value becomes a null pointer rather than whatever data() of an empty vector returns,
  // so a deletion goes out as size 0 with no data.
  VOID* DataPtr() { return Data.empty() ? nullptr : Data.data(); }
};

// Base of the fixtures below. It builds one set of memory stores, gives its service context a lock
// list and makes that context the active one. Derived fixtures differ in the options and defaults
// they pass in, and change the set further in their own constructors, which run after this one.
class SetVariableTest : public ::testing::Test {
 protected:
  explicit SetVariableTest(const TestStoreSetOptions& options = {},
                           const std::vector<TestDefault>& defaults = {})
      : t(options, defaults) {
    // The pool gets its full size before the list is set up, because the list header stores
    // absolute addresses into it. Resizing lockPool later would leave NextFree and the context's
    // LockList pointing at freed memory.
    lockPool.assign(kVariableLockListSize, 0);
    InitVariableLockList(lockPool.data());
    t.service.LockList = lockPool.data();
    // SetVariableEntry and SetVariableProtocolEntry have no context parameter, so they work on the
    // active one.
    SetActiveServiceContext(&t.service);
  }
  // The context lives inside t, so the global pointer is cleared before t is destroyed and cannot
  // leak into the next test.
  ~SetVariableTest() override { SetActiveServiceContext(nullptr); }

  ServiceContext* Context() { return &t.service; }

  // Goes through the dispatch: argument rules first, then the built-in hooks, then the core. Tests
  // that want the core's own answer call SetVariableCore instead, because a rule or a hook may
  // answer before it.
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const Bytes& data) {
    Request r{name, guid, attributes, data};
    return SetVariableDispatch(Context(), r.NamePtr(), &r.Guid, r.Attributes, r.Data.size(),
                               r.DataPtr());
  }
  // Any status other than success becomes nullopt, so an empty result does not tell a missing
  // variable from a failed read. Attributes are passed through to the caller when a pointer is
  // given.
  std::optional<Bytes> Get(const std::u16string& name, const EFI_GUID& guid,
                           UINT32* attributes = nullptr) {
    std::u16string n = name;
    EFI_GUID g = guid;
    // 0x10000 bytes is one more than the largest value the core accepts, 0xFFFF, so a stored value
    // cannot be too long for this buffer.
    Bytes value(0x10000);
    UINTN size = value.size();
    if (ReadVariable(Context(), n.data(), &g, attributes, &size, value.data()) != EFI_SUCCESS) {
      return std::nullopt;
    }
    // ReadVariable has put the value's real length into size. Cutting the buffer to it lets
    // callers compare whole vectors, length included.
    value.resize(size);
    return value;
  }
  // Counts everything up to the free pointer, superseded records too. An unchanged result
  // therefore means that nothing was appended, and a smaller one means that the store was
  // compacted.
  UINTN UsedBytes(VariableStore* store) { return static_cast<UINTN>(store->FreePtr - store->Base); }

  TestStoreSet t;
  // Backing memory of the lock list. LockRequests also reads its header and first entry directly
  // from here.
  Bytes lockPool;
};

// ---------------------------------------------------------------------------------------------
// Argument and attribute rules

struct ArgumentCase {
  const char* What;
  const char* Name;  // nullptr: no name
  const EFI_GUID* Guid;
  UINT32 Attributes;
  UINTN DataSize;
  // When false the call gets a null data pointer while DataSize keeps its value, which is how the
  // "size without data" row asks for 4 bytes from nowhere.
  bool WithData;
  bool AtRuntime;
  EFI_STATUS Expected;
  // Defaulted so that just the rows that clear the runtime view need to spell it out.
  bool RuntimeView = true;  // RuntimeVisibility
};

// The rows exercise the checks alone; nothing is stored, so they do not depend on one another.
// 0x05 is non-volatile plus runtime without the boot-service bit. Hex digits in Boot#### and
// HwErrRec#### names may be upper or lower case, and HwErrRec takes exactly four. A request that
// amounts to a deletion, by size 0 or by attributes without an access bit such as 0x01, passes the
// name and attribute rules of the global GUID. Clearing the runtime view lifts the ban on
// boot-time variables at runtime, but not the one on volatile ones.
const ArgumentCase kArgumentCases[] = {
    {"no name", nullptr, &kVendorGuidA, kNvBsRt, 1, true, false, EFI_INVALID_PARAMETER},
    {"empty name", "", &kVendorGuidA, kNvBsRt, 1, true, false, EFI_INVALID_PARAMETER},
    {"no GUID", "Var", nullptr, kNvBsRt, 1, true, false, EFI_INVALID_PARAMETER},
    {"bit above 0x7F", "Var", &kVendorGuidA, kNvBsRt | 0x80, 1, true, false,
     EFI_INVALID_PARAMETER},
    {"runtime without boot service", "Var", &kVendorGuidA, 0x05, 1, true, false,
     EFI_INVALID_PARAMETER},
    {"size without data", "Var", &kVendorGuidA, kNvBsRt, 4, false, false, EFI_INVALID_PARAMETER},
    {"ordinary", "Var", &kVendorGuidA, kNvBs, 1, true, false, EFI_SUCCESS},
    {"BootOrder 3", "BootOrder", &EFI_GLOBAL_VARIABLE, kNvBs, 2, true, false,
     EFI_INVALID_PARAMETER},
    {"BootOrder 7", "BootOrder", &EFI_GLOBAL_VARIABLE, kNvBsRt, 2, true, false, EFI_SUCCESS},
    {"BootOrder 7 append", "BootOrder", &EFI_GLOBAL_VARIABLE, kNvBsRt | kAppend, 2, true, false,
     EFI_SUCCESS},
    {"Boot00aF", "Boot00aF", &EFI_GLOBAL_VARIABLE, kNvBsRt, 2, true, false, EFI_SUCCESS},
    {"Boot00G1", "Boot00G1", &EFI_GLOBAL_VARIABLE, kNvBsRt, 2, true, false,
     EFI_INVALID_PARAMETER},
    {"unknown global", "NoSuchGlobal", &EFI_GLOBAL_VARIABLE, kNvBsRt, 2, true, false,
     EFI_INVALID_PARAMETER},
    {"global delete passes", "BootOrder", &EFI_GLOBAL_VARIABLE, kNvBs, 0, false, false,
     EFI_SUCCESS},
    {"global without boot service passes", "NoSuchGlobal", &EFI_GLOBAL_VARIABLE, 0x01, 2, true,
     false, EFI_SUCCESS},
    {"HwErrRec0001", "HwErrRec0001", &EFI_HARDWARE_ERROR_VARIABLE, kHwErr, 2, true, false,
     EFI_SUCCESS},
    {"HwErrRecaBcD", "HwErrRecaBcD", &EFI_HARDWARE_ERROR_VARIABLE, kHwErr, 2, true, false,
     EFI_SUCCESS},
    {"HwErrRec01", "HwErrRec01", &EFI_HARDWARE_ERROR_VARIABLE, kHwErr, 2, true, false,
     EFI_INVALID_PARAMETER},
    {"HwErrRec00010", "HwErrRec00010", &EFI_HARDWARE_ERROR_VARIABLE, kHwErr, 2, true, false,
     EFI_INVALID_PARAMETER},
    {"HwErrRec000G", "HwErrRec000G", &EFI_HARDWARE_ERROR_VARIABLE, kHwErr, 2, true, false,
     EFI_INVALID_PARAMETER},
    {"hardware error bit under another GUID", "HwErrRec0001", &kVendorGuidA, kHwErr, 2, true,
     false, EFI_INVALID_PARAMETER},
    {"db 0x27", "db", &EFI_IMAGE_SECURITY_DATABASE_GUID, kDbAttributes, 2, true, false,
     EFI_SUCCESS},
    {"dbx 0x67", "dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, kDbAttributes | kAppend, 2, true,
     false, EFI_SUCCESS},
    {"db 0x07", "db", &EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt, 2, true, false,
     EFI_INVALID_PARAMETER},
    {"dbz", "dbz", &EFI_IMAGE_SECURITY_DATABASE_GUID, kDbAttributes, 2, true, false,
     EFI_INVALID_PARAMETER},
    {"runtime volatile", "Var", &kVendorGuidA, kBsRt, 2, true, true, EFI_INVALID_PARAMETER},
    {"runtime boot-time only", "Var", &kVendorGuidA, kNvBs, 2, true, true,
     EFI_INVALID_PARAMETER},
    {"runtime non-volatile runtime", "Var", &kVendorGuidA, kNvBsRt, 2, true, true, EFI_SUCCESS},
    {"runtime delete", "Var", &kVendorGuidA, 0, 0, false, true, EFI_SUCCESS},
    {"runtime boot-time only, runtime view cleared", "Var", &kVendorGuidA, kNvBs, 2, true, true,
     EFI_SUCCESS, false},
    {"runtime volatile, runtime view cleared", "Var", &kVendorGuidA, kBsRt, 2, true, true,
     EFI_INVALID_PARAMETER, false},
};

TEST_F(SetVariableTest, ArgumentRules) {
  UINT8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const ArgumentCase& c : kArgumentCases) {
    // Both flags are set afresh for each row, so a runtime row cannot affect a boot-time row after
    // it.
    t.flags.AtRuntime = c.AtRuntime ? TRUE : FALSE;
    t.flags.RuntimeVisibility = c.RuntimeView ? TRUE : FALSE;
    std::u16string name = c.Name != nullptr ? U16(c.Name) : u"";
    // A null Name in the table must reach the check as a null pointer; the empty string made for
    // it above would test a different rule.
    EXPECT_EQ(CheckSetVariableArguments(Context(), c.Name != nullptr ? name.c_str() : nullptr,
                                        c.Guid, c.Attributes, c.DataSize,
                                        c.WithData ? data : nullptr),
              c.Expected)
        << c.What;
  }
  t.flags.RuntimeVisibility = TRUE;
}

TEST_F(SetVariableTest, BootOrderIsWrittenAndAppendedWithItsAttributesOnly) {
  // The refusal has to come before anything is stored, which the Get after it confirms.
  EXPECT_EQ(Set(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBs, {1, 0}), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Get(u"BootOrder", EFI_GLOBAL_VARIABLE));
  EXPECT_EQ(Set(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, {1, 0}), EFI_SUCCESS);
  // {2, 0} is added behind the stored {1, 0}, giving the four bytes 1, 0, 2, 0 read back below.
  EXPECT_EQ(Set(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt | kAppend, {2, 0}), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"BootOrder", EFI_GLOBAL_VARIABLE, &attributes), (Bytes{1, 0, 2, 0}));
  EXPECT_EQ(attributes, kNvBsRt);
  // A second write of the same value appends nothing.
  UINTN used = UsedBytes(t.Main());
  EXPECT_EQ(Set(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, {1, 0, 2, 0}), EFI_SUCCESS);
  EXPECT_EQ(UsedBytes(t.Main()), used);
  // Attributes 0 would break the BootOrder attribute rule in an ordinary write; a deletion is
  // exempt from it.
  EXPECT_EQ(Set(u"BootOrder", EFI_GLOBAL_VARIABLE, 0, {}), EFI_SUCCESS);
  EXPECT_FALSE(Get(u"BootOrder", EFI_GLOBAL_VARIABLE));
}

// ---------------------------------------------------------------------------------------------
// Core write decisions

TEST_F(SetVariableTest, CoreWriteDecisions) {
  // One variable of each kind, so that the rows below can meet a mismatch between the request's
  // attributes and those already stored.
  ASSERT_EQ(Set(u"Volatile", kVendorGuidA, kBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"BootTime", kVendorGuidA, kNvBs, {2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Runtime", kVendorGuidA, kNvBsRt, {3}), EFI_SUCCESS);
  // 0x10000 bytes, one above the 0xFFFF limit. The refusal comes from the value's size, whatever
  // room the store has.
  Bytes tooLarge(0x10000, 0);
  struct Case {
    const char* What;
    const char16_t* Name;
    UINT32 Attributes;
    Bytes Data;
    bool AtRuntime;
    EFI_STATUS Expected;
  };
  // The rows run in order on the same stores: "Runtime" is changed to {4} by one row and deleted
  // by the next. A row that touches it must stand before that deletion.
  const Case cases[] = {
      {"value above 0xFFFF", u"Big", kNvBsRt, tooLarge, false, EFI_OUT_OF_RESOURCES},
      {"volatile variable written as non-volatile", u"Volatile", kNvBsRt, {9}, false,
       EFI_INVALID_PARAMETER},
      {"non-volatile variable written as volatile", u"Runtime", kBsRt, {9}, false,
       EFI_INVALID_PARAMETER},
      {"delete of a missing variable", u"Missing", 0, {}, false, EFI_NOT_FOUND},
      {"runtime write of a boot-time variable", u"BootTime", kNvBsRt, {9}, true,
       EFI_INVALID_PARAMETER},
      {"runtime delete in the volatile store", u"Volatile", 0, {}, true, EFI_INVALID_PARAMETER},
      {"runtime write of a runtime variable", u"Runtime", kNvBsRt, {4}, true, EFI_SUCCESS},
      {"runtime delete of a runtime variable", u"Runtime", 0, {}, true, EFI_SUCCESS},
      {"empty append to a missing variable", u"Missing", kNvBsRt | kAppend, {}, false,
       EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    t.flags.AtRuntime = c.AtRuntime ? TRUE : FALSE;
    Request r{c.Name, kVendorGuidA, c.Attributes, c.Data};
    // The core is called directly, so neither the argument rules nor the hooks can answer first.
    // That is how the runtime rows reach its own checks against the variable already stored.
    EXPECT_EQ(SetVariableCore(Context(), r.NamePtr(), &r.Guid, r.Attributes, r.Data.size(),
                              r.DataPtr()),
              c.Expected)
        << c.What;
  }
  // Back to boot time before reading, since "BootTime" has no runtime access.
  t.flags.AtRuntime = FALSE;
  // The refused rows tried to write {9} to or delete these variables, so the original bytes show
  // that a refusal leaves the stored value alone.
  EXPECT_EQ(Get(u"Volatile", kVendorGuidA), Bytes{1});
  EXPECT_EQ(Get(u"BootTime", kVendorGuidA), Bytes{2});
  EXPECT_FALSE(Get(u"Runtime", kVendorGuidA));
  EXPECT_FALSE(Get(u"Missing", kVendorGuidA)) << "an empty append created a variable";
}

// 40 characters take 80 bytes even without the terminator, more than the whole 64-byte volatile
// store. kBsRt has no non-volatile bit, which is what sends the write to that store.
TEST(SetVariableCoreLimits, NameLargerThanTheStoreIsOutOfResources) {
  TestStoreSetOptions options;
  options.VolatileSize = 64;
  TestStoreSet t(options);
  std::u16string name(40, u'N');
  UINT8 data = 1;
  EXPECT_EQ(SetVariableCore(&t.service, name.data(), const_cast<EFI_GUID*>(&kVendorGuidA),
                            kBsRt, 1, &data),
            EFI_OUT_OF_RESOURCES);
  // A name that fits the store but whose record does not goes through the reclaim and fails
  // there the same way.
  std::u16string shorter(20, u'N');
  // 20 characters and the terminator take 42 bytes, below 64, but the header and data no longer
  // fit beside them. This gets past the name check and fails later, in the reclaim.
  EXPECT_EQ(SetVariableCore(&t.service, shorter.data(), const_cast<EFI_GUID*>(&kVendorGuidA),
                            kBsRt, 1, &data),
            EFI_OUT_OF_RESOURCES);
  // The failed reclaim must hand back the scratch slots it took, or later writes would run short
  // of them.
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
}

TEST(SetVariableCoreLimits, StoreWithoutAccessOperationsIsUnsupported) {
  TestStoreSet t(TestStoreSetOptions{});
  // Operations are removed from the volatile store alone, so the kBsRt write below is the one that
  // meets the gap.
  t.Volatile()->Ops = nullptr;
  UINT8 data = 1;
  EXPECT_EQ(SetVariableCore(&t.service, const_cast<CHAR16*>(u"Var"),
                            const_cast<EFI_GUID*>(&kVendorGuidA), kBsRt, 1, &data),
            EFI_UNSUPPORTED);
}

// ---------------------------------------------------------------------------------------------
// Defaults

const std::vector<TestDefault> kDefaults = {
    {u"Dflt", kVendorGuidA, kNvBsRt, {1, 2}},
};

// Adds a defaults store and an index to the set. With an index, a test that writes records behind
// SetVariable's back has to rebuild it before looking them up.
TestStoreSetOptions WithDefaults() {
  TestStoreSetOptions options;
  options.WithDefaults = true;
  options.WithIndex = true;
  return options;
}

// Starts with "Dflt" = {1, 2} present as a default and absent from the main store.
class SetVariableDefaultsTest : public SetVariableTest {
 protected:
  SetVariableDefaultsTest() : SetVariableTest(WithDefaults(), kDefaults) {}
};

TEST_F(SetVariableDefaultsTest, DefaultOnlyVariables) {
  const UINTN used = UsedBytes(t.Main());
  // A deletion needs a written record. "Dflt" is readable through its default, yet there is
  // nothing in the store to delete.
  EXPECT_EQ(Set(u"Dflt", kVendorGuidA, 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"Dflt", kVendorGuidA, kNvBsRt, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(UsedBytes(t.Main()), used) << "a value equal to its default is not stored";
  EXPECT_EQ(Set(u"Dflt", kVendorGuidA, kBsRt, {1, 2}), EFI_INVALID_PARAMETER)
      << "a volatile variable may not shadow a default";
  // Differs from the default, so it gets a record of its own, and lookups prefer that record to
  // the default.
  EXPECT_EQ(Set(u"Dflt", kVendorGuidA, kNvBsRt, {7}), EFI_SUCCESS);
  EXPECT_GT(UsedBytes(t.Main()), used);
  EXPECT_EQ(Get(u"Dflt", kVendorGuidA), Bytes{7});
  // Deleting the written value brings the default back.
  EXPECT_EQ(Set(u"Dflt", kVendorGuidA, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Dflt", kVendorGuidA), (Bytes{1, 2}));
}

// The main store has no record of "Dflt" yet, so the old value to extend comes from the defaults
// store. {3} alone would mean that the default was lost on the first append.
TEST_F(SetVariableDefaultsTest, AppendingToADefaultAppendsToTheDefaultValue) {
  EXPECT_EQ(Set(u"Dflt", kVendorGuidA, kNvBsRt | kAppend, {3}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Dflt", kVendorGuidA), (Bytes{1, 2, 3}));
}

TEST_F(SetVariableDefaultsTest, DefaultsVariablesCannotBeDeleted) {
  EXPECT_EQ(Set(u"MfgDefaults", DefaultsGuid, 0, {}), EFI_NOT_FOUND);
  // Puts the record into the store without SetVariable, so no rule or hook sees it. The index does
  // not learn of it either and has to be rebuilt on the next line.
  ASSERT_EQ(t.Write(t.Main(), u"MfgDefaults", DefaultsGuid, kNvBs, {0xFF, 0xFF}), EFI_SUCCESS);
  IndexRebuild(&t.index);
  // The same call answered EFI_NOT_FOUND above. The protection applies once the variable exists.
  EXPECT_EQ(Set(u"MfgDefaults", DefaultsGuid, 0, {}), EFI_WRITE_PROTECTED);
  // The board's rule answers every deletion of StdDefaults before the core sees it; the core's
  // own answer for a StdDefaults it does not hold is unchanged.
  Request std{u"StdDefaults", DefaultsGuid, kNvBs, {}};
  // kNvBs with no data is a deletion as well. Calling the core directly bypasses the board's hook,
  // which would otherwise answer with the success seen in the next check.
  EXPECT_EQ(SetVariableCore(Context(), std.NamePtr(), &std.Guid, std.Attributes, 0, nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"StdDefaults", DefaultsGuid, kNvBs, {}), EFI_SUCCESS);
  // Name and GUID must both match: the right name under a vendor GUID is an ordinary variable, and
  // so is "Defaults" under the right GUID.
  EXPECT_TRUE(IsDefaultsVariable(u"StdDefaults", &DefaultsGuid));
  EXPECT_FALSE(IsDefaultsVariable(u"StdDefaults", &kVendorGuidA));
  EXPECT_FALSE(IsDefaultsVariable(u"Defaults", &DefaultsGuid));
}

// ---------------------------------------------------------------------------------------------
// Lock list

TEST_F(SetVariableTest, LockedPairIsRefusedThroughEveryEntryButTheSmmProtocol) {
  std::u16string name = u"Locked";
  EFI_GUID guid = kVendorGuidA;
  // The lock has to be requested while SmmLocked is still FALSE; LockRequests shows that later
  // requests are denied.
  ASSERT_EQ(RequestVariableLock(Context(), name.c_str(), &guid), EFI_SUCCESS);
  UINT8 data = 1;
  // Before ready-to-lock the list is not enforced.
  EXPECT_EQ(SetVariableEntry(name.data(), &guid, kNvBsRt, 1, &data), EFI_SUCCESS);
  // From here on the list is enforced. The value written just before stays at {1}, which makes
  // every refused write below visible in the final read.
  t.flags.SmmLocked = TRUE;
  data = 2;
  EXPECT_EQ(ServeSetVariable(Context(), name.data(), &guid, kNvBsRt, 1, &data),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetVariableEntry(name.data(), &guid, kNvBsRt, 1, &data), EFI_WRITE_PROTECTED);
  t.flags.CommSetVariableActive = TRUE;  // as the SMI write is served
  EXPECT_EQ(SetVariableEntry(name.data(), &guid, kNvBsRt, 1, &data), EFI_WRITE_PROTECTED);
  t.flags.CommSetVariableActive = FALSE;
  // A deletion is a write too, so the lock covers it.
  EXPECT_EQ(SetVariableEntry(name.data(), &guid, 0, 0, nullptr), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Get(name, guid), Bytes{1});

  // The protocol entry suspends the list for the length of its call and sets LockListEnforced
  // again on return, so the exemption does not carry over to the core call that follows.
  EXPECT_EQ(SetVariableProtocolEntry(name.data(), &guid, kNvBsRt, 1, &data), EFI_SUCCESS);
  EXPECT_EQ(t.flags.LockListEnforced, TRUE);
  EXPECT_EQ(Get(name, guid), Bytes{2});
  // The core refuses too: hooks writing through it stay bound by the list.
  EXPECT_EQ(SetVariableCore(Context(), name.data(), &guid, kNvBsRt, 1, &data),
            EFI_WRITE_PROTECTED);

  // Only the exact pair is locked.
  EFI_GUID other = kVendorGuidB;
  // These three differ from the locked pair by GUID, by a shorter name and by a longer name. A
  // comparison by prefix, or by name alone, would refuse one of them.
  EXPECT_EQ(Set(u"Locked", other, kNvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Lock", guid, kNvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"LockedX", guid, kNvBsRt, {3}), EFI_SUCCESS);
}

TEST_F(SetVariableTest, LockRequests) {
  EFI_GUID guid = kVendorGuidA;
  EXPECT_EQ(RequestVariableLock(Context(), u"Name", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestVariableLock(Context(), u"", &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestVariableLock(Context(), nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestVariableLock(Context(), u"Name", &guid), EFI_SUCCESS);
  EXPECT_EQ(RequestVariableLock(Context(), u"Name", &guid), EFI_SUCCESS) << "duplicates allowed";
  // Points into the live pool, so Count and NextFree read later through it reflect the requests
  // made in between.
  const auto* header = reinterpret_cast<const VariableLockListHeader*>(lockPool.data());
  EXPECT_EQ(header->Count, 2u);
  // 0x18 + 10 bytes of name, padded to 0x28.
  EXPECT_EQ(header->NextFree, reinterpret_cast<UINT64>(lockPool.data()) + 0x18 + 2 * 0x28);
  // Entries start right behind the list header at 0x18, and the GUID lies 8 bytes into an entry,
  // so the first one is at pool + 0x20.
  EXPECT_EQ(std::memcmp(lockPool.data() + 0x18 + 8, &guid, sizeof(guid)), 0);

  // The pool fills up: each entry takes 0x18 + 2 KiB.
  std::u16string big(1023, u'B');
  EFI_STATUS status = EFI_SUCCESS;
  int entries = 0;
  // The bound of 200 keeps a list that accepts everything from looping on. In that case status is
  // still success and the check after the loop fails.
  for (; entries < 200 && status == EFI_SUCCESS; ++entries) {
    status = RequestVariableLock(Context(), big.c_str(), &guid);
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_LE(header->NextFree, reinterpret_cast<UINT64>(lockPool.data()) + kVariableLockListLimit);
  // A short name still fits where the long one did not.
  EXPECT_EQ(RequestVariableLock(Context(), u"S", &guid), EFI_SUCCESS);

  t.flags.SmmLocked = TRUE;
  EXPECT_EQ(RequestVariableLock(Context(), u"Late", &guid), EFI_ACCESS_DENIED);
  t.service.LockList = nullptr;
  // Cleared again so that the request gets as far as the missing pool; with SmmLocked set it is
  // answered with EFI_ACCESS_DENIED, as just seen.
  t.flags.SmmLocked = FALSE;
  EXPECT_EQ(RequestVariableLock(Context(), u"Name", &guid), EFI_OUT_OF_RESOURCES);
  t.flags.SmmLocked = TRUE;
  EXPECT_EQ(CheckLockList(Context(), u"Name", &guid), EFI_SUCCESS) << "no pool, nothing locked";
}

TEST_F(SetVariableTest, NestedProtocolCallTurnsTheListBackOn) {
  t.flags.SmmLocked = TRUE;
  EFI_GUID guid = kVendorGuidA;
  t.flags.LockListEnforced = FALSE;  // as inside an outer protocol call
  UINT8 data = 1;
  EXPECT_EQ(ServeProtocolSetVariable(Context(), const_cast<CHAR16*>(u"Inner"), &guid, kNvBsRt, 1,
                                     &data),
            EFI_SUCCESS);
  // The inner call sets the flag to TRUE and does not put back the FALSE it found. Whatever an
  // outer protocol call writes after a nested one is bound by the list again.
  EXPECT_EQ(t.flags.LockListEnforced, TRUE);
}

// ---------------------------------------------------------------------------------------------
// Hook walks

struct HookLog {
  std::vector<std::string> Calls;
  // Starts with a status that no write in the test returns, so a post hook that did not run can be
  // told from one that saw a result.
  EFI_STATUS SeenStatus = EFI_NOT_READY;
};
// Hooks are plain functions without a user argument, so they reach the test's log through this
// pointer. It must be set before a dispatch that uses them.
HookLog* activeLog = nullptr;

EFI_STATUS EFIAPI FirstHook(ServiceContext*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  activeLog->Calls.push_back("first");
  // EFI_UNSUPPORTED is how a hook declines; the walk then goes on to the next one.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TakingHook(ServiceContext*, CHAR16* name, EFI_GUID*, UINT32, UINTN, VOID*) {
  activeLog->Calls.push_back("taking");
  // Decides by the first letter of the name, so one hook list serves all cases: "Taken" is
  // answered here, while "Written" and "Already" pass through.
  return name[0] == u'T' ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AlreadyThereHook(ServiceContext*, CHAR16* name, EFI_GUID*, UINT32, UINTN,
                                   VOID*) {
  // Stands behind TakingHook in the list and leaves no trace in the log. Its effect shows in the
  // returned status and in the variable not being stored.
  return name[0] == u'A' ? EFI_ALREADY_STARTED : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NeverReachedHook(ServiceContext*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  // The hook is placed behind the list's nullptr, so "never" in the log would mean that the walk
  // ran past the terminator.
  activeLog->Calls.push_back("never");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PostHook(ServiceContext*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*,
                           EFI_STATUS status) {
  activeLog->Calls.push_back("post");
  activeLog->SeenStatus = status;
  // Any answer other than EFI_UNSUPPORTED also ends the post walk, which is why "second post" is
  // missing from the log the test expects.
  return EFI_DEVICE_ERROR;  // never replaces the write's status
}
EFI_STATUS EFIAPI SecondPostHook(ServiceContext*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*,
                                 EFI_STATUS) {
  activeLog->Calls.push_back("second post");
  return EFI_UNSUPPORTED;
}

TEST_F(SetVariableTest, HookWalkFirstAnswerEndsItPostHooksSeeTheStatus) {
  HookLog log;
  activeLog = &log;
  // The order matters: FirstHook shows that the walk continues after a hook declines, the two
  // deciding hooks follow, and nullptr ends the list before NeverReachedHook.
  const SetVariableHook hooks[] = {FirstHook, TakingHook, AlreadyThereHook, DecliningHook,
                                   nullptr, NeverReachedHook};
  const PostSetVariableHook post[] = {PostHook, SecondPostHook, nullptr};
  UINT8 data = 5;
  EFI_GUID guid = kVendorGuidA;
  // A hook that takes the write answers for it; the core does not run.
  EXPECT_EQ(SetVariableDispatchWithHooks(Context(), hooks, post, const_cast<CHAR16*>(u"Taken"),
                                         &guid, kNvBsRt, 1, &data),
            EFI_ACCESS_DENIED);
  // The walk stops at the hook that answered, but the post hooks still run and receive that hook's
  // status instead of the core's.
  EXPECT_EQ(log.Calls, (std::vector<std::string>{"first", "taking", "post"}));
  EXPECT_EQ(log.SeenStatus, EFI_ACCESS_DENIED);
  EXPECT_FALSE(Get(u"Taken", guid));
  // Every hook declines: the core writes; the post hook's own error changes nothing.
  log = {};
  EXPECT_EQ(SetVariableDispatchWithHooks(Context(), hooks, post, const_cast<CHAR16*>(u"Written"),
                                         &guid, kNvBsRt, 1, &data),
            EFI_SUCCESS);
  EXPECT_EQ(log.SeenStatus, EFI_SUCCESS);
  EXPECT_EQ(Get(u"Written", guid), Bytes{5});
  // "Already there" is a success for the caller.
  EXPECT_EQ(SetVariableDispatchWithHooks(Context(), hooks, post, const_cast<CHAR16*>(u"Already"),
                                         &guid, kNvBsRt, 1, &data),
            EFI_SUCCESS);
  // The success is a translation of EFI_ALREADY_STARTED. The hook answered for the write, so the
  // core did not run and there is nothing to read.
  EXPECT_FALSE(Get(u"Already", guid));
  // A broken argument ends the call before any hook.
  log = {};
  // 0x05 lacks the boot-service bit. The name would be taken by TakingHook, so an empty log proves
  // that the argument check comes before the hooks, and that the post hooks are skipped as well.
  EXPECT_EQ(SetVariableDispatchWithHooks(Context(), hooks, post, const_cast<CHAR16*>(u"Taken"),
                                         &guid, 0x05, 1, &data),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(log.Calls.empty());
  // log is a local, so the global must not outlive it.
  activeLog = nullptr;
}

// Pins the built-in lists. Another hook placed ahead of the filter could answer a write before the
// filter has seen it. The post list begins with its terminator and is therefore empty.
TEST(SetVariableHookLists, HiddenWriteFilterFirstAndNoPostHooks) {
  EXPECT_EQ(SetVariableHooks[0], &HiddenWriteFilter);
  EXPECT_EQ(PostSetVariableHooks[0], nullptr);
}

TEST_F(SetVariableTest, HiddenWriteFilterStandsInTheFixedList) {
  ASSERT_EQ(Set(u"Setup", SetupVariableGuid, kNvBsRt, {1}), EFI_SUCCESS);
  // Both flags are needed for the refusal: the last write of this test succeeds with AtRuntime
  // still TRUE once CommSetVariableActive is cleared.
  t.flags.AtRuntime = TRUE;
  t.flags.CommSetVariableActive = TRUE;
  EXPECT_EQ(Set(u"Setup", SetupVariableGuid, kNvBsRt, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Setup", SetupVariableGuid, 0, {}), EFI_INVALID_PARAMETER);
  t.flags.CommSetVariableActive = FALSE;
  EXPECT_EQ(Get(u"Setup", SetupVariableGuid), Bytes{1});
  EXPECT_EQ(Set(u"Setup", SetupVariableGuid, kNvBsRt, {2}), EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Reclaim (memory stores) and re-synchronisation

// A memory store whose area check reports a changed flash a given number of times, so the write
// path meets a store that had to be re-read.
struct FlakyOps {
  MemoryStoreOps Memory;  // first: the memory slots find their environment through it
  // How many of the next area checks report a change. Each report uses one up, and at 0 the store
  // behaves as an ordinary memory store.
  int ChangedReports;
  static EFI_STATUS EFIAPI Check(StoreOps* ops, UINT8*) {
    // The cast works because the StoreOps table is the very start of FlakyOps: Memory is its first
    // member. A field placed before it would make the counter read from the wrong address.
    auto* self = reinterpret_cast<FlakyOps*>(ops);
    if (self->ChangedReports <= 0) return EFI_SUCCESS;
    --self->ChangedReports;
    return EFI_VOLUME_CORRUPTED;
  }
};

class SetVariableReclaimTest : public SetVariableTest {
 protected:
  static TestStoreSetOptions Small() {
    TestStoreSetOptions options;
    // Small enough for a few updates of 100 bytes to use up the tail and force a reclaim.
    options.MainSize = 2048;
    return options;
  }
  SetVariableReclaimTest() : SetVariableTest(Small()) {
    // The table is copied first and one entry replaced afterwards, so all other operations stay
    // those of the memory store. The volatile store keeps the original table and is not affected
    // by ChangedReports.
    flaky.Memory = t.memoryOps;
    flaky.Memory.Ops.CheckAreaState = FlakyOps::Check;
    flaky.ChangedReports = 0;
    t.Main()->Ops = &flaky.Memory.Ops;
  }
  // Updates name with values of size bytes until the store has no room left for one more.
  void FillWithUpdates(const std::u16string& name, const EFI_GUID& guid, size_t size) {
    for (int i = 0; i < 1000; ++i) {
      // The fill byte changes with each round. Writing the value already stored appends nothing,
      // so a constant value would leave the store from filling.
      Bytes value(size, static_cast<uint8_t>(i));
      VariableLocation primary = {}, writable = {};
      // Both conditions are required. The variable must exist, so that callers can read its last
      // value, and the tail must be too short for another update. An update's record is the header
      // and the value without the name, hence kNvarHeaderSize + size.
      if (FindVariable(&t.set, name.c_str(), &guid, &primary, &writable) &&
          !RecordFits(t.Main(), kNvarHeaderSize + size, false)) {
        return;
      }
      ASSERT_EQ(Set(name, guid, kNvBsRt, value), EFI_SUCCESS);
    }
    // Reached if 1000 rounds did not use up the tail, for instance because updates no longer
    // append.
    FAIL() << "the store never filled";
  }
  FlakyOps flaky{};
};

TEST_F(SetVariableReclaimTest, WriteThatDoesNotFitGoesThroughTheReclaim) {
  ASSERT_EQ(Set(u"Keep", kVendorGuidB, kNvBsRt, {0x4B}), EFI_SUCCESS);
  FillWithUpdates(u"Churn", kVendorGuidA, 100);
  Bytes last = *Get(u"Churn", kVendorGuidA);
  UINTN before = UsedBytes(t.Main());
  // Has the same size as the updates that filled the store, so it is exactly the write that
  // FillWithUpdates found no room for.
  ASSERT_EQ(Set(u"Churn", kVendorGuidA, kNvBsRt, Bytes(100, 0xAB)), EFI_SUCCESS);
  EXPECT_LT(UsedBytes(t.Main()), before);
  EXPECT_EQ(Get(u"Churn", kVendorGuidA), Bytes(100, 0xAB));
  EXPECT_EQ(Get(u"Keep", kVendorGuidB), Bytes{0x4B});
  // No scratch slot may stay taken after a reclaim; the second one below needs them again.
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
  // Appending through the reclaim carries the old value.
  FillWithUpdates(u"Churn", kVendorGuidA, 100);
  last = *Get(u"Churn", kVendorGuidA);
  // The appended record carries the old 100 bytes plus 2, so it is larger than the update that
  // already did not fit.
  ASSERT_EQ(Set(u"Churn", kVendorGuidA, kNvBsRt | kAppend, {1, 2}), EFI_SUCCESS);
  Bytes expected = last;
  expected.insert(expected.end(), {1, 2});
  EXPECT_EQ(Get(u"Churn", kVendorGuidA), expected);
  // A value that does not fit even a compacted store fails and leaves everything as it was.
  EXPECT_EQ(Set(u"Huge", kVendorGuidA, kNvBsRt, Bytes(4000, 1)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(u"Churn", kVendorGuidA), expected);
  EXPECT_FALSE(Get(u"Huge", kVendorGuidA));
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
}

TEST_F(SetVariableReclaimTest, DirtyTailGoesToTheReclaimWhichKeepsTheAttributeRule) {
  ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Other", kVendorGuidB, kNvBsRt, {2}), EFI_SUCCESS);
  t.Main()->FreePtr[0] = 0x00;  // debris of a write cut short, past the last record
  ASSERT_FALSE(IsStoreTailClean(t.Main()));
  // Writes kNvBs to a variable stored as kNvBsRt. The dirty tail diverts the write from the
  // in-place path, so the reclaim has to apply the same rule itself.
  EXPECT_EQ(Set(u"Var", kVendorGuidA, kNvBs, {3}), EFI_INVALID_PARAMETER)
      << "the attributes may not change, also through the reclaim";
  EXPECT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {3}), EFI_SUCCESS);
  // The rewrite lays the records out afresh, which removes the debris; the next write can append
  // in place again.
  EXPECT_TRUE(IsStoreTailClean(t.Main()));
  EXPECT_EQ(Get(u"Var", kVendorGuidA), Bytes{3});
  EXPECT_EQ(Get(u"Other", kVendorGuidB), Bytes{2});
}

TEST_F(SetVariableReclaimTest, StoreRebuiltOnceIsWrittenRebuiltTwiceIsADeviceError) {
  ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
  // One report makes the write path re-read the store. The following check finds it unchanged, and
  // the write goes on.
  flaky.ChangedReports = 1;
  EXPECT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var", kVendorGuidA), Bytes{2});
  // The check after the re-read reports a change again. The write then gives up instead of
  // repeating, and the value stays at {2}.
  flaky.ChangedReports = 2;
  EXPECT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {3}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(u"Var", kVendorGuidA), Bytes{2});
}

TEST_F(SetVariableReclaimTest, ReclaimAfterARebuildKeepsOnlyWhatAnEmergencyKeeps) {
  ASSERT_EQ(Set(u"Timeout", EFI_GLOBAL_VARIABLE, kNvBsRt, {5, 0}), EFI_SUCCESS);
  FillWithUpdates(u"Churn", kVendorGuidA, 100);
  // Together with the full tail this makes the write below meet a rebuilt store and a reclaim in
  // the same call, which selects the emergency rules for what is kept.
  flaky.ChangedReports = 1;
  ASSERT_EQ(Set(u"New", kVendorGuidB, kNvBsRt, Bytes(200, 7)), EFI_SUCCESS);
  EXPECT_EQ(Get(u"New", kVendorGuidB), Bytes(200, 7));
  // Survives because it is under the global GUID. "Churn" is a vendor variable without a default
  // and gives up its space to "New".
  EXPECT_EQ(Get(u"Timeout", EFI_GLOBAL_VARIABLE), (Bytes{5, 0}));
  EXPECT_FALSE(Get(u"Churn", kVendorGuidA)) << "neither protected, global nor defaulted";
}

// With a slot taken the compaction of a store holding only the variable itself still succeeds,
// but the rewrite would then empty the store and find no slots to copy it back with: a memory
// store has nothing to fall back on, so the rewrite must not start.
TEST_F(SetVariableReclaimTest, ReclaimWithoutScratchKeepsTheStoreAndReturnsTheInPlaceError) {
  // Both rounds use the same store. The round without "Other" has to come first, since the
  // variable stays there once written.
  for (bool withOtherVariable : {false, true}) {
    // Without another variable the compaction succeeds and only the rewrite lacks slots; with
    // one the compaction itself runs out.
    if (withOtherVariable) ASSERT_EQ(Set(u"Other", kVendorGuidB, kNvBsRt, {1}), EFI_SUCCESS);
    FillWithUpdates(u"Churn", kVendorGuidA, 100);
    Bytes last = *Get(u"Churn", kVendorGuidA);
    // Keeps one slot occupied for the length of the write, so the reclaim finds fewer than it
    // needs.
    UINT8* held = ScratchAcquire(&t.set.Scratch, 1);
    EXPECT_EQ(Set(u"Churn", kVendorGuidA, kNvBsRt, Bytes(100, 0xCD)), EFI_OUT_OF_RESOURCES);
    ScratchRelease(&t.set.Scratch, held);
    // The old record's flag was only borrowed: the variable still reads its last value.
    EXPECT_EQ(Get(u"Churn", kVendorGuidA), last);
    if (withOtherVariable) EXPECT_EQ(Get(u"Other", kVendorGuidB), Bytes{1});
    // The same write succeeds once the slot is released, so the failure came from the scratch
    // alone and left the store usable.
    EXPECT_EQ(Set(u"Churn", kVendorGuidA, kNvBsRt, Bytes(100, 0xCD)), EFI_SUCCESS);
    EXPECT_EQ(Get(u"Churn", kVendorGuidA), Bytes(100, 0xCD));
  }
}

// ---------------------------------------------------------------------------------------------
// Defaults image check

// A StdDefaults image (a bare record area) of a fixed size holding the given variables.
Bytes DefaultsImage(const std::vector<TestDefault>& variables, size_t size = 512) {
  Bytes image(size, 0xFF);
  EXPECT_TRUE(FillRecordArea(&image, 0, variables));
  return image;
}

// The tests address these by position: 0 is free to change, 1 is locked by the fixture, and 2 is
// the one whose value may grow. Keep the order when adding entries.
const std::vector<TestDefault> kCurrentDefaults = {
    {u"Alpha", kVendorGuidA, kNvBsRt, {1, 1}},
    {u"Locked", kVendorGuidA, kNvBsRt, {2, 2}},
    {u"PlatformLang", EFI_GLOBAL_VARIABLE, kNvBsRt, {'e', 'n', 0}},
};

// The main store holds StdDefaults, opened as the set's defaults store the way bring-up does.
class DefaultsImageTest : public SetVariableTest {
 protected:
  DefaultsImageTest() : SetVariableTest(WithDefaults(), {}) {
    Bytes image = DefaultsImage(kCurrentDefaults);
    // The order of these steps matters. The image must be in the main store before the defaults
    // store can be opened inside it, the index is rebuilt over both, and the lock is requested
    // before SmmLocked closes the list.
    EXPECT_EQ(t.Write(t.Main(), u"StdDefaults", DefaultsGuid, kNvBs, image), EFI_SUCCESS);
    EXPECT_TRUE(OpenEmbeddedStore(kStdDefaultsName, t.Main(), t.Defaults()));
    IndexRebuild(&t.index);
    EXPECT_EQ(RequestVariableLock(Context(), u"Locked", &kVendorGuidA), EFI_SUCCESS);
    t.flags.SmmLocked = TRUE;
  }
  EFI_STATUS Validate(const Bytes& image) {
    return ValidateDefaultsImage(Context(), kStdDefaultsName, image.size(), image.data());
  }
};

TEST_F(DefaultsImageTest, ImageChecks) {
  // Takes the list by value and changes the copy, so the rows do not disturb kCurrentDefaults or
  // each other.
  auto with = [](std::vector<TestDefault> v, size_t i, Bytes value) {
    v[i].Value = std::move(value);
    return v;
  };
  std::vector<TestDefault> extra = kCurrentDefaults;
  extra.push_back({u"Extra", kVendorGuidA, kNvBsRt, {9}});
  std::vector<TestDefault> fewer(kCurrentDefaults.begin(), kCurrentDefaults.end() - 1);
  std::vector<TestDefault> otherAttributes = kCurrentDefaults;
  // kNvBs in place of kNvBsRt, with name, value and size untouched.
  otherAttributes[0].Attributes = kNvBs;
  std::vector<TestDefault> badGlobal = kCurrentDefaults;
  badGlobal.push_back({u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBs, {0, 0}});
  struct Case {
    const char* What;
    Bytes Image;
    EFI_STATUS Expected;
  };
  // The rows compare a new image with the stored 512-byte one. PlatformLang may grow when the
  // image grows by the same amount: 'e', 'n', 0 is 3 bytes and 'f', 'r', '-', 0 is 4, so 513
  // passes. The same value in 512 bytes is refused, and so is a longer image whose values did not
  // grow.
  const Case cases[] = {
      {"the same image", DefaultsImage(kCurrentDefaults), EFI_SUCCESS},
      {"an unlocked value changed", DefaultsImage(with(kCurrentDefaults, 0, {7, 7})),
       EFI_SUCCESS},
      {"a fewer-variable image", DefaultsImage(fewer), EFI_SUCCESS},
      {"a locked value changed", DefaultsImage(with(kCurrentDefaults, 1, {7, 7})),
       EFI_ACCESS_DENIED},
      {"a variable added", DefaultsImage(extra), EFI_ACCESS_DENIED},
      {"attributes changed", DefaultsImage(otherAttributes), EFI_ACCESS_DENIED},
      {"an ordinary size changed", DefaultsImage(with(kCurrentDefaults, 0, {1, 1, 1})),
       EFI_ACCESS_DENIED},
      {"PlatformLang grown with the image",
       DefaultsImage(with(kCurrentDefaults, 2, {'f', 'r', '-', 0}), 513), EFI_SUCCESS},
      {"PlatformLang grown, image not", DefaultsImage(with(kCurrentDefaults, 2, {'f', 'r', '-', 0})),
       EFI_ACCESS_DENIED},
      {"the image grown alone", DefaultsImage(kCurrentDefaults, 600), EFI_ACCESS_DENIED},
      {"a variable breaking the global rules", DefaultsImage(badGlobal), EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) EXPECT_EQ(Validate(c.Image), c.Expected) << c.What;
  // Holds after accepted and refused images alike, so the early exits return their slots too.
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
  Bytes image = DefaultsImage(kCurrentDefaults);
  // No MfgDefaults is stored, so there is no old image to compare with, however valid the new one
  // is.
  EXPECT_EQ(ValidateDefaultsImage(Context(), kMfgDefaultsName, image.size(), image.data()),
            EFI_NOT_FOUND);
  UINT8* held = ScratchAcquire(&t.set.Scratch, 1);
  // This image passed above. With one slot held the check cannot be carried out, and that is
  // reported as a lack of resources, not as a refusal.
  EXPECT_EQ(Validate(image), EFI_OUT_OF_RESOURCES);
  ScratchRelease(&t.set.Scratch, held);
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
}

TEST_F(DefaultsImageTest, WritingANewImageChangesTheDefaultsSeenByLookups) {
  EXPECT_EQ(Get(u"Alpha", kVendorGuidA), (Bytes{1, 1}));
  Bytes refused = DefaultsImage({{u"Alpha", kVendorGuidA, kNvBsRt, {1, 1}},
                                 {u"Locked", kVendorGuidA, kNvBsRt, {3, 3}},
                                 {u"PlatformLang", EFI_GLOBAL_VARIABLE, kNvBsRt, {'e', 'n', 0}}});
  // Differs from the stored image just in "Locked", {3, 3} for {2, 2}. The lock on a variable thus
  // extends to its default inside the image.
  EXPECT_EQ(Set(u"StdDefaults", DefaultsGuid, kNvBs, refused), EFI_ACCESS_DENIED);
  std::vector<TestDefault> alphaChanged = kCurrentDefaults;
  alphaChanged[0].Value = {8, 8};
  Bytes accepted = DefaultsImage(alphaChanged);
  EXPECT_EQ(Set(u"StdDefaults", DefaultsGuid, kNvBs, accepted), EFI_SUCCESS);
  // Visible without a restart, so the write also has to move the defaults store and the index over
  // to the new image; lookups would otherwise still return {1, 1}.
  EXPECT_EQ(Get(u"Alpha", kVendorGuidA), (Bytes{8, 8}));
  EXPECT_EQ(Get(u"Locked", kVendorGuidA), (Bytes{2, 2}));
}

// ---------------------------------------------------------------------------------------------
// Mirror into the non-SMM copies

class MirrorTest : public SetVariableTest {
 protected:
  // The copies start zeroed and with the sizes of the stores, as the mirror demands. It holds raw
  // pointers to them, so the vectors must keep their size during a test.
  MirrorTest()
      : counterpartMain(t.Main()->Size, 0),
        counterpartVolatile(t.Volatile()->Size, 0),
        control{0, 0} {
    t.service.Mirror = {counterpartMain.data(),     counterpartMain.size(), t.Main()->HeaderSize,
                        counterpartVolatile.data(), counterpartVolatile.size(), control};
  }
  bool MainMirrored() {
    // Compares the full store image, header and free space included, not just the records.
    return std::memcmp(counterpartMain.data(), t.Main()->Base, counterpartMain.size()) == 0;
  }
  bool VolatileMirrored() {
    return std::memcmp(counterpartVolatile.data(), t.Volatile()->Base,
                       counterpartVolatile.size()) == 0;
  }
  Bytes counterpartMain, counterpartVolatile;
  // control[0] is the stop flag, which either side can raise. control[1] collects a bit for each
  // image that has been copied.
  UINT8 control[2];
};

TEST_F(MirrorTest, EachWriteCopiesTheImageItChanged) {
  ASSERT_EQ(Set(u"Nv", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(control[1], kMirrorCopiedMain);
  EXPECT_TRUE(MainMirrored());
  // The volatile copy still holds its initial zeros, which shows that a write to the main store
  // does not touch it.
  EXPECT_FALSE(VolatileMirrored());
  ASSERT_EQ(Set(u"Vol", kVendorGuidA, kBsRt, {2}), EFI_SUCCESS);
  // The bit of the first write is still there: the driver adds bits and leaves clearing them to
  // others, as this test does before its next step.
  EXPECT_EQ(control[1], kMirrorCopiedMain | kMirrorCopiedVolatile);
  EXPECT_TRUE(VolatileMirrored());
  // A delete with attributes 0 copies both images and sets both bits.
  control[1] = 0;
  std::fill(counterpartMain.begin(), counterpartMain.end(), 0);
  std::fill(counterpartVolatile.begin(), counterpartVolatile.end(), 0);
  ASSERT_EQ(Set(u"Nv", kVendorGuidA, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(control[1], kMirrorCopiedMain | kMirrorCopiedVolatile);
  EXPECT_TRUE(MainMirrored());
  EXPECT_TRUE(VolatileMirrored());
  // A failed write copies nothing.
  control[1] = 0;
  EXPECT_EQ(Set(u"Missing", kVendorGuidA, 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(control[1], 0);
  EXPECT_EQ(t.flags.MirrorStopped, FALSE);
}

TEST_F(MirrorTest, CounterpartStopIsHonouredForGood) {
  // Plays the part of the counterpart raising the stop. The write itself must still succeed, since
  // the mirror has no say in its result.
  control[0] = 1;
  ASSERT_EQ(Set(u"Nv", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(t.flags.MirrorStopped, TRUE);
  EXPECT_EQ(control[1], 0);
  // Lowering the flag changes nothing, because the driver remembers the stop in MirrorStopped and
  // does not consult the control block again.
  control[0] = 0;
  ASSERT_EQ(Set(u"Nv", kVendorGuidA, kNvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(control[1], 0) << "a stopped mirror is not attempted again";
}

TEST_F(MirrorTest, MismatchedCopiesStopTheMirrorOnBothSides) {
  struct Case {
    const char* What;
    UINT64 MainSize;
    UINT64 VolatileSize;
    UINT32 HeaderSize;
  };
  const UINT64 mainSize = t.Main()->Size;
  const UINT64 volatileSize = t.Volatile()->Size;
  const Case cases[] = {
      {"main size", mainSize - 1, volatileSize, 0},
      {"volatile size", mainSize, volatileSize + 1, 0},
      {"main header size", mainSize, volatileSize, 96},
  };
  for (const Case& c : cases) {
    // A stop is permanent, so it has to be undone by hand before each row; otherwise the later
    // rows would pass on the first row's result.
    control[0] = control[1] = 0;
    t.flags.MirrorStopped = FALSE;
    t.service.Mirror.MainSize = c.MainSize;
    t.service.Mirror.VolatileSize = c.VolatileSize;
    t.service.Mirror.MainHeaderSize = c.HeaderSize;
    // From the second row on this value is already stored and nothing is appended, yet the call
    // still has to reach the mirror step for the checks below to hold.
    ASSERT_EQ(Set(u"Nv", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS) << c.What;
    // The driver raises the flag itself here, telling the other side that its copies are no longer
    // kept up to date.
    EXPECT_EQ(control[0], 1) << c.What;
    EXPECT_EQ(control[1], 0) << c.What;
    EXPECT_EQ(t.flags.MirrorStopped, TRUE) << c.What;
  }
}

TEST_F(MirrorTest, CopiesReachingIntoSmramStopTheMirror) {
  EFI_SMRAM_DESCRIPTOR smram = {};
  // The range begins 0x100 bytes into the volatile copy, so the copy starts outside SMRAM and runs
  // into it. Testing its start address alone would miss the overlap.
  smram.CpuStart = reinterpret_cast<UINT64>(counterpartVolatile.data()) + 0x100;
  smram.PhysicalStart = smram.CpuStart;
  smram.PhysicalSize = 0x1000;
  PlatformContext platform = {};
  platform.SmramRanges = &smram;
  platform.SmramRangeCount = 1;
  t.service.Platform = &platform;
  ASSERT_EQ(Set(u"Nv", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(t.flags.MirrorStopped, TRUE);
  EXPECT_EQ(control[0], 1);
  // The main copy lies elsewhere, but all ranges are checked before the first byte is copied.
  EXPECT_FALSE(MainMirrored()) << "nothing is copied once one copy overlaps SMRAM";
  // A control block inside SMRAM is not even written.
  t.flags.MirrorStopped = FALSE;
  control[0] = 0;
  // CpuStart alone moves onto the control block. The flag staying 0 below therefore depends on the
  // check using CpuStart.
  smram.CpuStart = reinterpret_cast<UINT64>(control);
  ASSERT_EQ(Set(u"Nv", kVendorGuidA, kNvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(t.flags.MirrorStopped, TRUE);
  EXPECT_EQ(control[0], 0);
  // platform is a local of this test, so the context drops its pointer before it goes out of
  // scope.
  t.service.Platform = nullptr;
}

}  // namespace
