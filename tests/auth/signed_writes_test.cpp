// Signed (time-based authenticated) writes through the SMI buffer: which key each variable is
// checked against, the timestamp rules, malformed descriptors, private variables bound to their
// first signer, the override, and the binding of the verification service.
#include "secure_boot_test_support.h"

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

  SecureBootMachine m;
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
