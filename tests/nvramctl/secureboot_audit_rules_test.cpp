// The audit's rules on facts made up for each case: what an image built through the service cannot
// show (SecureBoot 0 beside an enrolled PK, a malformed database) and the edges of each rule
// (whole-word markers, look-alike thumbprints, keys that are not RSA, room just short).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/efi_status.h"
#include "tools/nvramctl/kept_objects.h"
#include "tools/nvramctl/secureboot_audit.h"

namespace nvramctl {
namespace {

AuditCertificate Certificate(const std::string& variable, const std::string& cn, const std::string& sha256) {
  AuditCertificate c;
  c.variable = variable;
  c.subject_cn = cn;
  c.issuer_cn = cn;
  c.sha256 = sha256;
  c.not_after = "Jan  1 00:00:00 2100 GMT";
  c.rsa = true;
  c.key_bits = 2048;
  return c;
}

AuditCertificate Known(const std::string& variable, const KnownCertificate& k) {
  return Certificate(variable, k.common_name, k.sha256);
}

ReferenceDbx Reference() {
  ReferenceDbx r;
  r.name = "reference.auth";
  r.update = {1};
  for (uint8_t i = 0; i < 3; ++i) r.entries.push_back({{"SHA256", std::vector<uint8_t>(32, i)}, 48});
  return r;
}

// A sound image in User mode: the owner's PK, both KEK CAs, the 2023 db CAs, dbx current, room.
AuditFacts Sound() {
  AuditFacts f;
  f.pk_present = f.kek_present = f.db_present = f.dbx_present = true;
  f.mode = "User";
  f.setup_mode = 0;
  f.secure_boot = 1;
  f.certificates = {Certificate("PK", "Owner Platform Key 2027", std::string(64, 'a')),
                    Known("KEK", kKekCa2011), Known("KEK", kKekCa2023), Known("db", kWindowsPca2011),
                    Known("db", kWindowsUefiCa2023)};
  for (const auto& e : Reference().entries) f.dbx_entries.insert(e.first);
  f.pk_room = f.kek_room = f.dbx_room = f.store_room = 60000;
  f.reference_trial = WriteVerdict{};
  f.dbx_room_after_reference = 60000;
  return f;
}

AuditCertificate& Pk(AuditFacts& f) { return f.certificates[0]; }

std::vector<std::string> Ids(const AuditFacts& facts) {
  std::vector<std::string> ids;
  for (const Finding& f : AuditFindings(facts, Reference(), "nv.img")) ids.push_back(f.id + ":" + SeverityName(f.severity));
  return ids;
}

struct Case {
  const char* what;
  std::function<void(AuditFacts&)> change;
  std::vector<std::string> findings;  // id:severity, in the order printed
};

TEST(AuditRules, EachRuleFiresOnItsFactsAndOnlyThere) {
  const Case cases[] = {
      {"a sound image", [](AuditFacts&) {}, {}},
      {"SecureBoot 0 beside a PK", [](AuditFacts& f) { f.secure_boot = 0; }, {"secureboot-off:high"}},
      {"SecureBoot missing beside a PK", [](AuditFacts& f) { f.secure_boot.reset(); }, {"secureboot-off:high"}},
      {"no PK, keys left", [](AuditFacts& f) {
         f.pk_present = false;
         f.certificates.erase(f.certificates.begin());
         f.setup_mode = 1;
         f.secure_boot = 0;
       }, {"setup-mode:high"}},
      {"nothing enrolled: the enrolment brings dbx", [](AuditFacts& f) {
         f.pk_present = f.kek_present = f.db_present = f.dbx_present = false;
         f.certificates.clear();
         f.dbx_entries.clear();
       }, {"setup-mode:high"}},
      {"no PK but db set and dbx empty", [](AuditFacts& f) {
         f.pk_present = f.dbx_present = false;
         f.certificates.erase(f.certificates.begin());
         f.dbx_entries.clear();
       }, {"setup-mode:high", "dbx-outdated:high"}},
      {"a PK without db", [](AuditFacts& f) {
         f.db_present = false;
         f.certificates.resize(3);
       }, {"keys-missing:high"}},
      {"a PK without KEK", [](AuditFacts& f) {
         f.kek_present = false;
         f.certificates.erase(f.certificates.begin() + 1, f.certificates.begin() + 3);
       }, {"keys-missing:medium"}},
      {"'Test' as a word, any case", [](AuditFacts& f) { Pk(f).subject_cn = "ACME TEST PK"; }, {"test-pk:high"}},
      {"'Sample' in the issuer only", [](AuditFacts& f) { Pk(f).issuer_cn = "Sample CA"; }, {"test-pk:high"}},
      {"'DO NOT SHIP'", [](AuditFacts& f) { Pk(f).subject_cn = "DO NOT SHIP - PK"; }, {"test-pk:high"}},
      {"'Example' in a KEK", [](AuditFacts& f) { f.certificates.push_back(Certificate("KEK", "Example KEK", "b")); },
       {"test-pk:high"}},
      {"'Contest' and 'Testing' are no markers", [](AuditFacts& f) { Pk(f).subject_cn = "Contest Testing PK"; }, {}},
      {"a marker in db is no test key", [](AuditFacts& f) { f.certificates.push_back(Certificate("db", "Test db", "c")); },
       {}},
      {"RSA of 1024 bits", [](AuditFacts& f) { Pk(f).key_bits = 1024; }, {"test-pk:high"}},
      {"an EC key of 384 bits is not short", [](AuditFacts& f) {
         Pk(f).rsa = false;
         Pk(f).key_bits = 384;
       }, {}},
      {"KEK without the 2023 CA", [](AuditFacts& f) { f.certificates.erase(f.certificates.begin() + 2); },
       {"kek-missing-2023-ca:high"}},
      {"KEK with a look-alike 2023 CA", [](AuditFacts& f) { f.certificates[2].sha256 = std::string(64, 'f'); },
       {"kek-missing-2023-ca:high"}},
      {"a look-alike 2011 CA is not the 2011 CA", [](AuditFacts& f) {
         f.certificates.erase(f.certificates.begin() + 2);
         f.certificates[1].sha256 = std::string(64, 'e');
       }, {}},
      {"db without Windows UEFI CA 2023", [](AuditFacts& f) { f.certificates.pop_back(); }, {"db-missing-2023-ca:medium"}},
      {"db with UEFI CA 2011 alone", [](AuditFacts& f) { f.certificates.push_back(Known("db", kUefiCa2011)); },
       {"db-missing-2023-ca:medium", "db-missing-2023-ca:medium"}},
      {"dbx one entry short", [](AuditFacts& f) { f.dbx_entries.erase(f.dbx_entries.begin()); }, {"dbx-outdated:high"}},
      {"the reference does not fit", [](AuditFacts& f) {
         f.dbx_entries.clear();
         f.reference_trial->status = EFI_OUT_OF_RESOURCES;
       }, {"dbx-outdated:high", "no-room:high"}},
      {"after the reference, room just short of its size", [](AuditFacts& f) { f.dbx_room_after_reference = 143; },
       {"no-room:medium"}},
      {"after the reference, room for exactly its size", [](AuditFacts& f) { f.dbx_room_after_reference = 144; }, {}},
      {"a malformed KEK", [](AuditFacts& f) { f.malformed.push_back({"KEK", "cut short"}); },
       {"malformed-database:medium"}},
      {"an expired db CA", [](AuditFacts& f) { f.certificates.back().expired = true; }, {"expired-signer:info"}},
      {"an expired PK comes after the medium", [](AuditFacts& f) {
         Pk(f).expired = true;
         f.certificates.pop_back();
       }, {"db-missing-2023-ca:medium", "expired-signer:info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuditFacts facts = Sound();
    c.change(facts);
    EXPECT_EQ(Ids(facts), c.findings);
  }
}

TEST(AuditRules, TheKekFixIsThePublishersUpdateOnlyForExactlyItsPlatformKey) {
  AuditFacts facts = Sound();
  facts.certificates.erase(facts.certificates.begin() + 2);
  const KekUpdateObject& redHat = KeptKekUpdates()[1];
  Pk(facts) = Certificate("PK", redHat.signer_pk.common_name, redHat.signer_pk.sha256);
  std::vector<Finding> findings = AuditFindings(facts, Reference(), "nv.img");
  ASSERT_EQ(findings.size(), 1u);
  ASSERT_TRUE(findings[0].trial.has_value());
  EXPECT_EQ(findings[0].trial->object, redHat.file);
  EXPECT_EQ(findings[0].trial->request.attributes, 0x67u);

  // The same name with another thumbprint is not that PK: the fix is the user's own signature.
  Pk(facts).sha256 = std::string(64, 'd');
  findings = AuditFindings(facts, Reference(), "nv.img");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_FALSE(findings[0].trial.has_value());
  EXPECT_NE(findings[0].fix.find("--key YOUR-PK.key"), std::string::npos) << findings[0].fix;
}

TEST(AuditRules, TheFixCommandsNameTheImageAsOneShellWord) {
  AuditFacts facts = Sound();
  facts.dbx_entries.clear();
  for (const auto& [path, word] : std::vector<std::pair<std::string, std::string>>{
           {"nv.img", " nv.img "}, {"my image.img", " 'my image.img' "}, {"it's.img", " 'it'\\''s.img' "}}) {
    std::vector<Finding> findings = AuditFindings(facts, Reference(), path);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].fix.find("secureboot apply" + word + "dbx"), std::string::npos) << findings[0].fix;
  }
}

}  // namespace
}  // namespace nvramctl
