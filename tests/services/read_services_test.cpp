// GetVariable, ReadVariable and GetNextVariableName over a small store set.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../store/test_store_set.h"
#include "services/hidden_variables.h"
#include "services/read_services.h"
#include "varstore/composition.h"

namespace {

// The services take the UEFI signature's writable name and GUID pointers.
CHAR16 kLangName[] = u"Lang";
CHAR16 kBothName[] = u"Both";
CHAR16 kSharedName[] = u"Shared";

// The index is switched on as well, so reads in these tests resolve names through it while the
// order of the stores varies.
TestStoreSetOptions WithDefaults(bool defaultsFirst) {
  TestStoreSetOptions o;
  o.WithDefaults = true;
  o.DefaultsFirst = defaultsFirst;
  o.WithIndex = true;
  return o;
}

// Main comes before the defaults here. "Fallback" exists only as a default, "Both" exists in both
// stores with different values, and "Scratch" is volatile, so each lookup path has a variable of
// its own. Tests rely on these names, sizes and attributes.
class ReadServicesTest : public ::testing::Test {
 protected:
  ReadServicesTest()
      : t(WithDefaults(false), {{U16("Fallback"), kVendorGuidA, kBsRt, {0xFA, 0x11}},
                                {U16("Both"), kVendorGuidA, kNvBsRt, {0xD0}}}) {
    Expect(t.Set(U16("Lang"), EFI_GLOBAL_VARIABLE, kNvBsRt, {'e', 'n', 'g'}));
    Expect(t.Set(U16("BootOnly"), kVendorGuidA, kNvBs, {1, 2, 3, 4}));
    Expect(t.Set(U16("Empty"), kVendorGuidA, kNvBsRt, {}));
    Expect(t.Set(U16("Both"), kVendorGuidA, kNvBsRt, {0x11, 0x22}));
    Expect(t.Set(U16("Scratch"), kVendorGuidB, kBsRt, {7}));
  }
  // ASSERT_EQ returns from the function it stands in, which a constructor does not allow, so it
  // needs this void helper. A failure ends the helper only, and the constructor carries on with
  // its next write.
  static void Expect(EFI_STATUS s) { ASSERT_EQ(s, EFI_SUCCESS); }
  ServiceContext* Context() { return &t.service; }
  TestStoreSet t;
};

// NoSize and NoData replace the pointer with null, while Size is the value passed in. SizeAfter is
// what the caller's variable must hold afterwards: the needed length on success or a short buffer,
// and the unchanged input on other errors.
struct GetCase {
  const char* What;
  const char* Name;  // null: no name
  const EFI_GUID* Guid;
  bool NoSize;
  UINTN Size;
  bool NoData;
  bool AtRuntime;
  bool RuntimeVisibility;
  EFI_STATUS Status;
  UINTN SizeAfter;
  UINT32 Attributes;  // expected when the status is success or buffer too small
};

TEST_F(ReadServicesTest, GetVariableStatusTable) {
  const EFI_GUID* g = &kVendorGuidA;
  const EFI_GUID* global = &EFI_GLOBAL_VARIABLE;
  const GetCase cases[] = {
      {"no name", nullptr, global, false, 8, false, false, true, EFI_INVALID_PARAMETER, 8, 0},
      {"no GUID", "Lang", nullptr, false, 8, false, false, true, EFI_INVALID_PARAMETER, 8, 0},
      {"no size", "Lang", global, true, 0, false, false, true, EFI_INVALID_PARAMETER, 0, 0},
      {"no buffer with a size", "Lang", global, false, 8, true, false, true,
       EFI_INVALID_PARAMETER, 8, 0},
      {"size query", "Lang", global, false, 0, true, false, true, EFI_BUFFER_TOO_SMALL, 3,
       kNvBsRt},
      {"one byte short", "Lang", global, false, 2, false, false, true, EFI_BUFFER_TOO_SMALL, 3,
       kNvBsRt},
      {"exact size", "Lang", global, false, 3, false, false, true, EFI_SUCCESS, 3, kNvBsRt},
      {"larger buffer", "Lang", global, false, 64, false, false, true, EFI_SUCCESS, 3, kNvBsRt},
      {"empty value, no buffer", "Empty", g, false, 0, true, false, true, EFI_SUCCESS, 0,
       kNvBsRt},
      {"unknown name", "Nothing", g, false, 8, false, false, true, EFI_NOT_FOUND, 8, 0},
      {"other GUID", "Lang", g, false, 8, false, false, true, EFI_NOT_FOUND, 8, 0},
      {"boot-time variable before runtime", "BootOnly", g, false, 8, false, false, true,
       EFI_SUCCESS, 4, kNvBs},
      {"boot-time variable at runtime", "BootOnly", g, false, 8, false, true, true,
       EFI_NOT_FOUND, 8, 0},
      {"boot-time variable at runtime, visibility cleared", "BootOnly", g, false, 8, false, true,
       false, EFI_SUCCESS, 4, kNvBs},
      {"runtime variable at runtime", "Lang", global, false, 8, false, true, true, EFI_SUCCESS, 3,
       kNvBsRt},
      {"volatile variable", "Scratch", &kVendorGuidB, false, 8, false, false, true, EFI_SUCCESS,
       1, kBsRt},
      {"default only: non-volatile", "Fallback", g, false, 8, false, false, true, EFI_SUCCESS, 2,
       kNvBsRt},
      {"main store value wins over its default", "Both", g, false, 8, false, false, true,
       EFI_SUCCESS, 2, kNvBsRt},
  };
  for (const GetCase& c : cases) {
    // The flags are set for each row because they persist in the fixture. A boot-time variable is
    // hidden only when both are true; clearing either one makes it readable.
    t.flags.AtRuntime = c.AtRuntime;
    t.flags.RuntimeVisibility = c.RuntimeVisibility;
    std::u16string name = c.Name ? U16(c.Name) : std::u16string();
    std::vector<uint8_t> buffer(64, 0xEE);
    UINTN size = c.Size;
    // No row expects 0xFFFFFFFF, so finding it afterwards proves the call did not write the
    // attributes. They are written on a short buffer too, which lets a size query return them.
    UINT32 attributes = 0xFFFFFFFF;
    EFI_STATUS s = GetVariable(Context(), c.Name ? name.data() : nullptr,
                               const_cast<EFI_GUID*>(c.Guid), &attributes,
                               c.NoSize ? nullptr : &size, c.NoData ? nullptr : buffer.data());
    EXPECT_EQ(s, c.Status) << c.What;
    if (!c.NoSize) EXPECT_EQ(size, c.SizeAfter) << c.What;
    if (s == EFI_SUCCESS || s == EFI_BUFFER_TOO_SMALL) {
      EXPECT_EQ(attributes, c.Attributes) << c.What;
    } else {
      EXPECT_EQ(attributes, 0xFFFFFFFFu) << c.What;
    }
    if (s == EFI_BUFFER_TOO_SMALL) EXPECT_EQ(buffer[0], 0xEE) << c.What << ": nothing copied";
  }
  // The last row leaves its own flags behind, so they are set back before the value check.
  t.flags.AtRuntime = FALSE;
  t.flags.RuntimeVisibility = TRUE;
  std::vector<uint8_t> value(8);
  UINTN size = value.size();
  ASSERT_EQ(GetVariable(Context(), kBothName, const_cast<EFI_GUID*>(&kVendorGuidA), nullptr, &size,
                        value.data()),
            EFI_SUCCESS);
  // The table compares sizes and attributes but no data. These two bytes come from the main store,
  // whereas the default would have given the single byte 0xD0.
  EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.begin() + size),
            std::vector<uint8_t>({0x11, 0x22}));
}

