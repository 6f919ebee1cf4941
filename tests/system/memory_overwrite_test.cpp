// The memory-overwrite request and its lock as the operating system meets them through the
// communication buffer (and SMM callers through the protocol): the value rules once armed, the
// lock walked through every state and across resets, and a wrong key that gives nothing away.
#include <array>
#include <cstring>
#include <optional>

#include "services/mor_control.h"
#include "system_fixture.h"

namespace system_test {
namespace {

const EFI_GUID kMorGuid = MEMORY_ONLY_RESET_CONTROL_GUID;
const EFI_GUID kLockGuid = MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID;
const std::u16string kMor = kMorName;
const std::u16string kLock = kMorLockName;
const std::vector<uint8_t> kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

class MemoryOverwriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m.Boot(), EFI_SUCCESS); }
  void BootAndArm() {
    m.Reset();
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  }
  host::CommClient& c() { return m.client(); }
  EFI_STATUS SetLock(const std::vector<uint8_t>& data, uint32_t attributes = kNvBsRt) {
    return c().SetVariable(kLock, kLockGuid, attributes, data);
  }
  EFI_STATUS SetMor(uint8_t value) { return c().SetVariable(kMor, kMorGuid, kNvBsRt, {value}); }
  // The stored byte, or none when the variable does not exist.
  std::optional<uint8_t> Stored(const std::u16string& name, const EFI_GUID& guid) {
    host::VariableValue v = c().GetVariable(name, guid);
    if (v.status != EFI_SUCCESS) return std::nullopt;
    EXPECT_EQ(v.attributes, kNvBsRt);
    EXPECT_EQ(v.data.size(), 1u);
    return v.data.empty() ? std::nullopt : std::optional<uint8_t>(v.data[0]);
  }
  std::optional<uint8_t> LockValue() { return Stored(kLock, kLockGuid); }
  std::optional<uint8_t> MorValue() { return Stored(kMor, kMorGuid); }
  MorState& DriverMor() { return ActiveDriver()->Services.Mor; }
  VarstoreMachine m;
};

TEST_F(MemoryOverwriteTest, BeforeReadyToLockBothVariablesFollowOnlyTheGeneralRules) {
  EXPECT_EQ(SetMor(0x10), EFI_SUCCESS);
  EXPECT_EQ(SetLock({5}), EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(kLock, kLockGuid, kNvBsRt, {}), EFI_SUCCESS);  // deleted
  EXPECT_EQ(SetLock(kKey), EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(kLock, kLockGuid, kNvBsRt, {}), EFI_SUCCESS);
  // Even a lock variable stored with other attributes reads 0 once armed.
  EXPECT_EQ(SetLock({1}, kNvBs), EFI_SUCCESS);
  // Arming resets the lock to 0 and leaves an existing request as it is.
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), 0);
  EXPECT_EQ(MorValue(), 0x10);
}

TEST_F(MemoryOverwriteTest, ReadyToLockCreatesAMissingRequestWithZero) {
  ASSERT_EQ(MorValue(), std::nullopt);
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(MorValue(), 0);
  EXPECT_EQ(LockValue(), 0);
}

// A request that firmware stored before the arming with other attributes (NV|BS, BS|RT), or of
// another size, is written afresh at ready-to-lock with NV|BS|RT and its (first) byte, so that
// the operating system can write it again.
TEST_F(MemoryOverwriteTest, ARequestStoredWithOtherAttributesIsRewrittenAtReadyToLock) {
  struct Case {
    const char* what;
    uint32_t attributes;
    std::vector<uint8_t> data;
    uint8_t kept;
  };
  const Case cases[] = {
      {"NV|BS", kNvBs, {0x01}, 0x01},
      {"BS|RT (volatile)", kBsRt, {0x11}, 0x11},
      {"NV|BS, two bytes", kNvBs, {0x01, 0x00}, 0x01},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.Reset();
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    (void)c().SetVariable(kMor, kMorGuid, 0, {});  // the previous case's request
    ASSERT_EQ(c().SetVariable(kMor, kMorGuid, k.attributes, k.data), EFI_SUCCESS);
    ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
    EXPECT_EQ(MorValue(), k.kept);
    EXPECT_EQ(SetMor(0x00), EFI_SUCCESS);
    EXPECT_EQ(MorValue(), 0x00);
    EXPECT_EQ(SetMor(0x11), EFI_SUCCESS);
    EXPECT_EQ(MorValue(), 0x11);
  }
}

