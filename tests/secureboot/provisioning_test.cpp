// A platform owner takes a machine shipped in Setup mode through the whole secure-boot life with
// efitools and OpenSSL keys: PK, KEK signed by PK, db and dbx signed by KEK, an older append, replays,
// PK removal, and the Audit and Deployed modes. After every step, and again after a reboot, the
// mode variables, the persistent mode and PK agree.
#include <functional>

#include "tests/secureboot/secure_boot_rig.h"

namespace sbtest {
namespace {

constexpr uint8_t kOn[] = {1};
constexpr uint8_t kOff[] = {0};

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override { m_.BootFactorySetupMode(); }

  EFI_STATUS SetKey(const std::u16string& name, uint32_t attributes, const Bytes& update) {
    return m_.Set(name, GuidOf(name), attributes, update);
  }
  static const EFI_GUID& GuidOf(const std::u16string& name) {
    return name == u"PK" || name == u"KEK" ? EFI_GLOBAL_VARIABLE : EFI_IMAGE_SECURITY_DATABASE_GUID;
  }
  EFI_STATUS SetMode(const std::u16string& name, const uint8_t (&value)[1]) {
    return m_.Set(name, EFI_GLOBAL_VARIABLE, kBsRt, Bytes(value, value + 1));
  }
  std::optional<Bytes> Value(const std::u16string& name) { return m_.Get(name, GuidOf(name)); }

  // The mode now, then after a reboot (when SecureBoot takes the mode's value).
  void Expect(Mode mode, const std::string& step) {
    m_.ExpectMode(mode, secure_boot_, step);
    m_.Reboot();
    secure_boot_ = RowOf(mode).secure_boot;
    m_.ExpectMode(mode, secure_boot_, step + ", after a reboot");
  }

