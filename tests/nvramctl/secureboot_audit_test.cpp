// nvramctl secureboot audit on images built from the publishers' objects: each finding found with
// its evidence, each fix command taken from the finding and run as printed, and the audit run
// again clean of that finding.
#include "nvramctl_fixture.h"
#include "tests/secureboot/secure_boot_rig.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace nvramctl_test {
namespace {

using Json = nlohmann::json;
using sbtest::Bytes;

const char* const kMicrosoftOwner = "77FA9ABD-0359-4D32-BD60-28F4E78F784B";

std::string Publisher(const std::string& relative) {
  return sbtest::DataPath("realworld/secureboot-objects/" + relative).string();
}
std::string Cert(const std::string& name) { return Publisher("certs/" + name + ".der"); }
std::string Key(const std::string& name) { return FixturePath("audit/" + name + ".key").string(); }
std::string Own(const std::string& name) { return FixturePath("audit/" + name + ".crt").string(); }

// The SHA-256 of a certificate's DER bytes as `openssl x509 -fingerprint` prints it, lower case.
std::string OpenSslThumbprint(const std::string& cert, const std::string& form) {
  std::string command = "openssl x509 -inform " + form + " -in " + Quote(cert) + " -noout -fingerprint -sha256";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[512];
  size_t n;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pipe == nullptr ? -1 : pclose(pipe), 0) << command;
  std::string hex;
  for (char c : out.substr(out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

struct Audit {
  int exit_code;
  Json findings;
  std::vector<std::string> Ids() const {
    std::vector<std::string> ids;
    for (const Json& f : findings) ids.push_back(f["id"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<Json> All(const std::string& id) const {
    std::vector<Json> out;
    for (const Json& f : findings) {
      if (f["id"] == id) out.push_back(f);
    }
    return out;
  }
  size_t Count(const std::string& id) const { return All(id).size(); }
};

std::vector<std::string> Words(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class NvramctlAudit : public NvramctlTest {
 protected:
  Audit Run(const std::string& image, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> words = {"secureboot", "audit", image, "--json"};
    words.insert(words.end(), extra.begin(), extra.end());
    Outcome o = NvramctlTest::Run(words);
    EXPECT_TRUE(o.exit_code == 0 || o.exit_code == 2) << o.err;
    Json j = Json::parse(o.out);
    // Most severe first.
    const std::map<std::string, int> rank = {{"high", 3}, {"medium", 2}, {"low", 1}, {"info", 0}};
    for (size_t i = 1; i < j["findings"].size(); ++i) {
      EXPECT_GE(rank.at(j["findings"][i - 1]["severity"]), rank.at(j["findings"][i]["severity"])) << o.out;
    }
    return {o.exit_code, j["findings"]};
  }

  // Runs the nvramctl commands of a fix as the audit prints them (joined by '&&', after the first
  // "nvramctl", up to a parenthesis), with the user's own files put in for the placeholders.
  void RunFix(const Json& finding, const std::map<std::string, std::string>& placeholders = {}) {
    std::string fix = finding["fix"];
    SCOPED_TRACE(fix);
    fix = fix.substr(fix.find("nvramctl "));
    fix = fix.substr(0, fix.find(" ("));
    for (const auto& [placeholder, file] : placeholders) {
      for (size_t at = fix.find(placeholder); at != std::string::npos; at = fix.find(placeholder, at + file.size())) {
        fix.replace(at, placeholder.size(), file);
      }
    }
    for (size_t start = 0; start < fix.size();) {
      size_t end = fix.find(" && ", start);
      std::vector<std::string> words = Words(fix.substr(start, end == std::string::npos ? end : end - start));
      EXPECT_EQ(words.front(), "nvramctl");
      Ok(std::vector<std::string>(words.begin() + 1, words.end()));
      start = end == std::string::npos ? fix.size() : end + 4;
    }
  }

  void Enroll(const std::string& image, const std::string& pk, const std::vector<std::string>& kek,
              const std::vector<std::string>& db, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> words = {"secureboot", "enroll", image,      "--pk",        pk,
                                      "--owner",    kMicrosoftOwner, "--timestamp", "2026-01-01 00:00:00"};
    if (!kek.empty()) words.insert(words.end(), {"--kek", Joined(kek)});
    if (!db.empty()) words.insert(words.end(), {"--db", Joined(db)});
    words.insert(words.end(), extra.begin(), extra.end());
    Ok({"create", image});
    Ok(words);
  }

  // The keys of a board shipped in 2012 with a placeholder platform key: the 2011 Microsoft KEK
  // and db CAs, no dbx.
  void Enroll2011WithPlaceholderPk(const std::string& image) {
    Enroll(image, Own("donottrust") + ":" + Key("donottrust"), {Cert("kek_ms_ca_2011")},
           {Cert("db_ms_windows_pca_2011"), Cert("db_ms_uefi_ca_2011")});
  }
};

const std::vector<std::string> kExpired2011 = {"expired-signer", "expired-signer", "expired-signer"};

TEST_F(NvramctlAudit, A2011ImageWithAPlaceholderPkIsMendedFixByFixUntilOnlyInformationIsLeft) {
  Enroll2011WithPlaceholderPk("nv.img");
  Audit a = Run("nv.img");
  EXPECT_EQ(a.exit_code, 2);
  EXPECT_EQ(a.Ids(), (std::vector<std::string>{"db-missing-2023-ca", "db-missing-2023-ca", "db-missing-2023-ca",
                                               "dbx-outdated", "expired-signer", "expired-signer", "expired-signer",
                                               "kek-missing-2023-ca", "test-pk"}));

  // The evidence names the certificate by subject CN and thumbprint, the hashes by count.
  const Json testPk = a.All("test-pk").at(0);
  EXPECT_EQ(testPk["severity"], "high");
  EXPECT_EQ(testPk["variable"], "PK");
  EXPECT_NE(testPk["detail"].get<std::string>().find("DO NOT TRUST - nvram-smm Platform Key"), std::string::npos);
  EXPECT_NE(testPk["detail"].get<std::string>().find(OpenSslThumbprint(Own("donottrust"), "PEM").substr(0, 16)),
            std::string::npos);
  const Json kek = a.All("kek-missing-2023-ca").at(0);
  EXPECT_NE(kek["detail"].get<std::string>().find(OpenSslThumbprint(Cert("kek_ms_ca_2011"), "DER").substr(0, 16)),
            std::string::npos);
  EXPECT_NE(kek["fix"].get<std::string>().find("secureboot sign KEK global --append --key YOUR-PK.key"),
            std::string::npos)
      << "no publisher's KEK update is signed by a PK of our own: the fix is signed with the user's PK key";
  const Json dbx = a.All("dbx-outdated").at(0);
  EXPECT_NE(dbx["detail"].get<std::string>().find("lacks 443 of the 443 entries of dbx_x64_latest.auth"),
            std::string::npos);
  EXPECT_EQ(dbx["verdict"].get<std::string>().rfind("accepted, fits", 0), 0u) << dbx["verdict"];
  for (const Json& f : a.All("db-missing-2023-ca")) {
    EXPECT_EQ(f["severity"], "medium");
    EXPECT_EQ(f["verdict"].get<std::string>().rfind("accepted, fits", 0), 0u) << f["verdict"];
  }
  for (const Json& f : a.All("expired-signer")) {
    EXPECT_EQ(f["severity"], "info");
    EXPECT_NE(f["detail"].get<std::string>().find("UEFI ignores certificate expiry"), std::string::npos);
  }

  // The publisher's dbx update, as the fix names it: all 443 revocations in dbx afterwards.
  RunFix(dbx);
  a = Run("nv.img");
  EXPECT_EQ(a.Count("dbx-outdated"), 0u);
  Ok({"get", "nv.img", "dbx", "security", "--out", "dbx.value"});
  EXPECT_EQ(sbtest::Entries(ReadBytes(Path("dbx.value"))).size(), 443u);

  // The three db updates of the publisher.
  for (const Json& f : a.All("db-missing-2023-ca")) RunFix(f);
  a = Run("nv.img");
  EXPECT_EQ(a.Count("db-missing-2023-ca"), 0u);

  // Given the platform key, the audit signs the KEK update itself and tries it: taken with the
  // image's PK, refused with another key.
  Audit signedFix = Run("nv.img", {"--pk", Own("donottrust") + ":" + Key("donottrust")});
  ASSERT_EQ(signedFix.Count("kek-missing-2023-ca"), 1u);
  EXPECT_EQ(signedFix.All("kek-missing-2023-ca")[0]["verdict"].get<std::string>().rfind("accepted, fits", 0), 0u)
      << signedFix.All("kek-missing-2023-ca")[0]["verdict"];
  EXPECT_NE(signedFix.All("kek-missing-2023-ca")[0]["fix"].get<std::string>().find("--key " + Key("donottrust")),
            std::string::npos);
  signedFix = Run("nv.img", {"--pk", Own("owner") + ":" + Key("owner")});
  EXPECT_EQ(signedFix.All("kek-missing-2023-ca").at(0)["verdict"].get<std::string>().rfind(
                "refused with EFI_SECURITY_VIOLATION", 0),
            0u)
      << signedFix.All("kek-missing-2023-ca")[0]["verdict"];
  Outcome mismatched = NvramctlTest::Run({"secureboot", "audit", "nv.img", "--pk", Own("owner") + ":" + Key("donottrust")});
  EXPECT_EQ(mismatched.exit_code, 1);
  EXPECT_NE(mismatched.err.find("is not the key of"), std::string::npos) << mismatched.err;

  // KEK 2K CA 2023, signed into KEK with the (placeholder) platform key the owner holds.
  RunFix(a.All("kek-missing-2023-ca").at(0), {{"YOUR-PK.key", Key("donottrust")}, {"YOUR-PK.crt", Own("donottrust")}});
  a = Run("nv.img");
  EXPECT_EQ(a.Count("kek-missing-2023-ca"), 0u);

  // The placeholder PK replaced by the owner's, signed with the placeholder's key.
  RunFix(a.All("test-pk").at(0), {{"NEW-PK.crt", Own("owner")},
                                  {"CURRENT-PK.key", Key("donottrust")},
                                  {"CURRENT-PK.crt", Own("donottrust")}});
  a = Run("nv.img");
  EXPECT_EQ(a.Ids(), kExpired2011) << a.findings.dump(1);
  EXPECT_EQ(a.exit_code, 0);
}

TEST_F(NvramctlAudit, TheProductionKeysWith2023CasAndTheLatestDbxLeaveOnlyInformation) {
  Ok({"secureboot", "object", "dbx_x64_latest.auth", "dbx.auth"});
  Enroll("nv.img", Own("owner"), {Cert("kek_ms_ca_2011"), Cert("kek_ms_2k_ca_2023")},
         {Cert("db_ms_windows_pca_2011"), Cert("db_ms_uefi_ca_2011"), Cert("db_windows_uefi_ca_2023"),
          Cert("db_ms_uefi_ca_2023"), Cert("db_ms_option_rom_uefi_ca_2023")},
         {"--dbx", "dbx.auth"});
  Audit a = Run("nv.img");
  EXPECT_EQ(a.Ids(), kExpired2011) << a.findings.dump(1);
  EXPECT_EQ(a.exit_code, 0);
  Outcome text = Ok({"secureboot", "audit", "nv.img"});
  EXPECT_NE(text.out.find("3 findings: 3 info"), std::string::npos) << text.out;

  // Only the 2023 CAs: nothing at all.
  Enroll("new.img", Own("owner"), {Cert("kek_ms_2k_ca_2023")},
         {Cert("db_windows_uefi_ca_2023"), Cert("db_ms_uefi_ca_2023"), Cert("db_ms_option_rom_uefi_ca_2023")},
         {"--dbx", "dbx.auth"});
  text = Ok({"secureboot", "audit", "new.img"});
  EXPECT_EQ(text.out, "no findings (dbx held against dbx_x64_latest.auth)\n");
}

TEST_F(NvramctlAudit, AFreshImageIsInSetupModeUntilTheEnrolmentTheFixNames) {
  Ok({"create", "nv.img"});
  Audit a = Run("nv.img");
  EXPECT_EQ(a.Ids(), std::vector<std::string>{"setup-mode"}) << a.findings.dump(1);
  EXPECT_EQ(a.exit_code, 2);
  Outcome text = NvramctlTest::Run({"secureboot", "audit", "nv.img"});
  EXPECT_EQ(text.exit_code, 2);
  EXPECT_EQ(text.out.rfind("SEVERITY ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\nhigh     setup-mode           PK "), std::string::npos) << text.out;

  RunFix(a.All("setup-mode").at(0),
         {{"YOUR-PK.crt:YOUR-PK.key", Own("owner") + ":" + Key("owner")},
          {"KEK.crt[,...]", Cert("kek_ms_2k_ca_2023")},
          {"DB.crt[,...]", Cert("db_windows_uefi_ca_2023") + "," + Cert("db_ms_uefi_ca_2023")}});
  a = Run("nv.img");
  EXPECT_TRUE(a.Ids().empty()) << a.findings.dump(1) << "the enrolment brought the reference dbx";
  EXPECT_EQ(a.exit_code, 0) << a.findings.dump(1);
}

TEST_F(NvramctlAudit, TheOemsOwnKekUpdateIsTheFixForItsPlatformKeyAndIsTaken) {
  Enroll("nv.img", Cert("pk_windows_oem_devices"), {Cert("kek_ms_ca_2011")}, {Cert("db_windows_uefi_ca_2023")});
  Audit a = Run("nv.img");
  ASSERT_EQ(a.Count("kek-missing-2023-ca"), 1u) << a.findings.dump(1);
  const Json kek = a.All("kek-missing-2023-ca").at(0);
  EXPECT_NE(kek["fix"].get<std::string>().find("kek_update_windows_oem_devices_pk.auth"), std::string::npos);
  EXPECT_EQ(kek["verdict"].get<std::string>().rfind("accepted, fits", 0), 0u) << kek["verdict"];
  RunFix(kek);
  a = Run("nv.img");
  EXPECT_EQ(a.Count("kek-missing-2023-ca"), 0u) << a.findings.dump(1);
}

TEST_F(NvramctlAudit, LookAlikeCertificatesAndWeakKeysDoNotPass) {
  // A PK of 1024 bits; KEK: the 2011 CA, our own certificate with the exact subject of the KEK
  // 2K CA 2023, and a placeholder key.
  Enroll("nv.img", Own("weak"), {Cert("kek_ms_ca_2011"), Own("fake-kek-2023"), Own("donottrust")}, {});
  Audit a = Run("nv.img");
  ASSERT_EQ(a.Count("test-pk"), 2u) << a.findings.dump(1);
  std::map<std::string, std::string> why;
  for (const Json& f : a.All("test-pk")) why[f["variable"]] = f["detail"];
  EXPECT_NE(why["PK"].find("its RSA key has only 1024 bits"), std::string::npos) << why["PK"];
  EXPECT_NE(why["KEK"].find("\"do not trust\""), std::string::npos) << why["KEK"];
  ASSERT_EQ(a.Count("kek-missing-2023-ca"), 1u) << "a certificate named like the CA is not the CA";
  EXPECT_NE(a.All("kek-missing-2023-ca")[0]["detail"].get<std::string>().find(
                OpenSslThumbprint(Own("fake-kek-2023"), "PEM").substr(0, 16) + ", which is not the publisher's"),
            std::string::npos)
      << a.All("kek-missing-2023-ca")[0]["detail"];
  // The owner's key of 2048 bits whose names carry no marker is not flagged.
  Enroll("owner.img", Own("owner"), {Cert("kek_ms_2k_ca_2023")}, {});
  EXPECT_EQ(Run("owner.img").Count("test-pk"), 0u);
}

TEST_F(NvramctlAudit, DbxIsHeldAgainstTheReferenceGivenAndItsCountOfMissingEntries) {
  Enroll("nv.img", Own("owner"), {Cert("kek_ms_ca_2011"), Cert("kek_ms_2k_ca_2023")}, {Cert("db_windows_uefi_ca_2023")});
  Ok({"secureboot", "apply", "nv.img", "dbx", Publisher("auth/dbx_x64_2024_07.auth")});
  const std::vector<sbtest::SigEntry> older =
      sbtest::Entries(sbtest::PayloadOf(sbtest::ReadFile(Publisher("auth/dbx_x64_2024_07.auth"))));
  const std::vector<sbtest::SigEntry> latest =
      sbtest::Entries(sbtest::PayloadOf(sbtest::ReadFile(Publisher("auth/dbx_x64_latest.auth"))));
  size_t missing = 0;
  for (const sbtest::SigEntry& e : latest) missing += sbtest::Contains(older, e) ? 0 : 1;
  ASSERT_GT(missing, 0u);

  Audit a = Run("nv.img");
  ASSERT_EQ(a.Count("dbx-outdated"), 1u) << a.findings.dump(1);
  EXPECT_NE(a.All("dbx-outdated")[0]["detail"].get<std::string>().find(
                "lacks " + std::to_string(missing) + " of the 443 entries"),
            std::string::npos)
      << a.All("dbx-outdated")[0]["detail"];
  // Held against the older update it applied, dbx is current.
  EXPECT_EQ(Run("nv.img", {"--reference", Publisher("auth/dbx_x64_2024_07.auth")}).Count("dbx-outdated"), 0u);
  // Bare signature lists are compared too; without a signature there is nothing to try.
  a = Run("nv.img", {"--reference", Publisher("payload/dbx_x64_latest.esl")});
  ASSERT_EQ(a.Count("dbx-outdated"), 1u);
  EXPECT_EQ(a.All("dbx-outdated")[0]["verdict"], "not tried: no signed update to try");
  // A reference under KEK 2K CA 2023 is tried as it is signed, and taken by this KEK.
  a = Run("nv.img", {"--reference", Publisher("auth/dbx_x64_kek2023_pr448.auth")});
  ASSERT_EQ(a.Count("dbx-outdated"), 1u);
  EXPECT_EQ(a.All("dbx-outdated")[0]["verdict"].get<std::string>().rfind("accepted, fits", 0), 0u);

  // A reference that is missing or no dbx update at all is an error, exit 1.
  Outcome o = NvramctlTest::Run({"secureboot", "audit", "nv.img", "--reference", "absent.auth"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("EFI_NOT_FOUND"), std::string::npos) << o.err;
  WriteText(Path("junk.auth"), std::string(100, 'x'));
  o = NvramctlTest::Run({"secureboot", "audit", "nv.img", "--reference", "junk.auth"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("EFI_INVALID_PARAMETER"), std::string::npos) << o.err;
  EXPECT_TRUE(o.out.empty());
}

TEST_F(NvramctlAudit, AStoreTooSmallForTheReferenceOrForTheNextUpdateHasNoRoom) {
  const struct {
    const char* size;
    const char* severity;  // of no-room; empty: no finding
    const char* verdict;   // the start of the reference's dry-run verdict
  } cases[] = {
      {"24K", "high", "signature, timestamp and attributes accepted, but it does not fit"},
      {"32K", "medium", "accepted, fits"},
      {"64K", "", "accepted, fits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Ok({"create", "nv.img", "--size", c.size, "--no-spare"});
    Ok({"secureboot", "enroll", "nv.img", "--pk", Own("owner"), "--kek", Cert("kek_ms_ca_2011") + "," +
        Cert("kek_ms_2k_ca_2023"), "--db", Cert("db_windows_uefi_ca_2023"), "--timestamp", "2026-01-01 00:00:00"});
    Audit a = Run("nv.img");
    ASSERT_EQ(a.Count("dbx-outdated"), 1u);
    EXPECT_EQ(a.All("dbx-outdated")[0]["verdict"].get<std::string>().rfind(c.verdict, 0), 0u)
        << a.All("dbx-outdated")[0]["verdict"];
    ASSERT_EQ(a.Count("no-room"), std::string(c.severity).empty() ? 0u : 1u) << a.findings.dump(1);
    if (a.Count("no-room") == 1) EXPECT_EQ(a.All("no-room")[0]["severity"], c.severity);
    std::filesystem::remove(Path("nv.img"));
  }
}

TEST_F(NvramctlAudit, TheKeptObjectsAreThePublishersBytes) {
  for (const char* file : {"auth/dbx_x64_latest.auth", "auth/db_windows_uefi_ca_2023.auth",
                           "auth/kek_update_redhat_pk1.auth", "certs/kek_ms_2k_ca_2023.der"}) {
    SCOPED_TRACE(file);
    std::string name = std::filesystem::path(file).filename();
    Ok({"secureboot", "object", name, "out.bin"});
    EXPECT_EQ(ReadBytes(Path("out.bin")), sbtest::ReadFile(Publisher(file)));
  }
  Outcome list = Ok({"secureboot", "object"});
  EXPECT_NE(list.out.find("dbx_x64_latest.auth"), std::string::npos) << list.out;
  Outcome o = NvramctlTest::Run({"secureboot", "object", "dbx_x64_oldest.auth", "out.bin"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("EFI_NOT_FOUND: no kept object 'dbx_x64_oldest.auth'"), std::string::npos) << o.err;
}

TEST_F(NvramctlAudit, AnImageThatIsNoNvramImageIsAnError) {
  WriteText(Path("nv.img"), std::string(4096, '\0'));
  Outcome o = NvramctlTest::Run({"secureboot", "audit", "nv.img"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("nvramctl: EFI_"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace nvramctl_test
