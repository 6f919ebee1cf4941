// Signed (time-based authenticated) writes through the SMI buffer: which key each variable is
// checked against, the timestamp rules, malformed descriptors, private variables bound to their
// first signer, the override, and the binding of the verification service.
#include "secure_boot_test_support.h"
#include "auth/secure_boot_modes.h"

namespace secure_boot_test {
namespace {

const EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;

// A provisioned platform: PK (pk's certificate, enrolled while none existed), KEK (kek's
// certificate), db (db's certificate) and dbr (dbr's certificate), each signed as it must be.
class SignedWrites : public ::testing::Test {
 public:
  SignedWrites()
      : pk(LoadSigner("pk")),
        pk2(LoadSigner("pk2")),
        kek(LoadSigner("kek")),
        kekLeaf(LoadSigner("kek_leaf")),
        db(LoadSigner("db")),
        dbr(LoadSigner("dbr")),
        ownerA(LoadSigner("owner_a")),
        ownerB(LoadSigner("owner_b")) {}

  void SetUp() override {
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ASSERT_EQ(Write(nullptr, u"PK", kGlobal, kSigned, CertList(pk)), EFI_SUCCESS);
    ASSERT_EQ(Write(&pk, u"KEK", kGlobal, kSigned, CertList(kek)), EFI_SUCCESS);
    ASSERT_EQ(Write(&kek, u"db", kDb, kSigned, CertList(db)), EFI_SUCCESS);
    ASSERT_EQ(Write(&kek, u"dbr", kDb, kSigned, CertList(dbr)), EFI_SUCCESS);
  }

  EFI_TIME Next() { return Time(2025, 3, 1, 0, 0, ++seconds); }

  // A write signed by `by` (null: the descriptor without a signature) with a fresh timestamp.
  EFI_STATUS Write(const Signer* by, const std::u16string& name, const EFI_GUID& guid,
                   uint32_t attributes, const Bytes& payload) {
    return m.Set(name, guid, attributes, Update(by, name, guid, attributes, Next(), payload));
  }
  Bytes Update(const Signer* by, const std::u16string& name, const EFI_GUID& guid,
               uint32_t attributes, const EFI_TIME& t, const Bytes& payload) {
    return by != nullptr ? SignedUpdate(*by, name, guid, attributes, t, payload)
                         : UnsignedUpdate(t, payload);
  }