// The lock variable's protection is its own state: a lock-list entry on it is refused, so the
// arming resets it and a later lock is answered as it engages.
TEST_F(MemoryOverwriteTest, ALockListEntryOnTheLockVariableIsRefused) {
  EXPECT_EQ(c().RequestVariableLock(kLock, kLockGuid), EFI_ACCESS_DENIED);
  ASSERT_EQ(SetLock({1}), EFI_SUCCESS);
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), 0);
  EXPECT_EQ(SetLock({1}), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), 1);
  EXPECT_EQ(SetMor(0x01), EFI_ACCESS_DENIED);
}

// A lock-list entry on the request itself holds after ready-to-lock, and the arming's own write
// (creating the missing request) passes it: the request exists, and the operating system's writes
// are refused with the request unchanged.
TEST_F(MemoryOverwriteTest, ALockListEntryOnTheRequestLetsTheArmingCreateIt) {
  ASSERT_EQ(c().RequestVariableLock(kMor, kMorGuid), EFI_SUCCESS);
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(MorValue(), 0);
  EXPECT_EQ(SetMor(0x01), EFI_WRITE_PROTECTED);
  EXPECT_EQ(MorValue(), 0);
  EXPECT_EQ(SetLock({1}), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), 1);
}

// Every write while unlocked, each from a fresh armed boot: the status and what the two
// variables hold afterwards.
TEST_F(MemoryOverwriteTest, ValueRulesWhileUnlocked) {
  struct Case {
    const char* what;
    bool lock;  // the lock variable, else MOR
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS expected;
    uint8_t mor_after;
    uint8_t lock_after;
  };
  const std::vector<Case> cases = {
      {"MOR 0x11: clear memory, no auto-detection", false, kNvBsRt, {0x11}, EFI_SUCCESS, 0x11, 0},
      {"MOR 0x01", false, kNvBsRt, {0x01}, EFI_SUCCESS, 0x01, 0},
      {"MOR 0x00", false, kNvBsRt, {0x00}, EFI_SUCCESS, 0x00, 0},
      {"MOR 0x10: auto-detection off without a request", false, kNvBsRt, {0x10},
       EFI_INVALID_PARAMETER, 0, 0},
      {"MOR 0x02: a bit outside 0x11", false, kNvBsRt, {0x02}, EFI_INVALID_PARAMETER, 0, 0},
      {"MOR 0x91", false, kNvBsRt, {0x91}, EFI_INVALID_PARAMETER, 0, 0},
      {"MOR with attributes NV|BS", false, kNvBs, {0x01}, EFI_INVALID_PARAMETER, 0, 0},
      {"MOR with attributes BS|RT", false, kBsRt, {0x01}, EFI_INVALID_PARAMETER, 0, 0},
      {"MOR with an extra attribute bit", false, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {0x01},
       EFI_INVALID_PARAMETER, 0, 0},
      {"MOR with two bytes", false, kNvBsRt, {0x01, 0x00}, EFI_INVALID_PARAMETER, 0, 0},
      {"MOR deleted (attributes 0)", false, 0, {}, EFI_INVALID_PARAMETER, 0, 0},
      {"MOR deleted (size 0)", false, kNvBsRt, {}, EFI_INVALID_PARAMETER, 0, 0},
      {"lock 0 stays unlocked", true, kNvBsRt, {0}, EFI_SUCCESS, 0, 0},
      {"lock 1 locks without key", true, kNvBsRt, {1}, EFI_SUCCESS, 0, 1},
      {"lock 2 in one byte", true, kNvBsRt, {2}, EFI_INVALID_PARAMETER, 0, 0},
      {"lock 0xFF", true, kNvBsRt, {0xFF}, EFI_INVALID_PARAMETER, 0, 0},
      {"lock deleted (attributes 0)", true, 0, {}, EFI_WRITE_PROTECTED, 0, 0},
      {"lock deleted (attributes 0, with data)", true, 0, {1}, EFI_WRITE_PROTECTED, 0, 0},
      {"lock deleted (size 0)", true, kNvBsRt, {}, EFI_WRITE_PROTECTED, 0, 0},
      {"lock with attributes NV|BS", true, kNvBs, {1}, EFI_INVALID_PARAMETER, 0, 0},
      {"lock with 2 bytes", true, kNvBsRt, {1, 0}, EFI_INVALID_PARAMETER, 0, 0},
      {"lock with 7 bytes", true, kNvBsRt, std::vector<uint8_t>(7, 1), EFI_INVALID_PARAMETER, 0,
       0},
      {"lock with 9 bytes", true, kNvBsRt, std::vector<uint8_t>(9, 1), EFI_INVALID_PARAMETER, 0,
       0},
      {"lock with an 8-byte key", true, kNvBsRt, kKey, EFI_SUCCESS, 0, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    BootAndArm();
    EFI_STATUS status = k.lock ? SetLock(k.data, k.attributes)
                               : c().SetVariable(kMor, kMorGuid, k.attributes, k.data);
    EXPECT_EQ(status, k.expected);
    EXPECT_EQ(MorValue(), k.mor_after);
    EXPECT_EQ(LockValue(), k.lock_after);
  }
}

TEST_F(MemoryOverwriteTest, OnlyTheExactNameAndGuidAreFiltered) {
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(SetLock({1}), EFI_SUCCESS);
  // Near names and the right names under other GUIDs are ordinary variables.
  EXPECT_EQ(c().SetVariable(u"MemoryOverwriteRequestControlLockX", kLockGuid, kNvBs, {9}),
            EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(u"MemoryOverwriteRequestContro", kMorGuid, kNvBs, {0x10}),
            EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(kMor, kVendor, kNvBs, {0x10}), EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(kLock, kVendor, kNvBs, {7}), EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(kMor, kLockGuid, kNvBs, {0x02}), EFI_SUCCESS);
  EXPECT_EQ(SetMor(0), EFI_ACCESS_DENIED);
}

// The whole life of the lock: unlocked, locked without key, a reset, locked with key, the right
// key, a wrong key, a key of zeros, and the reset that always ends a lock.
TEST_F(MemoryOverwriteTest, LockStateMachineEndToEnd) {
  struct Step {
    const char* what;
    std::function<EFI_STATUS()> act;
    EFI_STATUS expected;
    uint8_t lock_after;
    uint8_t mor_after;
  };
  std::vector<uint8_t> wrong = kKey;
  wrong[7] ^= 0x01;
  const std::vector<Step> steps = {
      {"armed: unlocked", [&] { return m.machine().SignalReadyToLock(); }, EFI_SUCCESS, 0, 0},
      {"MOR set while unlocked", [&] { return SetMor(0x11); }, EFI_SUCCESS, 0, 0x11},
      {"lock without key", [&] { return SetLock({1}); }, EFI_SUCCESS, 1, 0x11},
      {"MOR refused", [&] { return SetMor(0); }, EFI_ACCESS_DENIED, 1, 0x11},
      {"an invalid MOR value is still invalid", [&] { return SetMor(0x10); },
       EFI_INVALID_PARAMETER, 1, 0x11},
      {"lock 0 refused", [&] { return SetLock({0}); }, EFI_ACCESS_DENIED, 1, 0x11},
      {"lock 1 again refused", [&] { return SetLock({1}); }, EFI_ACCESS_DENIED, 1, 0x11},
      {"no key to open with", [&] { return SetLock(kKey); }, EFI_ACCESS_DENIED, 1, 0x11},
      {"lock deletion", [&] { return SetLock({}); }, EFI_WRITE_PROTECTED, 1, 0x11},
      {"lock with wrong attributes", [&] { return SetLock({0}, kNvBs); }, EFI_INVALID_PARAMETER,
       1, 0x11},
      {"reset: unlocked again, MOR kept",
       [&] {
         BootAndArm();
         return EFI_SUCCESS;
       },
       EFI_SUCCESS, 0, 0x11},
      {"lock with key K", [&] { return SetLock(kKey); }, EFI_SUCCESS, 2, 0x11},
      {"MOR refused under the key", [&] { return SetMor(1); }, EFI_ACCESS_DENIED, 2, 0x11},
      {"one-byte unlock refused", [&] { return SetLock({0}); }, EFI_ACCESS_DENIED, 2, 0x11},
      {"K opens", [&] { return SetLock(kKey); }, EFI_SUCCESS, 0, 0x11},
      {"MOR set after the unlock", [&] { return SetMor(1); }, EFI_SUCCESS, 0, 0x01},
      {"K opened once only: locks again", [&] { return SetLock(kKey); }, EFI_SUCCESS, 2, 0x01},
      {"a wrong key (last bit)", [&] { return SetLock(wrong); }, EFI_ACCESS_DENIED, 2, 0x01},
      {"K no longer opens", [&] { return SetLock(kKey); }, EFI_ACCESS_DENIED, 2, 0x01},
      {"MOR still refused", [&] { return SetMor(0); }, EFI_ACCESS_DENIED, 2, 0x01},
      {"reset ends the keyed lock",
       [&] {
         BootAndArm();
         return EFI_SUCCESS;
       },
       EFI_SUCCESS, 0, 0x01},
      {"a key of eight zeros locks", [&] { return SetLock(std::vector<uint8_t>(8, 0)); },
       EFI_SUCCESS, 2, 0x01},
      {"and nothing opens it", [&] { return SetLock(std::vector<uint8_t>(8, 0)); },
       EFI_ACCESS_DENIED, 2, 0x01},
      {"MOR refused under the zero key", [&] { return SetMor(0); }, EFI_ACCESS_DENIED, 2, 0x01},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.act(), step.expected);
    EXPECT_EQ(LockValue(), step.lock_after);
    EXPECT_EQ(MorValue(), step.mor_after);
  }
  // Before the next arming the stored 2 is what the reset found; arming turns it to 0.
  m.Reset();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), 2);
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), 0);
  EXPECT_EQ(SetMor(0), EFI_SUCCESS);
}