TEST_F(ReadServicesTest, AnUpdatedVariableReadsItsLatestValueThroughTheIndex) {
  for (uint8_t round = 1; round <= 3; ++round) {
    std::vector<uint8_t> value(8);
    UINTN size = value.size();
    ASSERT_EQ(GetVariable(Context(), kLangName, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), nullptr,
                          &size, value.data()),
              EFI_SUCCESS);
    // The first round reads the fixture's "eng". Round 2 then expects 'f', 'r', 2 and round 3
    // expects 'f', 'r', 3, each written at the end of the round before.
    if (round > 1) {
      EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.begin() + size),
                std::vector<uint8_t>({'f', 'r', round}));
    }
    // Writing after the read means the name has already been looked up when its record is
    // replaced. An index entry still leading to the old record would show up in the next round.
    ASSERT_EQ(t.Set(U16("Lang"), EFI_GLOBAL_VARIABLE, kNvBsRt, {'f', 'r', uint8_t(round + 1)}),
              EFI_SUCCESS);
  }
}

EFI_STATUS EFIAPI AnswersWriteProtected(ServiceContext*, CHAR16*, EFI_GUID*, UINT32*, UINTN*,
                                        VOID*) {
  return EFI_WRITE_PROTECTED;
}

TEST_F(ReadServicesTest, AHookAnswerEndsTheWalkAndReadVariableBypassesTheHooks) {
  // The first hook declines and passes the call on. The second returns a status the core would not
  // give for this readable variable, so seeing it proves that the core was not asked.
  const GetVariableHook hooks[] = {DecliningHook, AnswersWriteProtected, nullptr};
  UINTN size = 8;
  std::vector<uint8_t> buffer(8);
  EXPECT_EQ(GetVariableWithHooks(Context(), hooks, kLangName,
                                 const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), nullptr, &size,
                                 buffer.data()),
            EFI_WRITE_PROTECTED);
  // The same arguments reach the stored value here because no hook list is consulted. The call
  // also sets size to 3, which the later reads through the entry point reuse as an exact fit.
  EXPECT_EQ(ReadVariable(Context(), kLangName, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), nullptr,
                         &size, buffer.data()),
            EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(SmmGetVariable(kLangName, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), nullptr, &size,
                           buffer.data()),
            EFI_NOT_READY);  // no active context yet
  SetActiveServiceContext(Context());
  EXPECT_EQ(SmmGetVariable(kLangName, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), nullptr, &size,
                           buffer.data()),
            EFI_SUCCESS);
  // The context belongs to the fixture, which is destroyed after each test, so the global pointer
  // must not outlive it.
  SetActiveServiceContext(nullptr);
}

