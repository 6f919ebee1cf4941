// A private time-based authenticated variable is bound to the key that created it. Driven with the
// UEFI SCT's own signed blobs (tests/data/testvectors/sct-auth), in the order and with the
// attributes the SCT uses them.
#include <optional>

#include "tests/secureboot/secure_boot_rig.h"

namespace sbtest {
namespace {

constexpr EFI_GUID kSctVendor = {0x15EDF297, 0xE832, 0x4D30, {0x82, 0x00, 0xA5, 0x25, 0xA9, 0x31, 0xE3, 0x3E}};

Bytes Blob(const std::string& name) { return ReadFile(DataPath("testvectors/sct-auth/" + name + ".bin")); }

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct SctStep {
  const char* blob;
  uint32_t attributes;
  EFI_STATUS expected;
  std::optional<std::string> value_after;  // none: the variable does not exist
  const char* why;
};

const std::string kShort = "0123456789";
const std::string kLong = "ABCDEF0123456789";

// The SCT's function test of AuthVarDER01. Where it allows EFI_SUCCESS or EFI_INVALID_PARAMETER
// for an append, this service appends (the variable is not a signature database).
const SctStep kFunctionSteps[] = {
    {"AuthVarDERCreateKey0", kTimeAuth, EFI_SUCCESS, kShort, "created, bound to Key0"},
    {"AuthVarDERCreateKey0", kTimeAuth, EFI_SECURITY_VIOLATION, kShort, "the same time stamp again"},
    {"AuthVarDERModifyKey0", kTimeAuth, EFI_SECURITY_VIOLATION, kShort, "signature does not match its time stamp"},
    {"AuthVarDERNewValueKey0", kTimeAuth, EFI_SUCCESS, kLong, "a later update by Key0"},
    {"AuthVarDERCreateKey0", kTimeAuth, EFI_SECURITY_VIOLATION, kLong, "an older time stamp"},
    {"AuthVarDERKey1", kTimeAuth, EFI_SECURITY_VIOLATION, kLong, "later and validly signed, but by Key1"},
    {"AuthVarDERAppendKey0", kTimeAuthAppend, EFI_SUCCESS, kLong + kLong, "an append by Key0"},
    {"AuthVarDERDelKey0", kTimeAuth, EFI_SUCCESS, std::nullopt, "deleted by Key0"},
    {"AuthVarDERCreateKey1", kTimeAuth, EFI_SUCCESS, kLong, "after the delete a new signer may create it"},
    {"AuthVarDERAppendKey1", kTimeAuthAppend, EFI_SUCCESS, kLong + kLong, "an append by Key1 moves the time stamp"},
    {"AuthVarDERUpdateKey1", kTimeAuth, EFI_SECURITY_VIOLATION, kLong + kLong, "later than the create, earlier than the append"},
    {"AuthVarDERDelKey1", kTimeAuth, EFI_SUCCESS, std::nullopt, "deleted by Key1"},
};

class SctPrivateVariable : public ::testing::Test {
 protected:
  void SetUp() override { m_.Boot(); }
  SecureBootMachine m_;
};

TEST_F(SctPrivateVariable, FunctionSequenceBindsTheVariableToItsSigner) {
  const std::u16string name = u"AuthVarDER01";
  size_t index = 0;
  for (const SctStep& step : kFunctionSteps) {
    SCOPED_TRACE("step " + std::to_string(++index) + ", " + step.blob + ": " + step.why);
    Bytes blob = Blob(step.blob);
    ASSERT_FALSE(blob.empty());
    const uint64_t writes = m_.FlashWrites();
    EXPECT_EQ(m_.Set(name, kSctVendor, step.attributes, blob), step.expected);
    host::VariableValue now = m_.Read(name, kSctVendor);
    if (step.value_after) {
      ASSERT_EQ(now.status, EFI_SUCCESS);
      EXPECT_EQ(now.data, Text(*step.value_after));
      EXPECT_EQ(now.attributes, kTimeAuth);
    } else {
      EXPECT_EQ(now.status, EFI_NOT_FOUND);
    }
    if (EFI_ERROR(step.expected)) {
      EXPECT_EQ(m_.FlashWrites(), writes) << "a refused write wrote flash";
    }
  }
}

// The binding is kept across a reboot: it lives in the variable's record.
TEST_F(SctPrivateVariable, BindingSurvivesAReboot) {
  const std::u16string name = u"AuthVarDER01";
  ASSERT_EQ(m_.Set(name, kSctVendor, kTimeAuth, Blob("AuthVarDERCreateKey0")), EFI_SUCCESS);
  m_.Reboot();
  EXPECT_EQ(m_.Set(name, kSctVendor, kTimeAuth, Blob("AuthVarDERKey1")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(m_.Set(name, kSctVendor, kTimeAuth, Blob("AuthVarDERCreateKey0")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(m_.Set(name, kSctVendor, kTimeAuth, Blob("AuthVarDERNewValueKey0")), EFI_SUCCESS);
  EXPECT_EQ(m_.Read(name, kSctVendor).data, Text(kLong));
}

// The SCT's conformance test of AuthVarDER: a tampered value is refused, and every count-based
// attribute combination is unsupported, valid signature or not.
TEST_F(SctPrivateVariable, ConformanceBlobs) {
  const std::u16string name = u"AuthVarDER";
  const Bytes valid = Blob("ValidAuthVarDERCreate");
  const Bytes invalid = Blob("InvalidAuthVarDERCreate");
  ASSERT_FALSE(valid.empty());
  ASSERT_FALSE(invalid.empty());
  EXPECT_EQ(m_.Set(name, kSctVendor, kTimeAuth, invalid), EFI_SECURITY_VIOLATION);
  for (uint32_t base : {0x01u, 0x02u, 0x20u, 0x03u, 0x21u, 0x06u, 0x22u, 0x07u, 0x23u, 0x26u, 0x27u}) {
    const uint32_t attributes = base | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
    SCOPED_TRACE("attributes " + std::to_string(attributes));
    EXPECT_EQ(m_.Set(name, kSctVendor, attributes, valid), EFI_UNSUPPORTED);
    EXPECT_EQ(m_.Set(name, kSctVendor, attributes, invalid), EFI_UNSUPPORTED);
    EFI_STATUS query = m_.client().QueryVariableInfo(attributes).status;
    EXPECT_TRUE(query == EFI_SUCCESS || query == EFI_UNSUPPORTED) << StatusText(query);
  }
  EXPECT_EQ(m_.Read(name, kSctVendor).status, EFI_NOT_FOUND);
  // Not sent by the SCT: with the attributes it was signed with, the valid blob creates the variable.
  ASSERT_EQ(m_.Set(name, kSctVendor, kTimeAuth, valid), EFI_SUCCESS);
  EXPECT_EQ(m_.Read(name, kSctVendor).data, Text(kShort));
}

}  // namespace
}  // namespace sbtest