  SecureBootMachine m_;
  Efitools peer_;
  uint8_t secure_boot_ = 0;  // what the firmware set at this boot
};

TEST_F(Provisioning, OwnershipCycleThroughEveryMode) {
  const Bytes pkList = peer_.SigList("pk");
  const Bytes kekList = peer_.SigList("kek");
  const Bytes dbList = peer_.SigList("db");
  const Bytes db2List = peer_.SigList("db2");
  const Bytes dbxList = peer_.HashList("revoked");
  const Bytes pkUpdate = peer_.Sign("PK", pkList, "pk", "2025-01-01 10:00:00");
  const Bytes dbUpdate = peer_.Sign("db", dbList, "kek", "2025-01-03 10:00:00");

  Expect(Mode::Setup, "as shipped");
  EXPECT_EQ(SetMode(u"DeployedMode", kOn), EFI_WRITE_PROTECTED) << "Deployed needs a PK";

  // Setup -> User: PK enrolled (self-signed; in Setup mode no signature is needed).
  ASSERT_EQ(SetKey(u"PK", kTimeAuth, pkUpdate), EFI_SUCCESS);
  EXPECT_EQ(Value(u"PK"), pkList);
  Expect(Mode::User, "PK enrolled");

  // KEK needs PK's signature; db and dbx need KEK's (or PK's).
  EXPECT_EQ(SetKey(u"KEK", kTimeAuth, peer_.Sign("KEK", kekList, "stranger", "2025-01-02 10:00:00")),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SetKey(u"KEK", kTimeAuth, peer_.Sign("KEK", kekList, "kek", "2025-01-02 10:00:00")),
            EFI_SECURITY_VIOLATION)
      << "KEK signed by the key it enrols";
  EXPECT_EQ(Value(u"KEK"), std::nullopt);
  ASSERT_EQ(SetKey(u"KEK", kTimeAuth, peer_.Sign("KEK", kekList, "pk", "2025-01-02 10:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(SetKey(u"db", kTimeAuth, peer_.Sign("db", dbList, "stranger", "2025-01-03 10:00:00")),
            EFI_SECURITY_VIOLATION);
  ASSERT_EQ(SetKey(u"db", kTimeAuth, dbUpdate), EFI_SUCCESS);
  ASSERT_EQ(SetKey(u"dbx", kTimeAuth, peer_.Sign("dbx", dbxList, "kek", "2025-01-03 10:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(Value(u"KEK"), kekList);
  EXPECT_EQ(Value(u"db"), dbList);
  EXPECT_EQ(Value(u"dbx"), dbxList);
  Expect(Mode::User, "KEK, db and dbx enrolled");

  // An append dated before the stored update is taken; the stored time stays the later one.
  ASSERT_EQ(SetKey(u"db", kTimeAuthAppend,
                   peer_.Sign("db", db2List, "kek", "2024-06-01 10:00:00", /*append=*/true)),
            EFI_SUCCESS);
  Bytes both = dbList;
  both.insert(both.end(), db2List.begin(), db2List.end());
  EXPECT_EQ(Value(u"db"), both);
  EXPECT_EQ(SetKey(u"db", kTimeAuth, peer_.Sign("db", dbList, "kek", "2025-01-02 12:00:00")),
            EFI_SECURITY_VIOLATION)
      << "a replacement dated between the append and the stored update";
  // Replays of updates already applied.
  EXPECT_EQ(SetKey(u"db", kTimeAuth, dbUpdate), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SetKey(u"PK", kTimeAuth, pkUpdate), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Value(u"db"), both);
  EXPECT_EQ(Value(u"PK"), pkList);
  // The same append again adds nothing and is answered with success.
  EXPECT_EQ(SetKey(u"db", kTimeAuthAppend,
                   peer_.Sign("db", db2List, "kek", "2024-06-01 10:00:00", /*append=*/true)),
            EFI_SUCCESS);
  EXPECT_EQ(Value(u"db"), both);
  Expect(Mode::User, "after the older append and the replays");

  // A later replacement of db signed by PK is taken too (PK stands above KEK).
  ASSERT_EQ(SetKey(u"db", kTimeAuth, peer_.Sign("db", dbList, "pk", "2025-01-04 10:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(Value(u"db"), dbList);

  // User -> Setup: PK removed with an empty update signed by PK (the clock's own time stamp).
  EXPECT_EQ(SetKey(u"PK", kTimeAuth, peer_.Sign("PK", {}, "stranger", "")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(SetKey(u"PK", kTimeAuth, peer_.Sign("PK", {}, "pk", "")), EFI_SUCCESS);
  Expect(Mode::Setup, "PK removed");
  EXPECT_EQ(Value(u"KEK"), kekList) << "the other keys stay";
  EXPECT_EQ(Value(u"dbx"), dbxList);

  // Setup -> Audit -> Deployed (by enrolling PK) -> User (authorized) -> Deployed -> Setup.
  ASSERT_EQ(SetMode(u"AuditMode", kOn), EFI_SUCCESS);
  Expect(Mode::Audit, "AuditMode set in Setup mode");
  EXPECT_EQ(SetMode(u"AuditMode", kOff), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetMode(u"DeployedMode", kOn), EFI_WRITE_PROTECTED);
  ASSERT_EQ(SetKey(u"PK", kTimeAuth, peer_.Sign("PK", pkList, "pk", "2025-02-01 10:00:00")),
            EFI_SUCCESS);
  Expect(Mode::Deployed, "PK enrolled in Audit mode");

  EXPECT_EQ(SetMode(u"AuditMode", kOn), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetMode(u"DeployedMode", kOff), EFI_WRITE_PROTECTED) << "without the platform's leave";
  m_.platform().authorization().Grant(true);
  ASSERT_EQ(SetMode(u"DeployedMode", kOff), EFI_SUCCESS);
  Expect(Mode::User, "DeployedMode cleared with the platform's leave");

  ASSERT_EQ(SetMode(u"DeployedMode", kOn), EFI_SUCCESS);
  Expect(Mode::Deployed, "DeployedMode set in User mode");
  ASSERT_EQ(SetKey(u"PK", kTimeAuth, peer_.Sign("PK", {}, "pk", "")), EFI_SUCCESS);
  Expect(Mode::Setup, "PK removed in Deployed mode");

  // Setup -> User -> Audit: the driver removes PK itself on the way.
  ASSERT_EQ(SetKey(u"PK", kTimeAuth, peer_.Sign("PK", pkList, "pk", "2025-03-01 10:00:00")),
            EFI_SUCCESS);
  Expect(Mode::User, "PK enrolled again");
  ASSERT_EQ(SetMode(u"AuditMode", kOn), EFI_SUCCESS);
  Expect(Mode::Audit, "AuditMode set in User mode");
  EXPECT_EQ(Value(u"KEK"), kekList);
  EXPECT_EQ(m_.Byte(u"VendorKeys"), 1) << "no key was changed under the override";
}

// With the platform's leave and SecureBootSetup asking for it, the owner may change keys without a
// signature; the vendor keys are then marked as changed, once, and that survives a reboot.
TEST_F(Provisioning, KeysChangedUnderTheOverrideClearVendorKeys) {
  const Bytes pkList = peer_.SigList("pk");
  ASSERT_EQ(SetKey(u"PK", kTimeAuth, peer_.Sign("PK", pkList, "pk", "2025-01-01 10:00:00")),
            EFI_SUCCESS);
  ASSERT_EQ(SetKey(u"KEK", kTimeAuth, peer_.Sign("KEK", peer_.SigList("kek"), "pk", "2025-01-02 10:00:00")),
            EFI_SUCCESS);
  Expect(Mode::User, "PK and KEK enrolled");
  EXPECT_EQ(m_.Byte(u"VendorKeys"), 1);

  const Bytes strangerDb = peer_.Sign("db", peer_.SigList("db"), "stranger", "2025-01-03 10:00:00");
  EXPECT_EQ(SetKey(u"db", kTimeAuth, strangerDb), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(m_.Set(u"SecureBootSetup", SecureBootSetupGuid, kBsRt, {0, 1, 0, 0, 4, 4, 4}),
            EFI_SUCCESS);
  EXPECT_EQ(SetKey(u"db", kTimeAuth, strangerDb), EFI_SECURITY_VIOLATION)
      << "the request alone is not enough: the platform must agree";
  m_.platform().authorization().Grant(true);
  ASSERT_EQ(SetKey(u"db", kTimeAuth, strangerDb), EFI_SUCCESS);
  EXPECT_EQ(m_.Byte(u"VendorKeys"), 0);
  EXPECT_EQ(m_.Get(u"VendorKeysNv", VendorKeysNvGuid), Bytes{0});
  EXPECT_EQ(m_.Set(u"VendorKeysNv", VendorKeysNvGuid, 3, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(m_.Set(u"DeploymentModeNv", DeploymentModeNvGuid, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(m_.Set(u"SetupMode", EFI_GLOBAL_VARIABLE, kBsRt, {1}), EFI_WRITE_PROTECTED);

  uint64_t writes = m_.FlashWrites();
  ASSERT_EQ(SetKey(u"dbx", kTimeAuth, peer_.Sign("dbx", peer_.HashList("revoked"), "stranger",
                                                 "2025-01-03 10:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(m_.Byte(u"VendorKeys"), 0);
  EXPECT_GT(m_.FlashWrites(), writes);
  Expect(Mode::User, "keys changed under the override");
  EXPECT_EQ(m_.Byte(u"VendorKeys"), 0) << "VendorKeysNv carries the change across the reboot";
  EXPECT_EQ(m_.Get(u"VendorKeysNv", VendorKeysNvGuid), Bytes{0});
}

}  // namespace
}  // namespace sbtest
