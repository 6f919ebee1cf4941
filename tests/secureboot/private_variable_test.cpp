// The UEFI SCT's own signed blobs for private time-based variables (tests/data/testvectors/sct-auth),
// in the order and with the attributes the SCT uses them. Their signer is an RSA-1024 key, which the
// service no longer takes.
#include "tests/secureboot/secure_boot_rig.h"

namespace sbtest {
namespace {

constexpr EFI_GUID kSctVendor = {0x15EDF297, 0xE832, 0x4D30, {0x82, 0x00, 0xA5, 0x25, 0xA9, 0x31, 0xE3, 0x3E}};

Bytes Blob(const std::string& name) { return ReadFile(DataPath("testvectors/sct-auth/" + name + ".bin")); }

struct SctStep {
  const char* blob;
  uint32_t attributes;
};

// The SCT's function test of AuthVarDER01: create, replay, modify, update, append and delete by
// Key0, then the same by Key1.
const SctStep kFunctionSteps[] = {
    {"AuthVarDERCreateKey0", kTimeAuth},   {"AuthVarDERModifyKey0", kTimeAuth},
    {"AuthVarDERNewValueKey0", kTimeAuth}, {"AuthVarDERKey1", kTimeAuth},
    {"AuthVarDERAppendKey0", kTimeAuthAppend}, {"AuthVarDERDelKey0", kTimeAuth},
    {"AuthVarDERCreateKey1", kTimeAuth},   {"AuthVarDERAppendKey1", kTimeAuthAppend},
    {"AuthVarDERUpdateKey1", kTimeAuth},   {"AuthVarDERDelKey1", kTimeAuth},
};

class SctPrivateVariable : public ::testing::Test {
 protected:
  void SetUp() override { m_.Boot(); }
  SecureBootMachine m_;
};

// The SCT signs these blobs with RSA-1024 test keys (TestRoot01), below the 2048 bits the service
// takes: every one of them, in the SCT's order, is refused and writes nothing. The same sequence
// with 2048-bit keys is tests/secureboot/adversarial_test.cpp's private-variable table.
TEST_F(SctPrivateVariable, BlobsSignedWithRsa1024KeysAreRefused) {
  const std::u16string name = u"AuthVarDER01";
  size_t index = 0;
  for (const SctStep& step : kFunctionSteps) {
    SCOPED_TRACE("step " + std::to_string(++index) + ", " + step.blob);
    Bytes blob = Blob(step.blob);
    ASSERT_FALSE(blob.empty());
    const uint64_t writes = m_.FlashWrites();
    EXPECT_EQ(m_.Set(name, kSctVendor, step.attributes, blob), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(m_.Read(name, kSctVendor).status, EFI_NOT_FOUND);
    EXPECT_EQ(m_.FlashWrites(), writes) << "a refused write wrote flash";
  }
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
  // Not sent by the SCT: with the attributes it was signed with, the valid blob is still refused,
  // for its RSA-1024 signer.
  EXPECT_EQ(m_.Set(name, kSctVendor, kTimeAuth, valid), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(m_.Read(name, kSctVendor).status, EFI_NOT_FOUND);
}

}  // namespace
}  // namespace sbtest