// However many leading bytes of a wrong key match, the attempt ends the same way and leaves the
// same state behind: the key is gone and the lock shut.
TEST_F(MemoryOverwriteTest, AWrongKeyLeavesTheSameStateWhereverItDiffers) {
  std::optional<std::array<uint8_t, sizeof(MorState)>> first;
  for (size_t matching = 0; matching < kKey.size(); ++matching) {
    SCOPED_TRACE(matching);
    BootAndArm();
    ASSERT_EQ(SetLock(kKey), EFI_SUCCESS);
    std::vector<uint8_t> wrong = kKey;
    wrong[matching] ^= 0x80;
    EXPECT_EQ(SetLock(wrong), EFI_ACCESS_DENIED);
    std::array<uint8_t, sizeof(MorState)> state;
    std::memcpy(state.data(), &DriverMor(), sizeof(MorState));
    if (!first) first = state;
    EXPECT_EQ(state, *first);
    EXPECT_EQ(std::vector<uint8_t>(DriverMor().LockKey, DriverMor().LockKey + 8),
              std::vector<uint8_t>(8, 0));
    EXPECT_EQ(SetLock(kKey), EFI_ACCESS_DENIED);
  }
}

TEST_F(MemoryOverwriteTest, TheKeyIsNeverStored) {
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(SetLock(kKey), EFI_SUCCESS);
  const uint8_t* flash = m.machine().flash().data();
  const uint8_t* end = flash + m.machine().flash().size();
  EXPECT_EQ(std::search(flash, end, kKey.begin(), kKey.end()), end);
  EXPECT_EQ(LockValue(), 2);
}

