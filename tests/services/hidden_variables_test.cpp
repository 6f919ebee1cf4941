// The hidden-variable rule and its three hooks, alone and through the read services' hook lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/test_store_set.h"
#include "common/guids.h"
#include "services/hidden_variables.h"
#include "services/read_services.h"
#include "varstore/composition.h"

namespace {

// ConsoleLock is protected under this GUID; the fixture stores the pair so that the enumeration
// has two hidden names in a row.
const EFI_GUID kConsoleLockGuid = {0x368CDA0D, 0xCF31, 0x4B9B,
                                   {0x8C, 0xF6, 0xE7, 0xD1, 0xBF, 0xFF, 0x15, 0x7E}};

CHAR16* Name(std::u16string& s) { return s.data(); }

// Sets the three flags that the hiding rule requires together; with one of them FALSE nothing is
// hidden.
void ServeSmiWriteAtRuntime(ServiceFlags* flags) {
  flags->AtRuntime = TRUE;
  flags->RuntimeVisibility = TRUE;
  flags->CommSetVariableActive = TRUE;
}

TEST(IsHiddenVariable, OnlyWhileTheSmiWriteIsServedAtRuntimeWithRuntimeView) {
  std::u16string setup = U16("Setup");
  // Each bit of the counter drives one flag, so the eight rounds cover each combination. Value 5,
  // for example, is an SMI write with runtime view but before runtime, and must hide nothing; 7 is
  // the one that hides.
  for (int bits = 0; bits < 8; ++bits) {
    ServiceFlags flags;
    InitServiceFlags(&flags);
    flags.CommSetVariableActive = (bits & 1) ? TRUE : FALSE;
    flags.AtRuntime = (bits & 2) ? TRUE : FALSE;
    flags.RuntimeVisibility = (bits & 4) ? TRUE : FALSE;
    ServiceContext context = {nullptr, &flags, FALSE};
    context.Hooks = &VarstoreServiceHooks;
    EXPECT_EQ(IsHiddenVariable(&context, Name(setup), &SetupVariableGuid), bits == 7) << bits;
  }
}

TEST(IsHiddenVariable, UnprotectedPairsAndMissingStateHideNothing) {
  ServiceFlags flags;
  InitServiceFlags(&flags);
  ServeSmiWriteAtRuntime(&flags);
  ServiceContext context = {nullptr, &flags, FALSE};
  context.Hooks = &VarstoreServiceHooks;
  std::u16string setup = U16("Setup");
  std::u16string lang = U16("Lang");
  EXPECT_TRUE(IsHiddenVariable(&context, Name(setup), &SetupVariableGuid));
  EXPECT_FALSE(IsHiddenVariable(&context, Name(setup), &kVendorGuidA));
  EXPECT_FALSE(IsHiddenVariable(&context, Name(lang), &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(IsHiddenVariable(nullptr, Name(setup), &SetupVariableGuid));
  ServiceContext noFlags = {nullptr, nullptr, FALSE};
  noFlags.Hooks = &VarstoreServiceHooks;
  EXPECT_FALSE(IsHiddenVariable(&noFlags, Name(setup), &SetupVariableGuid));
}

// Holds six variables, three of them protected: Setup under SetupVariableGuid, ConsoleLock and
// SecureBootSetup. The first two follow directly after Alpha and the third ends the list, so the
// tests can meet hidden names in a run and at the end. Setup exists a second time under
// kVendorGuidA and stays visible, which shows that the GUID counts and not just the name.
class HiddenVariablesTest : public ::testing::Test {
 protected:
  HiddenVariablesTest() : t(TestStoreSetOptions{}) {
    // Enumeration order: main store in record order, then the volatile store.
    Expect(t.Set(U16("Alpha"), kVendorGuidA, kNvBsRt, {1}));
    Expect(t.Set(U16("Setup"), SetupVariableGuid, kNvBsRt, {2, 2}));
    Expect(t.Set(U16("ConsoleLock"), kConsoleLockGuid, kNvBsRt, {3}));
    Expect(t.Set(U16("Setup"), kVendorGuidA, kNvBsRt, {4}));
    Expect(t.Set(U16("AVeryLongVariableNameThatNeedsABiggerBuffer"), kVendorGuidB, kNvBsRt, {5}));
    // Without the non-volatile attribute this one lands in the volatile store and is therefore
    // listed last.
    Expect(t.Set(U16("SecureBootSetup"), SecureBootSetupGuid, kBsRt, {6}));
  }
  // ASSERT_EQ returns from the enclosing function and cannot be used in a constructor, hence this
  // void helper. After a failure the constructor goes on with the next variable.
  static void Expect(EFI_STATUS s) { ASSERT_EQ(s, EFI_SUCCESS); }
  ServiceContext* Context() { return &t.service; }

  // A caller's name buffer of `chars` characters holding name, NUL-filled behind it.
  static std::vector<CHAR16> NameBuffer(const std::u16string& name, size_t chars) {
    // chars must be greater than name.size(), because the copy is not bounded and the NUL behind
    // the name comes from the zero fill.
    std::vector<CHAR16> buffer(chars, 0);
    std::copy(name.begin(), name.end(), buffer.begin());
    return buffer;
  }

  // Every (name, GUID) that GetNextVariableName lists, and its final status.
  std::vector<std::pair<std::u16string, EFI_GUID>> Enumerate(EFI_STATUS* end) {
    std::vector<std::pair<std::u16string, EFI_GUID>> names;
    // An empty name starts the enumeration. After that buffer and guid carry the position from one
    // call to the next, so they are not cleared inside the loop.
    std::vector<CHAR16> buffer(256, 0);
    EFI_GUID guid = {};
    // Stops an enumeration that does not end by itself; EFI_ABORTED then differs from the
    // EFI_NOT_FOUND of a regular end.
    for (int guard = 0; guard < 100; ++guard) {
      // Reset on each round, since the call may write the name's size back into it.
      UINTN size = buffer.size() * sizeof(CHAR16);
      EFI_STATUS status = GetNextVariableName(Context(), &size, buffer.data(), &guid);
      if (status != EFI_SUCCESS) {
        *end = status;
        return names;
      }
      names.emplace_back(std::u16string(buffer.data()), guid);
    }
    *end = EFI_ABORTED;
    return names;
  }

  static std::vector<std::u16string> NamesOf(
      const std::vector<std::pair<std::u16string, EFI_GUID>>& list) {
    std::vector<std::u16string> names;
    for (const auto& entry : list) names.push_back(entry.first);
    return names;
  }

  TestStoreSet t;
};

TEST_F(HiddenVariablesTest, ReadFilterHidesProtectedVariablesOnlyDuringTheSmiWrite) {
  std::u16string setup = U16("Setup");
  UINT8 value[8];
  struct Case {
    bool commWrite;
    bool runtime;
    EFI_STATUS expected;
  };
  // RuntimeVisibility is not set in this test, so the last row relies on the fixture having it
  // TRUE.
  const Case cases[] = {
      {false, false, EFI_SUCCESS},
      {false, true, EFI_SUCCESS},  // runtime alone hides nothing
      {true, false, EFI_SUCCESS},  // an SMI write before exit-boot-services hides nothing
      {true, true, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    t.flags.CommSetVariableActive = c.commWrite ? TRUE : FALSE;
    t.flags.AtRuntime = c.runtime ? TRUE : FALSE;
    UINTN size = sizeof(value);
    EXPECT_EQ(GetVariable(Context(), Name(setup), const_cast<EFI_GUID*>(&SetupVariableGuid),
                          nullptr, &size, value),
              c.expected)
        << c.commWrite << c.runtime;
    size = sizeof(value);
    // The filter answers EFI_UNSUPPORTED when it has no objection, and the service then carries
    // out the ordinary read; EFI_NOT_FOUND is its final answer.
    EXPECT_EQ(HiddenReadFilter(Context(), Name(setup), const_cast<EFI_GUID*>(&SetupVariableGuid),
                               nullptr, &size, value),
              c.expected == EFI_NOT_FOUND ? EFI_NOT_FOUND : EFI_UNSUPPORTED);
  }
  // The same name under another GUID is not protected and stays readable.
  UINTN size = sizeof(value);
  // The flags still stand as the last case left them, with hiding in force.
  EXPECT_EQ(GetVariable(Context(), Name(setup), const_cast<EFI_GUID*>(&kVendorGuidA), nullptr,
                        &size, value),
            EFI_SUCCESS);
}

TEST_F(HiddenVariablesTest, ReadVariableBypassesTheFilter) {
  ServeSmiWriteAtRuntime(&t.flags);
  std::u16string setup = U16("Setup");
  UINT8 value[8];
  UINTN size = sizeof(value);
  // Hiding is applied by GetVariable's hooks. With the same flags ReadVariable still returns the
  // value, so code that calls it directly can read protected variables.
  EXPECT_EQ(ReadVariable(Context(), Name(setup), const_cast<EFI_GUID*>(&SetupVariableGuid),
                         nullptr, &size, value),
            EFI_SUCCESS);
}

TEST_F(HiddenVariablesTest, WriteFilterRefusesProtectedVariablesOnlyDuringTheSmiWrite) {
  std::u16string setup = U16("Setup");
  UINT8 data = 1;
  EXPECT_EQ(HiddenWriteFilter(Context(), Name(setup), const_cast<EFI_GUID*>(&SetupVariableGuid),
                              kNvBsRt, 1, &data),
            EFI_UNSUPPORTED);
  ServeSmiWriteAtRuntime(&t.flags);
  EXPECT_EQ(HiddenWriteFilter(Context(), Name(setup), const_cast<EFI_GUID*>(&SetupVariableGuid),
                              kNvBsRt, 1, &data),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(HiddenWriteFilter(Context(), Name(setup), const_cast<EFI_GUID*>(&kVendorGuidA),
                              kNvBsRt, 1, &data),
            EFI_UNSUPPORTED);
  // Deletions are refused the same way.
  EXPECT_EQ(HiddenWriteFilter(Context(), Name(setup), const_cast<EFI_GUID*>(&SetupVariableGuid),
                              0, 0, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(HiddenVariablesTest, EnumerationSkipsHiddenNamesOnlyDuringTheSmiWrite) {
  EFI_STATUS end = EFI_SUCCESS;
  const std::vector<std::u16string> all = {
      U16("Alpha"), U16("Setup"), U16("ConsoleLock"), U16("Setup"),
      U16("AVeryLongVariableNameThatNeedsABiggerBuffer"), U16("SecureBootSetup")};
  // AtRuntime alone hides nothing, so this pass lists all six names and fixes the order for the
  // comparison below.
  t.flags.AtRuntime = TRUE;
  EXPECT_EQ(NamesOf(Enumerate(&end)), all);
  EXPECT_EQ(end, EFI_NOT_FOUND);

  ServeSmiWriteAtRuntime(&t.flags);
  // From Alpha the skipper steps over Setup and ConsoleLock to the second Setup, and after the
  // long name it steps over SecureBootSetup and reaches the end.
  auto visible = Enumerate(&end);
  ASSERT_EQ(NamesOf(visible),
            (std::vector<std::u16string>{U16("Alpha"), U16("Setup"),
                                         U16("AVeryLongVariableNameThatNeedsABiggerBuffer")}));
  EXPECT_EQ(memcmp(&visible[1].second, &kVendorGuidA, sizeof(EFI_GUID)), 0);
  EXPECT_TRUE(EFI_ERROR(end));
  EXPECT_EQ(t.service.HiddenNameSkipperActive, FALSE);
}

// The skipper's end of the enumeration after trailing hidden names is the caller's end too, and
// the caller's buffers are not left holding the hidden name stepped over last.
TEST_F(HiddenVariablesTest, EnumerationEndingOnHiddenNamesEndsWithNotFound) {
  ServeSmiWriteAtRuntime(&t.flags);
  EFI_STATUS end = EFI_SUCCESS;
  Enumerate(&end);
  EXPECT_EQ(end, EFI_NOT_FOUND);

  const std::u16string last = U16("AVeryLongVariableNameThatNeedsABiggerBuffer");
  const std::u16string hidden = U16("SecureBootSetup");
  // The skipper saves the caller's name in a scratch slot when it can get one. The second round
  // takes the slots beforehand, to show that the hidden name and GUID are not handed out even
  // then.
  for (bool withScratch : {true, false}) {
    UINT8* held[kScratchSlots] = {};
    if (!withScratch) {
      for (UINT8*& slot : held) slot = ScratchAcquire(&t.set.Scratch, 1);
    }
    std::vector<CHAR16> buffer = NameBuffer(last, 128);
    EFI_GUID guid = kVendorGuidB;
    UINTN size = buffer.size() * sizeof(CHAR16);
    EXPECT_EQ(GetNextVariableName(Context(), &size, buffer.data(), &guid), EFI_NOT_FOUND);
    std::u16string left(buffer.data());
    // Searching from the second character on also finds a hidden name whose first character was
    // overwritten.
    EXPECT_EQ(left.find(hidden.substr(1)), std::u16string::npos) << "the hidden name leaked";
    EXPECT_NE(memcmp(&guid, &SecureBootSetupGuid, sizeof(EFI_GUID)), 0) << "its GUID leaked";
    // The name can be restored in full when a slot was free to save it; without one the test asks
    // just that nothing hidden is left.
    if (withScratch) {
      EXPECT_EQ(left, last);
      EXPECT_EQ(memcmp(&guid, &kVendorGuidB, sizeof(EFI_GUID)), 0);
    }
    for (UINT8* slot : held) ScratchRelease(&t.set.Scratch, slot);
  }
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
}

TEST_F(HiddenVariablesTest, SkipperEndsTheEnumerationAfterTrailingHiddenNames) {
  ServeSmiWriteAtRuntime(&t.flags);
  std::u16string last = U16("AVeryLongVariableNameThatNeedsABiggerBuffer");
  std::vector<CHAR16> buffer = NameBuffer(last, 128);
  EFI_GUID guid = kVendorGuidB;
  UINTN size = buffer.size() * sizeof(CHAR16);
  // EFI_NOT_FOUND has to come from the skipper itself: with EFI_UNSUPPORTED the service would fall
  // back to the ordinary enumeration and return SecureBootSetup.
  EXPECT_EQ(HiddenNameSkipper(Context(), &size, buffer.data(), &guid), EFI_NOT_FOUND);
  EXPECT_EQ(t.service.HiddenNameSkipperActive, FALSE);
}

TEST_F(HiddenVariablesTest, NameTooLongAfterAHiddenNameLeavesTheCallersNameForTheRetry) {
  ServeSmiWriteAtRuntime(&t.flags);
  std::u16string alpha = U16("Alpha");
  std::vector<CHAR16> buffer = NameBuffer(alpha, 64);
  EFI_GUID guid = kVendorGuidA;
  const std::u16string longName = U16("AVeryLongVariableNameThatNeedsABiggerBuffer");
  UINTN size = 6 * sizeof(CHAR16);  // "Setup" fits, "ConsoleLock" does not
  EFI_STATUS status = GetNextVariableName(Context(), &size, buffer.data(), &guid);
  // The next name after Alpha is the hidden Setup; it fits and is stepped over; ConsoleLock is
  // hidden too but does not fit, so the caller is told its size (it learns no more than that).
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  // ConsoleLock has 11 characters and a NUL, 24 bytes, against the 12 bytes offered.
  EXPECT_EQ(size, sizeof(u"ConsoleLock"));
  EXPECT_EQ(std::u16string(buffer.data()), alpha) << "the caller's name must survive the skip";
  EXPECT_EQ(memcmp(&guid, &kVendorGuidA, sizeof(EFI_GUID)), 0) << "and so must its GUID";
  size = buffer.size() * sizeof(CHAR16);
  ASSERT_EQ(GetNextVariableName(Context(), &size, buffer.data(), &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer.data()), U16("Setup"));
  EXPECT_EQ(memcmp(&guid, &kVendorGuidA, sizeof(EFI_GUID)), 0);

  // From the visible Setup the long name does not fit in a small buffer.
  size = 20 * sizeof(CHAR16);
  ASSERT_EQ(GetNextVariableName(Context(), &size, buffer.data(), &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, (longName.size() + 1) * sizeof(CHAR16));
  EXPECT_EQ(std::u16string(buffer.data()), U16("Setup"));
  size = buffer.size() * sizeof(CHAR16);
  ASSERT_EQ(GetNextVariableName(Context(), &size, buffer.data(), &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer.data()), longName);
  // No scratch slot stays taken.
  EXPECT_EQ(t.set.Scratch.InUseMask, 0);
}

TEST_F(HiddenVariablesTest, WithoutAScratchSlotTheGuidIsStillHandedBack) {
  ServeSmiWriteAtRuntime(&t.flags);
  UINT8* held[kScratchSlots];
  // Taking each slot leaves the skipper nowhere to save the name; the test therefore checks the
  // GUID and makes no claim about the name.
  for (UINT8*& slot : held) slot = ScratchAcquire(&t.set.Scratch, 1);
  std::u16string alpha = U16("Alpha");
  std::vector<CHAR16> buffer = NameBuffer(alpha, 64);
  EFI_GUID guid = kVendorGuidA;
  UINTN size = 6 * sizeof(CHAR16);
  EXPECT_EQ(HiddenNameSkipper(Context(), &size, buffer.data(), &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(memcmp(&guid, &kVendorGuidA, sizeof(EFI_GUID)), 0);
  // One bit per slot: all must still be set, so the skipper did not release a slot that it never
  // got.
  EXPECT_EQ(t.set.Scratch.InUseMask, (1u << kScratchSlots) - 1);
  for (UINT8* slot : held) ScratchRelease(&t.set.Scratch, slot);
}

TEST_F(HiddenVariablesTest, ReentryGuardSendsANestedEnumerationDownTheOrdinaryPath) {
  ServeSmiWriteAtRuntime(&t.flags);
  std::u16string alpha = U16("Alpha");
  std::vector<CHAR16> buffer = NameBuffer(alpha, 64);
  EFI_GUID guid = kVendorGuidA;
  UINTN size = buffer.size() * sizeof(CHAR16);

  t.service.HiddenNameSkipperActive = TRUE;  // as while the skipper itself is running
  EXPECT_EQ(HiddenNameSkipper(Context(), &size, buffer.data(), &guid), EFI_UNSUPPORTED);
  EXPECT_EQ(std::u16string(buffer.data()), alpha);
  EXPECT_EQ(t.service.HiddenNameSkipperActive, TRUE) << "a declined call leaves the guard alone";
  // The nested GetNextVariableName therefore sees the ordinary enumeration.
  ASSERT_EQ(GetNextVariableName(Context(), &size, buffer.data(), &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer.data()), U16("Setup"));
  EXPECT_EQ(memcmp(&guid, &SetupVariableGuid, sizeof(EFI_GUID)), 0);

  t.service.HiddenNameSkipperActive = FALSE;
  // The nested call moved buffer and guid on and may have changed size, so all three are set back
  // before the same step is tried with the guard off.
  buffer = NameBuffer(alpha, buffer.size());
  guid = kVendorGuidA;
  size = buffer.size() * sizeof(CHAR16);
  ASSERT_EQ(HiddenNameSkipper(Context(), &size, buffer.data(), &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer.data()), U16("Setup"));
  EXPECT_EQ(memcmp(&guid, &kVendorGuidA, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(t.service.HiddenNameSkipperActive, FALSE);
}

TEST_F(HiddenVariablesTest, SkipperClearsItsGuardOnErrors) {
  ServeSmiWriteAtRuntime(&t.flags);
  std::u16string missing = U16("NoSuchVariable");
  std::vector<CHAR16> buffer = NameBuffer(missing, 64);
  EFI_GUID guid = kVendorGuidA;
  UINTN size = buffer.size() * sizeof(CHAR16);
  // An unknown start name makes the walk fail at once. A guard left set after that would make
  // later calls decline and list hidden names.
  EXPECT_EQ(HiddenNameSkipper(Context(), &size, buffer.data(), &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.service.HiddenNameSkipperActive, FALSE);
}

}  // namespace