  SecureBootMachine m{LoadOrder::VerifierFirst};
  Signer pk, pk2, kek, kekLeaf, db, dbr, ownerA, ownerB;
  uint8_t seconds = 0;
};

TEST_F(SignedWrites, EachVariableIsCheckedAgainstTheKeyItsKindNames) {
  const EFI_GUID vendor = kVendor;
  // Every accepted db value keeps db's own certificate, every KEK value KEK's: each row meets
  // the keys the provisioning set up.
  const Bytes dbValue = Concat({CertList(db), HashList({1})});
  const Bytes recoveryValue = {1, 2, 3};  // recovery variables hold any bytes
  struct Case {
    const char* what;
    const Signer* by;
    const char16_t* name;
    const EFI_GUID* guid;
    Bytes payload;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"db signed by a KEK certificate", &kek, u"db", &kDb, dbValue, EFI_SUCCESS},
      {"db signed by a key the KEK certificate issued", &kekLeaf, u"db", &kDb,
       Concat({dbValue, HashList({2})}), EFI_SUCCESS},
      {"db signed by PK (the fall-back)", &pk, u"db", &kDb, Concat({dbValue, HashList({3})}),
       EFI_SUCCESS},
      {"db signed only by a certificate db holds", &db, u"db", &kDb, HashList({4}),
       EFI_SECURITY_VIOLATION},
      {"db unsigned once PK exists", nullptr, u"db", &kDb, HashList({5}), EFI_SECURITY_VIOLATION},
      {"dbx signed by KEK", &kek, u"dbx", &kDb, HashList({6}), EFI_SUCCESS},
      {"dbx signed by an unrelated key", &ownerA, u"dbx", &kDb, HashList({7}),
       EFI_SECURITY_VIOLATION},
      {"dbt signed by KEK", &kek, u"dbt", &kDb, HashList({8}), EFI_SUCCESS},
      {"KEK signed by PK", &pk, u"KEK", &kGlobal, Concat({CertList(kek), HashList({9})}),
       EFI_SUCCESS},
      {"KEK signed by KEK itself", &kek, u"KEK", &kGlobal, CertList(kek), EFI_SECURITY_VIOLATION},
      {"PK signed by a KEK certificate", &kek, u"PK", &kGlobal, CertList(kek),
       EFI_SECURITY_VIOLATION},
      {"PK unsigned once PK exists", nullptr, u"PK", &kGlobal, CertList(pk2),
       EFI_SECURITY_VIOLATION},
      {"OsRecovery0001 signed by dbr", &dbr, u"OsRecovery0001", &vendor, recoveryValue,
       EFI_SUCCESS},
      {"OsRecovery0002 signed by KEK", &kek, u"OsRecovery0002", &vendor, recoveryValue,
       EFI_SUCCESS},
      {"OsRecovery0003 signed by PK", &pk, u"OsRecovery0003", &vendor, recoveryValue,
       EFI_SUCCESS},
      {"OsRecovery0004 signed by a db key", &db, u"OsRecovery0004", &vendor, recoveryValue,
       EFI_SECURITY_VIOLATION},
      {"OsRecoveryOrder signed by dbr", &dbr, u"OsRecoveryOrder", &kGlobal, Bytes{1, 0},
       EFI_SUCCESS},
      {"PK replaced, signed by PK", &pk, u"PK", &kGlobal, CertList(pk2), EFI_SUCCESS},
      {"PK replaced again, signed by the old PK", &pk, u"PK", &kGlobal, CertList(pk),
       EFI_SECURITY_VIOLATION},
      {"KEK signed by the new PK", &pk2, u"KEK", &kGlobal, CertList(kek), EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Bytes> before = m.Get(c.name, *c.guid);
    EXPECT_EQ(Write(c.by, c.name, *c.guid, kSigned, c.payload), c.expected);
    EXPECT_EQ(m.Get(c.name, *c.guid), c.expected == EFI_SUCCESS ? c.payload : before);
  }
}

}  // namespace
}  // namespace secure_boot_test