// A lock whose variable cannot be written still holds: the status comes back unchanged and the
// lock is in force.
TEST_F(MemoryOverwriteTest, AFailedLockWriteStillLocks) {
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  m.machine().flash().FailOperation(1);
  EXPECT_EQ(SetLock(kKey), EFI_DEVICE_ERROR);
  m.machine().flash().ClearInjection();
  EXPECT_EQ(SetMor(1), EFI_ACCESS_DENIED);
  EXPECT_EQ(SetLock(kKey), EFI_SUCCESS);
  EXPECT_EQ(SetMor(1), EFI_SUCCESS);
}

// SMM callers meet the same filter through both protocols, including the arguments the
// communication buffer cannot express (a missing buffer).
TEST_F(MemoryOverwriteTest, ProtocolCallersAreFilteredToo) {
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  for (const EFI_GUID* protocol : {&EFI_SMM_VARIABLE_PROTOCOL_GUID, &VariableSmmGuid}) {
    VOID* interface = nullptr;
    ASSERT_EQ(m.platform().smm().protocols().Locate(protocol, &interface), EFI_SUCCESS);
    auto* smm = static_cast<SmmVariableInterface*>(interface);
    CHAR16 lock[sizeof(kMorLockName) / sizeof(CHAR16)];
    CHAR16 mor[sizeof(kMorName) / sizeof(CHAR16)];
    std::memcpy(lock, kMorLockName, sizeof(lock));
    std::memcpy(mor, kMorName, sizeof(mor));
    EFI_GUID lockGuid = kLockGuid;
    EFI_GUID morGuid = kMorGuid;
    UINT8 value = 0x10;
    EXPECT_EQ(smm->SmmSetVariable(mor, &morGuid, kNvBsRt, 1, &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(smm->SmmSetVariable(lock, &lockGuid, kNvBsRt, 1, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(smm->SmmSetVariable(lock, &lockGuid, kNvBsRt, 0, nullptr), EFI_WRITE_PROTECTED);
    EXPECT_EQ(smm->SmmSetVariable(lock, &lockGuid, 0, 0, nullptr), EFI_WRITE_PROTECTED);
    EXPECT_EQ(smm->SmmSetVariable(mor, &morGuid, kNvBsRt, 1, nullptr), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(LockValue(), 0);
  EXPECT_EQ(MorValue(), 0);
}

}  // namespace
}  // namespace system_test