// Lists every (name, GUID) that GetNextVariableName produces.
std::vector<std::pair<std::u16string, EFI_GUID>> Enumerate(ServiceContext* context) {
  std::vector<std::pair<std::u16string, EFI_GUID>> out;
  // A zero-filled buffer is an empty name, which asks for the first variable. From then on each
  // returned name and GUID are passed back as the position to continue from.
  std::vector<CHAR16> name(256, 0);
  EFI_GUID guid = {};
  // The bound ends an enumeration that starts over or repeats itself; the list is then far longer
  // than expected and the comparison fails instead of hanging.
  for (int guard = 0; guard < 1000; ++guard) {
    // The call overwrites size with the length of the name it returned, so the full capacity has
    // to be given again each time. Otherwise a longer name after a short one would not fit.
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS s = GetNextVariableName(context, &size, name.data(), &guid);
    if (s == EFI_NOT_FOUND) break;
    EXPECT_EQ(s, EFI_SUCCESS);
    if (s != EFI_SUCCESS) break;
    out.emplace_back(std::u16string(name.data()), guid);
  }
  return out;
}

// A multiset ignores the order of the stores but keeps duplicates, so a variable listed twice
// still fails the comparison. GUIDs are dropped.
std::multiset<std::u16string> Names(const std::vector<std::pair<std::u16string, EFI_GUID>>& v) {
  std::multiset<std::u16string> names;
  for (auto& p : v) names.insert(p.first);
  return names;
}

TEST_F(ReadServicesTest, EnumerationListsEveryVariableOnceAndHidesBootTimeOnesAtRuntime) {
  // "Both" is expected once although main and the defaults each hold a record for it, and
  // "Fallback" is expected although only the defaults have it.
  std::multiset<std::u16string> expected = {U16("Lang"),     U16("BootOnly"), U16("Empty"),
                                            U16("Both"),     U16("Scratch"),  U16("Fallback")};
  EXPECT_EQ(Names(Enumerate(Context())), expected);
  t.flags.AtRuntime = TRUE;
  expected.erase(U16("BootOnly"));
  EXPECT_EQ(Names(Enumerate(Context())), expected);
  // Being at runtime hides nothing by itself: with visibility cleared, the boot-time variable is
  // listed again.
  t.flags.RuntimeVisibility = FALSE;
  expected.insert(U16("BootOnly"));
  EXPECT_EQ(Names(Enumerate(Context())), expected);
}

TEST(ReadServices, DefaultsFirstListsASharedNameOnceFromTheDefaultsStore) {
  TestStoreSet t(WithDefaults(true), {{U16("Shared"), kVendorGuidA, kNvBsRt, {1}}});
  // This write goes to main, behind the defaults. Its value 2 is therefore hidden from reads, and
  // its name must not be listed a second time.
  ASSERT_EQ(t.Set(U16("Shared"), kVendorGuidA, kNvBsRt, {2}), EFI_SUCCESS);
  ASSERT_EQ(t.Set(U16("MainOnly"), kVendorGuidA, kNvBsRt, {3}), EFI_SUCCESS);
  auto listed = Enumerate(&t.service);
  EXPECT_EQ(Names(listed), (std::multiset<std::u16string>{U16("Shared"), U16("MainOnly")}));
  std::vector<uint8_t> value(4);
  UINTN size = value.size();
  ASSERT_EQ(GetVariable(&t.service, kSharedName, const_cast<EFI_GUID*>(&kVendorGuidA), nullptr,
                        &size, value.data()),
            EFI_SUCCESS);
  EXPECT_EQ(value[0], 1);  // the defaults store comes first in the set
}