namespace secure_boot_test {
namespace {

TEST_F(SignedWrites, TimestampsOrderReplacementsButNotAppends) {
  const Bytes first = HashList({0x10});
  const EFI_TIME t0 = Time(2025, 6, 1, 12, 0, 0);
  const Bytes update = SignedUpdate(kek, u"dbx", kDb, kSigned, t0, first);
  ASSERT_EQ(m.Set(u"dbx", kDb, kSigned, update), EFI_SUCCESS);

  EFI_TIME zoned = Time(2025, 7, 1);
  zoned.TimeZone = 60;
  EFI_TIME nanos = Time(2025, 7, 2);
  nanos.Nanosecond = 1;
  struct Case {
    const char* what;
    uint32_t attributes;
    EFI_TIME time;
    uint8_t hash;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"the same time again", kSigned, t0, 0x11, EFI_SECURITY_VIOLATION},
      {"an older time", kSigned, Time(2025, 5, 1), 0x12, EFI_SECURITY_VIOLATION},
      {"a time zone in a replacement", kSigned, zoned, 0x13, EFI_SECURITY_VIOLATION},
      {"nanoseconds in a replacement", kSigned, nanos, 0x14, EFI_SECURITY_VIOLATION},
      {"a month 13", kSigned, Time(2026, 13, 1), 0x15, EFI_SECURITY_VIOLATION},
      {"an older time in an append (the stored time stays)", kSigned | kAppend,
       Time(2025, 1, 1), 0x16, EFI_SUCCESS},
      {"a time zone in an append", kSigned | kAppend, zoned, 0x17, EFI_SUCCESS},
      {"a replacement older than the newest append", kSigned, Time(2025, 6, 15), 0x18,
       EFI_SECURITY_VIOLATION},
      {"a replacement newer than every write", kSigned, Time(2025, 8, 1), 0x19, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(m.Set(u"dbx", kDb, c.attributes,
                    SignedUpdate(kek, u"dbx", kDb, c.attributes, c.time, HashList({c.hash}))),
              c.expected);
  }
  EXPECT_EQ(m.Get(u"dbx", kDb), HashList({0x19}));
  // A replay of an accepted update, even the newest, changes nothing.
  EXPECT_EQ(m.Set(u"dbx", kDb, kSigned, update), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(m.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(m.Set(u"dbx", kDb, kSigned,
                  SignedUpdate(kek, u"dbx", kDb, kSigned, Time(2025, 8, 1), HashList({0x1A}))),
            EFI_SECURITY_VIOLATION);
}

TEST_F(SignedWrites, AnAllZeroTimestampCreatesButNeverReplaces) {
  const EFI_TIME zero = {};
  EXPECT_EQ(m.Set(u"dbt", kDb, kSigned, SignedUpdate(kek, u"dbt", kDb, kSigned, zero, HashList({1}))),
            EFI_SUCCESS);
  EXPECT_EQ(m.Set(u"dbt", kDb, kSigned, SignedUpdate(kek, u"dbt", kDb, kSigned, zero, HashList({2}))),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(m.Get(u"dbt", kDb), HashList({1}));
}

// Every malformed request is refused and programs no flash.
TEST_F(SignedWrites, MalformedRequestsAreRefusedAndWriteNothing) {
  const Bytes good = SignedUpdate(kek, u"db", kDb, kSigned, Time(2026), HashList({0x33}));
  auto with = [&](size_t offset, uint8_t value) {
    Bytes b = good;
    b.at(offset) = value;
    return b;
  };
  auto flipped = [&](size_t offset) { return with(offset, good.at(offset) ^ 0x01); };
  const uint32_t dwLength = static_cast<uint32_t>(good.size() - 16 - HashList({0x33}).size());
  auto lengthOf = [&](uint32_t length) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(length >> (8 * i));
    return b;
  };
  struct Case {
    const char* what;
    const char16_t* name;
    const EFI_GUID* guid;
    uint32_t attributes;
    Bytes data;
    EFI_STATUS expected;
  };
  const EFI_GUID vendor = kVendor;
  const Case cases[] = {
      {"39 bytes", u"db", &kDb, kSigned, Bytes(good.begin(), good.begin() + 39),
       EFI_SECURITY_VIOLATION},
      {"dwLength 23", u"db", &kDb, kSigned, lengthOf(23), EFI_SECURITY_VIOLATION},
      {"dwLength past the data", u"db", &kDb, kSigned,
       lengthOf(static_cast<uint32_t>(good.size() - 15)), EFI_SECURITY_VIOLATION},
      {"dwLength one short (the payload loses its first byte to the signature)", u"db", &kDb,
       kSigned, lengthOf(dwLength - 1), EFI_SECURITY_VIOLATION},
      {"wCertificateType 0x0002", u"db", &kDb, kSigned, with(22, 0x02), EFI_SECURITY_VIOLATION},
      {"CertType not PKCS#7", u"db", &kDb, kSigned, flipped(24), EFI_SECURITY_VIOLATION},
      {"one bit of the timestamp", u"db", &kDb, kSigned, flipped(5), EFI_SECURITY_VIOLATION},
      {"one bit of the signature's last byte", u"db", &kDb, kSigned, flipped(15 + dwLength),
       EFI_SECURITY_VIOLATION},
      {"one bit of the payload", u"db", &kDb, kSigned, flipped(good.size() - 1),
       EFI_SECURITY_VIOLATION},
      {"signed for other attributes (append)", u"db", &kDb, kSigned | kAppend, good,
       EFI_SECURITY_VIOLATION},
      {"signed for another name", u"dbx", &kDb, kSigned, good, EFI_SECURITY_VIOLATION},
      {"a SHA-384 signature", u"db", &kDb, kSigned,
       SignedUpdate(kek, u"db", kDb, kSigned, Time(2026), HashList({0x33}), EVP_sha384()),
       EFI_SECURITY_VIOLATION},
      {"a database value that is no signature list", u"db", &kDb, kSigned,
       SignedUpdate(kek, u"db", kDb, kSigned, Time(2026), Bytes(60, 0x41)),
       EFI_SECURITY_VIOLATION},
      {"no descriptor at all (an unsigned delete)", u"db", &kDb, 0, {}, EFI_SECURITY_VIOLATION},
      {"db without the time-based attribute (the attribute rules)", u"db", &kDb, kNvBsRt,
       HashList({0x33}), EFI_INVALID_PARAMETER},
      {"the count-based attribute", u"Counted", &vendor,
       kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, Bytes(600, 0), EFI_UNSUPPORTED},
      {"a recovery variable without NV", u"OsRecovery0001", &vendor, kSigned & ~1u,
       SignedUpdate(dbr, u"OsRecovery0001", vendor, kSigned & ~1u, Time(2026), {1}),
       EFI_INVALID_PARAMETER},
      {"SetupMode from outside", u"SetupMode", &kGlobal, kBsRt, {1}, EFI_WRITE_PROTECTED},
      {"SecureBoot from outside", u"SecureBoot", &kGlobal, kBsRt, {0}, EFI_WRITE_PROTECTED},
      {"VendorKeys from outside", u"VendorKeys", &kGlobal, kBsRt, {0}, EFI_WRITE_PROTECTED},
  };
  const Bytes dbBefore = *m.Get(u"db", kDb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t programs = m.FlashPrograms();
    EXPECT_EQ(m.Set(c.name, *c.guid, c.attributes, c.data), c.expected);
    EXPECT_EQ(m.FlashPrograms(), programs);
  }
  EXPECT_EQ(m.Get(u"db", kDb), dbBefore);
  EXPECT_EQ(m.Byte(u"SetupMode"), 0);
  EXPECT_FALSE(m.Get(u"OsRecovery0001", vendor).has_value());
  // The untouched update still applies.
  EXPECT_EQ(m.Set(u"db", kDb, kSigned, good), EFI_SUCCESS);
}

}  // namespace
}  // namespace secure_boot_test

namespace secure_boot_test {
namespace {

// A variable of the vendor's own, created signed: bound to the key of its first signer.
TEST_F(SignedWrites, APrivateVariableIsBoundToItsFirstSigner) {
  const EFI_GUID vendor = kVendor;
  const std::u16string name = u"PrivateState";
  struct Case {
    const char* what;
    const Signer* by;
    uint32_t attributes;
    Bytes payload;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"created by A", &ownerA, kSigned, {1}, EFI_SUCCESS},
      {"updated by A", &ownerA, kSigned, {2}, EFI_SUCCESS},
      {"updated by B", &ownerB, kSigned, {3}, EFI_SECURITY_VIOLATION},
      {"appended by B", &ownerB, kSigned | kAppend, {4}, EFI_SECURITY_VIOLATION},
      {"appended by A", &ownerA, kSigned | kAppend, {5}, EFI_SUCCESS},
      {"updated by PK (no platform key owns it)", &pk, kSigned, {6}, EFI_SECURITY_VIOLATION},
      {"unsigned", nullptr, kSigned, {7}, EFI_SECURITY_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Bytes> before = m.Get(name, vendor);
    EXPECT_EQ(Write(c.by, name, vendor, c.attributes, c.payload), c.expected);
    if (c.expected != EFI_SUCCESS) EXPECT_EQ(m.Get(name, vendor), before);
  }
  EXPECT_EQ(m.Get(name, vendor), (Bytes{2, 5}));
  // Without its attribute the write does not match the stored kind.
  EXPECT_EQ(m.Set(name, vendor, kNvBsRt, {9}), EFI_SECURITY_VIOLATION);

  ASSERT_EQ(m.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Write(&ownerB, name, vendor, kSigned, {8}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(&ownerB, name, vendor, kSigned, {}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(&ownerA, name, vendor, kSigned, {}), EFI_SUCCESS);  // deleted by its owner
  EXPECT_FALSE(m.Get(name, vendor).has_value());
  // Gone, the name is free: B creates it anew and owns it from then on.
  EXPECT_EQ(Write(&ownerB, name, vendor, kSigned, {9}), EFI_SUCCESS);
  EXPECT_EQ(Write(&ownerA, name, vendor, kSigned, {10}), EFI_SECURITY_VIOLATION);
}

// A PK holding a bare RSA-2048 key is matched by the signer's modulus; a KEK of RSA keys only
// authorises nothing (database updates fall back to PK).
TEST_F(SignedWrites, RsaKeyEntriesInPkAndKek) {
  const Bytes pkModulus = ReadFixture("pk_modulus.bin");
  const Bytes kekModulus = ReadFixture("kek_modulus.bin");
  ASSERT_EQ(Write(&pk, u"PK", kGlobal, kSigned, SignatureList(EFI_CERT_RSA2048_GUID, {pkModulus})),
            EFI_SUCCESS);
  EXPECT_EQ(Write(&pk, u"KEK", kGlobal, kSigned,
                  SignatureList(EFI_CERT_RSA2048_GUID, {kekModulus})),
            EFI_SUCCESS);
  EXPECT_EQ(Write(&kek, u"db", kDb, kSigned, HashList({1})), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(&pk, u"db", kDb, kSigned, HashList({2})), EFI_SUCCESS);
  EXPECT_EQ(Write(&pk2, u"PK", kGlobal, kSigned, CertList(pk2)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(&pk, u"PK", kGlobal, kSigned, CertList(pk2)), EFI_SUCCESS);
}

// Under the override (a platform authorization and SecureBootSetup asking for it) key variables
// are taken unsigned, and the vendor keys are marked changed, once.
TEST_F(SignedWrites, TheOverrideTakesUnsignedKeysAndClearsVendorKeys) {
  const EFI_GUID setupGuid = SecureBootSetupGuid;
  const uint32_t nvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  struct Case {
    const char* what;
    std::optional<Bytes> secureBootSetup;  // none: deleted
    bool granted;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"requested but not authorised", Bytes{0, 1, 0, 0, 4, 4, 4}, false, EFI_SECURITY_VIOLATION},
      {"authorised but not requested", Bytes{0, 0, 0, 0, 4, 4, 4}, true, EFI_SECURITY_VIOLATION},
      {"requested by a value of 8 bytes", Bytes{0, 1, 0, 0, 4, 4, 4, 4}, true,
       EFI_SECURITY_VIOLATION},
      {"requested by a value of 2 bytes", Bytes{0, 1}, true, EFI_SECURITY_VIOLATION},
      {"requested and authorised", Bytes{0, 1, 0, 0, 4, 4, 4}, true, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(m.Set(u"SecureBootSetup", setupGuid, nvBs, *c.secureBootSetup), EFI_SUCCESS);
    m.platform().authorization().Grant(c.granted);
    EXPECT_EQ(Write(nullptr, u"KEK", kGlobal, kSigned, CertList(ownerA)), c.expected);
    EXPECT_EQ(m.Byte(u"VendorKeys"), c.expected == EFI_SUCCESS ? 0 : 1);
  }
  EXPECT_EQ(m.Get(u"KEK", kGlobal), CertList(ownerA));
  EXPECT_EQ(m.Byte(u"VendorKeysNv", VendorKeysNvGuid), 0);
  // Once cleared, the flag is not written again.
  const uint64_t programs = m.FlashPrograms();
  EXPECT_EQ(Write(nullptr, u"db", kDb, kSigned | kAppend, HashList({7})), EFI_SUCCESS);
  EXPECT_EQ(Write(nullptr, u"KEK", kGlobal, kSigned, {}), EFI_SUCCESS);  // unsigned delete
  EXPECT_FALSE(m.Get(u"KEK", kGlobal).has_value());
  EXPECT_GT(m.FlashPrograms(), programs);
  EXPECT_EQ(m.Byte(u"VendorKeysNv", VendorKeysNvGuid), 0);
  // At runtime there is no override.
  m.client().ExitBootServices();
  EXPECT_EQ(Write(nullptr, u"KEK", kGlobal, kSigned, CertList(kek)), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(m.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(m.Byte(u"VendorKeys"), 0);
}

}  // namespace
}  // namespace secure_boot_test

namespace secure_boot_test {
namespace {

// The verification service is bound whether it loads before the variable driver or after it;
// without it no authenticated write is taken, while plain variables are served as ever.
TEST(VerificationBinding, EitherLoadOrderAndNoneAtAll) {
  const Signer pk = LoadSigner("pk");
  const Signer kek = LoadSigner("kek");
  struct Case {
    const char* what;
    LoadOrder order;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"verifier loaded first", LoadOrder::VerifierFirst, EFI_SUCCESS},
      {"verifier loaded after the variable driver", LoadOrder::VerifierLater, EFI_SUCCESS},
      {"no verifier", LoadOrder::NoVerifier, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecureBootMachine m(c.order);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EXPECT_EQ(m.Set(u"PK", EFI_GLOBAL_VARIABLE, kSigned, UnsignedUpdate(Time(2025), CertList(pk))),
              c.expected);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(m.Set(u"KEK", EFI_GLOBAL_VARIABLE, kSigned,
                      SignedUpdate(pk, u"KEK", EFI_GLOBAL_VARIABLE, kSigned, Time(2025),
                                   CertList(kek))),
                EFI_SUCCESS);
      EXPECT_EQ(m.Set(u"KEK", EFI_GLOBAL_VARIABLE, kSigned,
                      SignedUpdate(kek, u"KEK", EFI_GLOBAL_VARIABLE, kSigned, Time(2026), {})),
                EFI_SECURITY_VIOLATION);
    }
    EXPECT_EQ(m.Set(u"Plain", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
    EXPECT_EQ(m.Get(u"Plain", kVendor), Bytes{1});
  }
}

}  // namespace
}  // namespace secure_boot_test

namespace secure_boot_test {
namespace {

// Which names are recovery variables (key variables, which must be non-volatile) under any GUID,
// and which are ordinary private variables: written volatile and signed by an arbitrary key.
TEST_F(SignedWrites, OnlyOsRecoveryWithFourUpperCaseHexDigitsIsARecoveryVariable) {
  const EFI_GUID vendor = kVendor;
  const uint32_t volatileSigned = kBsRt | kTime;
  struct Case {
    const char16_t* name;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {u"OsRecovery00A1", EFI_INVALID_PARAMETER}, {u"OsRecoveryFFFF", EFI_INVALID_PARAMETER},
      {u"OsRecovery0000", EFI_INVALID_PARAMETER}, {u"OsRecovery00a1", EFI_SUCCESS},
      {u"OsRecovery", EFI_SUCCESS},               {u"OsRecovery00A", EFI_SUCCESS},
      {u"OsRecovery00A12", EFI_SUCCESS},          {u"OsRecovery00G1", EFI_SUCCESS},
      {u"OsRecoveryOrder", EFI_SUCCESS},  // the order variable is one only under the global GUID
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    EXPECT_EQ(Write(&ownerA, c.name, vendor, volatileSigned, {1}), c.expected);
  }
}

}  // namespace
}  // namespace secure_boot_test

namespace secure_boot_test {
namespace {

// Without the firmware's mode variables: the PK writes are answered by their own status and the
// mode they lead to is stored; each missing variable is skipped with a status code. VendorKeys is
// created when the keys first change under the override.
TEST(MissingModeVariables, PkWritesAreAnsweredByTheirOwnStatusAndVendorKeysIsCreated) {
  const Signer pk = LoadSigner("pk");
  SecureBootMachine m(LoadOrder::VerifierFirst, /*publish=*/false);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  auto missing = [&] {
    return m.platform().status_codes().Count(kStatusCodeErrorMinor,
                                             kStatusValueModeVariableMissing);
  };
  // No PK: Setup mode. The enrolment leads to User and misses SetupMode.
  EXPECT_EQ(m.Set(u"PK", EFI_GLOBAL_VARIABLE, kSigned, UnsignedUpdate(Time(2025), CertList(pk))),
            EFI_SUCCESS);
  EXPECT_EQ(m.Byte(u"DeploymentModeNv", DeploymentModeNvGuid), 0);
  EXPECT_EQ(missing(), 1u);

  ASSERT_EQ(m.Set(u"SecureBootSetup", SecureBootSetupGuid,
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                  {0, 1, 0, 0, 4, 4, 4}),
            EFI_SUCCESS);
  m.platform().authorization().Grant(true);
  EXPECT_EQ(m.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kSigned,
                  UnsignedUpdate(Time(2025), HashList({1}))),
            EFI_SUCCESS);
  host::VariableValue vendorKeys = m.client().GetVariable(u"VendorKeys", EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(vendorKeys.status, EFI_SUCCESS);
  EXPECT_EQ(vendorKeys.attributes, kBsRt);
  EXPECT_EQ(vendorKeys.data, Bytes{0});

  // The deletion (unsigned under the override) succeeds, reaches Setup in DeploymentModeNv and
  // misses SetupMode again.
  EXPECT_EQ(m.Set(u"PK", EFI_GLOBAL_VARIABLE, kSigned, UnsignedUpdate(Time(2026), {})),
            EFI_SUCCESS);
  EXPECT_FALSE(m.Get(u"PK", EFI_GLOBAL_VARIABLE).has_value());
  EXPECT_EQ(m.Byte(u"DeploymentModeNv", DeploymentModeNvGuid), 1);
  EXPECT_EQ(missing(), 2u);
}

}  // namespace
}  // namespace secure_boot_test