TEST(ReadServices, AVariableWithAnEmptyNameDoesNotRestartTheEnumeration) {
  TestStoreSetOptions o;
  TestStoreSet t(o);
  ASSERT_EQ(t.Write(t.Main(), U16("Before"), kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
  // An empty name passed back in means "start from the beginning", so returning this record would
  // send the caller round in a loop. It has to be skipped, and "After" must still be reached.
  ASSERT_EQ(t.Write(t.Main(), U16(""), kVendorGuidA, kNvBsRt, {2}), EFI_SUCCESS);
  ASSERT_EQ(t.Write(t.Main(), U16("After"), kVendorGuidA, kNvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(Names(Enumerate(&t.service)),
            (std::multiset<std::u16string>{U16("Before"), U16("After")}));
}

TEST_F(ReadServicesTest, ANameFromAnEarlierStoreRestartsTheWalkAfterThatName) {
  auto all = Enumerate(Context());
  size_t pos = 0;
  while (pos < all.size() && all[pos].first != U16("Lang")) ++pos;
  // "Lang" must have a successor in the full listing, as that entry is the expected answer further
  // down.
  ASSERT_LT(pos + 1, all.size());
  // Walk into the volatile store (the last one), so that the remembered index points past main.
  std::vector<CHAR16> name(64, 0);
  EFI_GUID guid = {};
  UINTN size = 0;
  for (;;) {
    size = name.size() * sizeof(CHAR16);
    ASSERT_EQ(GetNextVariableName(Context(), &size, name.data(), &guid), EFI_SUCCESS);
    if (std::u16string(name.data()) == U16("Scratch")) break;
  }
  // The set remembers the store that supplied the last name, so the next call can resume there.
  // The walk has to end in the volatile store for the restart to be exercised.
  ASSERT_EQ(static_cast<INT32>(t.set.EnumIndex), StoreIndexOf(&t.set, t.Volatile()));
  // Ask for the successor of a main store name: the walk restarts at store 0.
  std::u16string lang = U16("Lang");
  std::copy(lang.begin(), lang.end(), name.begin());
  // The copy leaves out the terminator. Without this zero, the tail of the longer name "Scratch"
  // would remain attached to "Lang".
  name[lang.size()] = 0;
  guid = EFI_GLOBAL_VARIABLE;
  size = name.size() * sizeof(CHAR16);
  ASSERT_EQ(GetNextVariableName(Context(), &size, name.data(), &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name.data()), all[pos + 1].first);
  // The remembered index has to move back with the walk, or the following call would again start
  // from the wrong store.
  EXPECT_EQ(static_cast<INT32>(t.set.EnumIndex), StoreIndexOf(&t.set, t.Main()));
}

TEST_F(ReadServicesTest, ATooSmallNameBufferLeavesTheNameUntouched) {
  // The filler makes any stray write behind the name visible when the whole buffer is compared
  // later.
  std::vector<CHAR16> name(64, 0x5A5A);
  name[0] = 0;
  EFI_GUID guid = {};
  UINTN size = name.size() * sizeof(CHAR16);
  ASSERT_EQ(GetNextVariableName(Context(), &size, name.data(), &guid), EFI_SUCCESS);
  std::u16string first(name.data());
  UINTN needed = 0;
  {
    // Find the size the second name needs.
    std::vector<CHAR16> probe(name);
    // The probe works on copies of the name, GUID and size, so the original position is kept for
    // the call under test.
    EFI_GUID g = guid;
    UINTN s = probe.size() * sizeof(CHAR16);
    ASSERT_EQ(GetNextVariableName(Context(), &s, probe.data(), &g), EFI_SUCCESS);
    needed = s;
    // Back to the first name.
    std::copy(first.begin(), first.end(), name.begin());
    name[first.size()] = 0;
  }
  std::vector<CHAR16> before(name);
  EFI_GUID guidBefore = guid;
  size = needed - sizeof(CHAR16);
  // The reduced size must still hold the current name with its terminator, or the call would fail
  // as an invalid argument instead. If "BootOnly" follows "Lang", needed is 18 bytes, size becomes
  // 16, and the current name takes 10.
  ASSERT_GE(size, (first.size() + 1) * sizeof(CHAR16));
  EXPECT_EQ(GetNextVariableName(Context(), &size, name.data(), &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(name, before);
  // The GUID is half of the position, so it must survive with the name. The caller can then
  // enlarge the buffer and repeat the call without losing its place.
  EXPECT_EQ(0, memcmp(&guid, &guidBefore, sizeof(guid)));
}

TEST_F(ReadServicesTest, GetNextVariableNameArgumentRules) {
  std::vector<CHAR16> name = {u'L', u'a', u'n', u'g'};  // no NUL within the size
  std::vector<CHAR16> before(name);
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  UINTN size = name.size() * sizeof(CHAR16);
  EXPECT_EQ(GetNextVariableName(Context(), &size, name.data(), &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(name, before);
  EXPECT_EQ(GetNextVariableName(Context(), nullptr, name.data(), &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(Context(), &size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(Context(), &size, name.data(), nullptr), EFI_INVALID_PARAMETER);
  // This name is properly terminated but not stored. An unknown starting point is an invalid
  // argument, while EFI_NOT_FOUND is kept for the end of the enumeration.
  std::vector<CHAR16> unknown = {u'N', u'o', u'p', u'e', 0};
  size = unknown.size() * sizeof(CHAR16);
  EXPECT_EQ(GetNextVariableName(Context(), &size, unknown.data(), &guid), EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI ExhaustedHook(ServiceContext*, UINTN*, CHAR16*, EFI_GUID*) {
  return EFI_NOT_FOUND;
}

// Records the first character it was called with.
CHAR16 seenByNextHook = 0xFFFF;
// EFI_UNSUPPORTED means the hook declines, so it can observe the name without affecting the result
// of the walk.
EFI_STATUS EFIAPI RecordingHook(ServiceContext*, UINTN*, CHAR16* name, EFI_GUID*) {
  seenByNextHook = name[0];
  return EFI_UNSUPPORTED;
}

TEST_F(ReadServicesTest, AnExhaustedHookHandsTheNextOneAnEmptyNameAndEndsTheWalk) {
  const GetNextVariableNameHook hooks[] = {ExhaustedHook, RecordingHook, nullptr};
  std::vector<CHAR16> name = {u'L', u'a', u'n', u'g', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<CHAR16> before(name);
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  UINTN size = name.size() * sizeof(CHAR16);
  EFI_STATUS s = GetNextVariableNameWithHooks(Context(), hooks, &size, name.data(), &guid);
  // The first hook has finished its own sequence, so the next one is asked to begin its own, which
  // an empty name requests.
  EXPECT_EQ(seenByNextHook, 0);
  // The hook's sequence is the enumeration itself; the core does not start it over.
  EXPECT_EQ(s, EFI_NOT_FOUND);
  // The empty name is only for the hooks. The caller must get "Lang" back, including every unit
  // after it.
  EXPECT_EQ(name, before);
  // Without an exhausted hook the core answers.
  const GetNextVariableNameHook declining[] = {DecliningHook, nullptr};
  EXPECT_EQ(GetNextVariableNameWithHooks(Context(), declining, &size, name.data(), &guid),
            EFI_SUCCESS);
  EXPECT_NE(std::u16string(name.data()), U16("Lang"));
}

// The fixed lists: the hidden-variable hook first, DecliningHook last, then the terminator.
template <typename Hook>
std::vector<Hook> HookList(const Hook* list) {
  // The null entry is the only end marker, so a list without one would be read past its end.
  std::vector<Hook> hooks;
  for (; *list != nullptr; ++list) hooks.push_back(*list);
  return hooks;
}

TEST(ReadServiceHooks, HiddenHookFirstDecliningHookLast) {
  const std::vector<GetVariableHook> get = HookList(GetVariableHooks);
  ASSERT_GE(get.size(), 2u);
  // The first hook to answer ends the walk, so the hidden-variable filter has to come before any
  // other hook that could return data.
  EXPECT_EQ(get.front(), &HiddenReadFilter);
  EXPECT_EQ(get.back(), static_cast<GetVariableHook>(&DecliningHook));
  const std::vector<GetNextVariableNameHook> next = HookList(GetNextVariableNameHooks);
  // This list is compared as a whole, so adding a hook means changing the expectation here, while
  // the read list is only checked at its ends. The cast selects the DecliningHook with the
  // matching signature.
  EXPECT_EQ(next, (std::vector<GetNextVariableNameHook>{
                      &HiddenNameSkipper, static_cast<GetNextVariableNameHook>(&DecliningHook)}));
}

}  // namespace
