// nvramctl's secure-boot commands through the built binary: an enrolment from OpenSSL-made keys,
// signed updates checked against efitools and OpenSSL, and bad input refused on one line.
#include "nvramctl_fixture.h"
#include "tests/secureboot/secure_boot_rig.h"

#include <cstdio>
#include <set>

namespace nvramctl_test {
namespace {

using sbtest::Bytes;

// Runs a command line through the shell and hands back its standard output. A non-zero exit is
// recorded as a test failure with the command as its message, but the function still returns what
// it read, so the caller goes on with that text.
std::string Sh(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // The pipe is read to its end before it is closed, so the command is never stopped by a full
  // pipe, and pclose then gives the exit status.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

std::string Fixture(const std::string& name) { return sbtest::FixturePath(name).string(); }

// One certificate reduced to what both nvramctl and OpenSSL report about it, so that sets filled
// from the two sides can be compared with ==.
struct CertFacts {
  std::string subject;
  std::string sha256;
  // The set sorts by hash alone, while comparing two sets uses operator== below. Two certificates
  // with the same hash but different subject text therefore sit in the same place and still
  // compare as unequal.
  bool operator<(const CertFacts& o) const { return sha256 < o.sha256; }
  bool operator==(const CertFacts& o) const { return subject == o.subject && sha256 == o.sha256; }
};

// What `openssl x509` says of a certificate: its subject and the SHA-256 of its DER form.
CertFacts OpenSslFacts(const std::string& cert) {
  // The oneline form has to be the form nvramctl prints in its status, since the subjects are
  // compared as plain strings.
  std::string subject = Sh("openssl x509 -in " + Quote(cert) + " -noout -subject -nameopt oneline");
  std::string fingerprint = Sh("openssl x509 -in " + Quote(cert) + " -noout -fingerprint -sha256");
  CertFacts f;
  // Cuts at the first equals sign only, because the subject itself holds more of them: "subject=CN
  // = x" becomes "CN = x".
  f.subject = subject.substr(subject.find('=') + 1);
  // Drops the trailing newline. If nothing else is left, find_last_not_of gives npos, npos + 1
  // wraps to 0 and the string is emptied.
  f.subject.erase(f.subject.find_last_not_of("\n") + 1);
  // The label before the equals sign has to go first, since it contains hex digits of its own. Of
  // the rest only hex digits are kept, in lower case, so "AB:CD" ends up as "abcd".
  for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) f.sha256 += static_cast<char>(std::tolower(c));
  }
  return f;
}

// The certificates `status --json` lists for a database.
std::set<CertFacts> StatusCertificates(const nlohmann::json& status, const std::string& name) {
  // Gathered in a set, so the order of the lists and repeated entries have no influence on a
  // comparison. A database that is absent or has no lists gives an empty set.
  std::set<CertFacts> out;
  for (const auto& db : status["databases"]) {
    if (db["name"] != name || !db.contains("lists")) continue;
    for (const auto& list : db["lists"]) {
      // A list without a "certificates" member, such as one of hashes, falls back to an empty
      // array and adds nothing.
      for (const auto& c : list.value("certificates", nlohmann::json::array())) {
        out.insert({c["subject"].get<std::string>(), c["sha256"].get<std::string>()});
      }
    }
  }
  return out;
}

// Builds the expected side from the fixture files through OpenSSL, so that nvramctl's reading of a
// certificate is not checked against itself.
std::set<CertFacts> FactsOf(const std::vector<std::string>& names) {
  std::set<CertFacts> out;
  for (const std::string& n : names) out.insert(OpenSslFacts(Fixture(n + ".crt")));
  return out;
}

class NvramctlSecureBootCommands : public NvramctlTest {
 protected:
  nlohmann::json Status(const std::string& image) {
    return nlohmann::json::parse(Ok({"secureboot", "status", image, "--json"}).out);
  }
  // Enrols with the fixed PK and KEK fixtures; only the db certificates and the time vary. The PK
  // argument is a certificate and its key joined by a colon.
  void Enroll(const std::string& image, const std::string& db, const std::string& when) {
    Ok({"secureboot", "enroll", image, "--pk", Fixture("pk.crt") + ":" + Fixture("pk.key"), "--kek",
        Fixture("kek.crt"), "--db", db, "--timestamp", when});
  }
};

TEST_F(NvramctlSecureBootCommands, EnrolmentEndsInUserModeWithExactlyTheEnrolledCertificates) {
  Ok({"create", "nv.img"});
  // A fresh image has no PK: Setup mode, and it says so.
  nlohmann::json fresh = Status("nv.img");
  EXPECT_EQ(fresh["mode"], "Setup");
  EXPECT_EQ(fresh["SetupMode"], 1);
  EXPECT_EQ(fresh["SecureBoot"], 0);
  sbtest::Efitools peer;
  // The dbx content goes in as an update already signed with the PK's key, unlike --db, which
  // takes certificate files separated by commas.
  sbtest::WriteFile(Path("dbx.auth"), peer.Sign("dbx", peer.HashList("revoked"), "pk", "2026-01-01 00:00:00", true));
  Ok({"secureboot", "enroll", "nv.img", "--pk", Fixture("pk.crt") + ":" + Fixture("pk.key"), "--kek",
      Fixture("kek.crt"), "--db", Fixture("db.crt") + "," + Fixture("db2.crt"), "--dbx", "dbx.auth", "--timestamp",
      "2026-01-01 00:00:00"});
  nlohmann::json status = Status("nv.img");
  EXPECT_EQ(status["mode"], "User");
  EXPECT_EQ(status["SetupMode"], 0);
  EXPECT_EQ(status["SecureBoot"], 1);
  EXPECT_EQ(StatusCertificates(status, "PK"), FactsOf({"pk"}));
  EXPECT_EQ(StatusCertificates(status, "KEK"), FactsOf({"kek"}));
  EXPECT_EQ(StatusCertificates(status, "db"), FactsOf({"db", "db2"}));
  // The tests count on the order of the databases in the report: dbx is at index 3 here and PK at
  // index 0 further down. This reference points into status, so it must not be used after status
  // is assigned again.
  const nlohmann::json& dbx = status["databases"][3];
  // An assertion that stops the test, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(dbx["lists"].size(), 1u);
  EXPECT_EQ(dbx["lists"][0]["type"], "X509_SHA256");
  EXPECT_EQ(dbx["lists"][0]["entries"], 1) << "the revoked certificate's hash, from the signed dbx update";

  // With a PK enrolled, a second enrolment is refused and the image stays as it was.
  const Bytes enrolled = ReadBytes(Path("nv.img"));
  // The time is later than the first enrolment's, so a stale time stamp cannot be the ground for
  // the refusal; the message check ties it to the existing PK.
  Outcome again = Run({"secureboot", "enroll", "nv.img", "--pk", Fixture("pk.crt") + ":" + Fixture("pk.key"),
                       "--timestamp", "2026-02-01 00:00:00"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("a PK is enrolled already"), std::string::npos) << again.err;
  EXPECT_EQ(ReadBytes(Path("nv.img")), enrolled);

  // The owner deletes PK with a signed empty update: Setup mode, persistent across the boots.
  WriteText(Path("empty.esl"), "");
  // The deletion carries a later time than the enrolment, 2 January against 1 January, because a
  // time-based authenticated variable accepts only a newer time stamp. It is signed by the PK's
  // own key.
  Ok({"secureboot", "sign", "PK", "global", "--key", Fixture("pk.key"), "--cert", Fixture("pk.crt"), "--timestamp",
      "2026-01-02 00:00:00", "empty.esl", "pk-delete.auth"});
  Ok({"secureboot", "apply", "nv.img", "PK", "pk-delete.auth"});
  status = Status("nv.img");
  EXPECT_EQ(status["mode"], "Setup");
  EXPECT_EQ(status["SetupMode"], 1);
  EXPECT_FALSE(status["databases"][0]["present"]);

  // From Setup mode the dry run tries the plan on a copy; the real enrolment ends in User mode.
  const Bytes setup = ReadBytes(Path("nv.img"));
  Outcome plan = Ok({"secureboot", "enroll", "nv.img", "--pk", Fixture("pk.crt") + ":" + Fixture("pk.key"), "--kek",
                     Fixture("kek.crt"), "--db", Fixture("db2.crt"), "--timestamp", "2026-01-03 00:00:00", "--dry-run"});
  // PK comes last in the plan because writing it ends Setup mode, and from then on the other
  // databases take only signed updates.
  for (const char* step : {"1. db", "2. KEK", "3. PK", "mode User"}) {
    EXPECT_NE(plan.out.find(step), std::string::npos) << plan.out;
  }
  EXPECT_EQ(ReadBytes(Path("nv.img")), setup);
  // The same arguments as the dry run, this time for real.
  Enroll("nv.img", Fixture("db2.crt"), "2026-01-03 00:00:00");
  status = Status("nv.img");
  EXPECT_EQ(status["mode"], "User");
  EXPECT_EQ(status["SetupMode"], 0);
  EXPECT_EQ(StatusCertificates(status, "PK"), FactsOf({"pk"}));
  // The first enrolment put db and db2 in this database. Only db2 is left, so enrolling replaces
  // the content and does not add to it.
  EXPECT_EQ(StatusCertificates(status, "db"), FactsOf({"db2"}));
}

// The DER ContentInfo around a bare SignedData, as `openssl cms` reads it.
Bytes ContentInfo(const Bytes& signedData) {
  // DER length: one byte below 0x80, otherwise a byte of 0x80 plus the number of length bytes,
  // then the length with its high byte first. For 300, which is 0x012C, the result is 82 01 2C.
  auto length = [](size_t n) {
    Bytes b;
    if (n < 0x80) return Bytes{static_cast<uint8_t>(n)};
    // Takes the low byte off first and puts each following one in front of it, which leaves the
    // high byte first.
    for (size_t v = n; v != 0; v >>= 8) b.insert(b.begin(), static_cast<uint8_t>(v));
    b.insert(b.begin(), static_cast<uint8_t>(0x80 | b.size()));
    return b;
  };
  // This is a complete element with its own tag and length, so it is copied as it stands and only
  // its size enters the outer length.
  const Bytes oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  // The inner wrapper is finished first because the outer length has to count its tag and length
  // bytes as well as the signed data.
  Bytes inner = {0xA0};
  Bytes l = length(signedData.size());
  inner.insert(inner.end(), l.begin(), l.end());
  inner.insert(inner.end(), signedData.begin(), signedData.end());
  Bytes out = {0x30};
  l = length(oid.size() + inner.size());
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), oid.begin(), oid.end());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// What an update's signature covers, put together by the test from the variable's name, GUID and
// attributes and the update's own time stamp and payload.
Bytes SignedBytes(const std::string& name, const Bytes& guid, uint32_t attributes, const Bytes& update) {
  Bytes out;
  // Each character becomes two bytes, low byte first, with no terminator, so "db" gives 64 00 62
  // 00. This holds for ASCII names only.
  for (char c : name) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.insert(out.end(), guid.begin(), guid.end());
  // Little-endian, so 0x27 goes out as 27 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
  // An update opens with its 16-byte time stamp, which is covered as it stands; the update must be
  // at least that long.
  out.insert(out.end(), update.begin(), update.begin() + 16);
  Bytes payload = sbtest::PayloadOf(update);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST_F(NvramctlSecureBootCommands, SignedUpdatesMatchEfitoolsVerifyWithOpenSslAndAreAcceptedAlike) {
  const Bytes kGlobal = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  const Bytes kSecurity = {0xCB, 0xB2, 0x19, 0xD7, 0x3A, 0x3D, 0x96, 0x45, 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F};
  sbtest::Efitools peer;
  // Both images start from the same enrolment; ours gets nvramctl's objects, theirs efitools'.
  Ok({"create", "ours.img"});
  Enroll("ours.img", Fixture("db.crt"), "2026-01-01 00:00:00");
  std::filesystem::copy_file(Path("ours.img"), Path("theirs.img"));

  // The rows build on each other. Times rise from row to row, and the third row replaces the KEK
  // with the stranger certificate, so the fourth can no longer be signed by kek and uses pk. The
  // checks after the loop rest on this order: KEK holds only stranger, db only db, and dbx one
  // hash.
  const struct {
    const char* variable;
    const char* guidAlias;
    const char* signer;
    const char* cert;  // the payload: this certificate's list, or the hash list of it for dbx
    bool append;
    const char* timestamp;
  } updates[] = {
      {"db", "security", "kek", "db2", true, "2026-02-01 10:00:00"},
      {"dbx", "security", "kek", "revoked", true, "2026-02-02 10:00:00"},
      {"KEK", "global", "pk", "stranger", false, "2026-02-03 10:00:00"},
      {"db", "security", "pk", "db", false, "2026-02-04 10:00:00"},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(std::string(u.variable) + " signed by " + u.signer);
    const std::string variable = u.variable;
    const bool hashes = variable == "dbx";
    Bytes esl = hashes ? peer.HashList(u.cert) : peer.SigList(u.cert);
    sbtest::WriteFile(Path("payload.esl"), esl);
    // ours.esl is only compared. Both tools sign payload.esl, so a difference in the signed
    // updates cannot come from the list. The owner is passed because it is stored with each entry.
    if (!hashes) {
      // nvramctl's own list of the certificate is the list cert-to-efi-sig-list makes.
      Ok({"esl", "--cert", Fixture(std::string(u.cert) + ".crt"), "--owner", sbtest::kOwner, "ours.esl"});
      EXPECT_EQ(ReadBytes(Path("ours.esl")), esl);
    }
    std::vector<std::string> sign = {"secureboot", "sign", variable, u.guidAlias, "--key",
                                     Fixture(std::string(u.signer) + ".key"), "--cert",
                                     Fixture(std::string(u.signer) + ".crt"), "--timestamp", u.timestamp};
    if (u.append) sign.push_back("--append");
    sign.insert(sign.end(), {"payload.esl", "ours.auth"});
    Ok(sign);
    const Bytes ours = ReadBytes(Path("ours.auth"));
    const Bytes theirs = peer.Sign(variable, esl, u.signer, u.timestamp, u.append);
    EXPECT_EQ(ours, theirs) << "the same key, payload and time give the same bytes";

    // OpenSSL verifies the PKCS#7 over the bytes the service hashes, and not over others.
    uint32_t length = 0;
    // The certificate header starts at offset 16 with a length that counts the header itself, and
    // the PKCS#7 data starts at 40. With a length of 1224 the data runs from byte 40 to 1240,
    // which is 1200 bytes. The copy reads the field in host order, so it expects a little-endian
    // machine.
    std::memcpy(&length, ours.data() + 16, 4);
    sbtest::WriteFile(Path("p7.der"), ContentInfo(Bytes(ours.begin() + 40, ours.begin() + 16 + length)));
    // The GUID is picked from the variable name, not from the row's alias, so a new row has to
    // suit both. An append adds 0x40 to the attributes, and the signature covers that too.
    Bytes covered = SignedBytes(variable, hashes || variable == "db" ? kSecurity : kGlobal, u.append ? 0x67 : 0x27, ours);
    sbtest::WriteFile(Path("covered.bin"), covered);
    // The data is detached and comes in through -content. Without -binary OpenSSL would convert
    // line endings before hashing and the digest would not match. The signer's own certificate
    // serves as the trust anchor.
    const std::string verify = "openssl cms -verify -binary -inform DER -in " + Quote(Path("p7.der").string()) + " -purpose any -out /dev/null -CAfile " +
                               Quote(Fixture(std::string(u.signer) + ".crt")) + " -content ";
    EXPECT_EQ(std::system((verify + Quote(Path("covered.bin").string()) + " 2>/dev/null").c_str()), 0);
    // One flipped bit in the last byte must make verification fail, which shows that the success
    // above really depended on the content.
    covered.back() ^= 1;
    sbtest::WriteFile(Path("altered.bin"), covered);
    EXPECT_NE(std::system((verify + Quote(Path("altered.bin").string()) + " 2>/dev/null").c_str()), 0);

    sbtest::WriteFile(Path("theirs.auth"), theirs);
    std::vector<std::string> mode = {u.append ? "--append" : "--replace"};
    Ok({"secureboot", "apply", "ours.img", variable, "ours.auth", mode[0]});
    Ok({"secureboot", "apply", "theirs.img", variable, "theirs.auth", mode[0]});
    // The whole reports are compared after each update, so a divergence shows at the row that
    // caused it.
    EXPECT_EQ(Status("ours.img"), Status("theirs.img"));
  }
  nlohmann::json status = Status("ours.img");
  EXPECT_EQ(StatusCertificates(status, "KEK"), FactsOf({"stranger"}));
  EXPECT_EQ(StatusCertificates(status, "db"), FactsOf({"db"}));
  EXPECT_EQ(status["databases"][3]["lists"][0]["entries"], 1) << "the revoked certificate's hash";
}

// A db append that does not fit behind the last record but fits once superseded records are
// dropped: the dry run says so, the image stays as it was, and the real write then succeeds.
TEST_F(NvramctlSecureBootCommands, DryRunTellsAWriteThatFitsOnlyAfterAReclaim) {
  Ok({"create", "nv.img", "--size", "64K"});
  Enroll("nv.img", Fixture("db.crt"), "2026-01-01 00:00:00");
  // Asks the tool again on each call, because every write changes the figure. Only the area in
  // service counts.
  auto freeBytes = [&] {
    const nlohmann::json report = nlohmann::json::parse(Ok({"inspect", "nv.img", "--json"}).out);
    for (const auto& area : report["areas"]) {
      if (area["in_service"].get<bool>()) return area["free_bytes"].get<int64_t>();
    }
    return int64_t{-1};
  };
  // One variable rewritten until about 500 bytes are left at the end of the store; each rewrite
  // leaves its old record behind for a reclaim to drop.
  for (int i = 0; i < 20 && freeBytes() > 700; ++i) {
    // The loop runs only above 700 free bytes, so the size is at least 201 and never negative.
    // With 20000 free it writes 8000; with 3000 free it writes 2500, and the record's own overhead
    // comes out of the 500 held back.
    int64_t size = std::min<int64_t>(8000, freeBytes() - 500);
    // The fill byte is the loop counter, so no two rewrites carry the same content.
    sbtest::WriteFile(Path("filler.bin"), Bytes(static_cast<size_t>(size), static_cast<uint8_t>(i)));
    Ok({"set", "nv.img", "Filler", sbtest::kOwner, "--file", "filler.bin"});
  }
  const int64_t tail = freeBytes();
  ASSERT_LE(tail, 700);

  sbtest::Efitools peer;
  const Bytes list = peer.SigList("db2");
  ASSERT_GT(static_cast<int64_t>(list.size()), tail) << "the appended list must not fit behind the last record";
  sbtest::WriteFile(Path("db2.auth"), peer.Sign("db", list, "kek", "2026-02-01 00:00:00", true));
  const Bytes image = ReadBytes(Path("nv.img"));
  Outcome dry = Ok({"secureboot", "apply", "nv.img", "db", "db2.auth", "--append", "--dry-run"});
  EXPECT_NE(dry.out.find("accepted, fits after a reclaim"), std::string::npos) << dry.out;
  EXPECT_EQ(ReadBytes(Path("nv.img")), image);
  Ok({"secureboot", "apply", "nv.img", "db", "db2.auth", "--append"});
  // The certificate enrolled before the reclaim has to survive it next to the appended one.
  EXPECT_EQ(StatusCertificates(Status("nv.img"), "db"), FactsOf({"db", "db2"}));
}

// A certificate or key file in DER makes the same list, update and enrolment as its PEM form: the
// DER read comes after a PEM read that failed on the same bytes.
TEST_F(NvramctlSecureBootCommands, DerFilesAreReadAsTheirPemForms) {
  for (const char* name : {"db", "pk"}) {
    Sh("openssl x509 -in " + Quote(Fixture(std::string(name) + ".crt")) + " -outform DER -out " +
       Quote(Path(std::string(name) + ".der").string()));
    Sh("openssl pkey -in " + Quote(Fixture(std::string(name) + ".key")) + " -outform DER -out " +
       Quote(Path(std::string(name) + ".key.der").string()));
  }
  Ok({"esl", "--cert", Fixture("db.crt"), "pem.esl"});
  // Neither run names an owner, so both use the same default and the lists can match byte for
  // byte.
  Ok({"esl", "--cert", Path("db.der").string(), "der.esl"});
  EXPECT_EQ(ReadBytes(Path("der.esl")), ReadBytes(Path("pem.esl")));
  const std::string when = "2026-01-01 00:00:00";
  Ok({"secureboot", "sign", "db", "security", "--key", Fixture("pk.key"), "--cert", Fixture("pk.crt"), "--timestamp",
      when, "pem.esl", "pem.auth"});
  // The payload and the time are those of the PEM run, which leaves the form of the key and
  // certificate as the only difference.
  Ok({"secureboot", "sign", "db", "security", "--key", Path("pk.key.der").string(), "--cert", Path("pk.der").string(),
      "--timestamp", when, "pem.esl", "der.auth"});
  EXPECT_EQ(ReadBytes(Path("der.auth")), ReadBytes(Path("pem.auth")));
  Ok({"create", "nv.img"});
  Ok({"secureboot", "enroll", "nv.img", "--pk", Path("pk.der").string() + ":" + Path("pk.key.der").string(), "--db",
      Path("db.der").string(), "--timestamp", when});
  EXPECT_EQ(StatusCertificates(Status("nv.img"), "db"), FactsOf({"db"}));
}

TEST_F(NvramctlSecureBootCommands, BadInputGetsOneLineAndExitOneAndTouchesNothing) {
  Ok({"create", "nv.img"});
  const Bytes image = ReadBytes(Path("nv.img"));
  sbtest::Efitools peer;
  Bytes esl = peer.SigList("db");
  sbtest::WriteFile(Path("db.esl"), esl);
  // The list header still states the full size, so the last 7 bytes are missing from what it
  // promises.
  sbtest::WriteFile(Path("short.esl"), Bytes(esl.begin(), esl.end() - 7));
  // A signature list header takes 28 bytes, a 16-byte type and three 4-byte sizes, so 20 bytes end
  // after the first size.
  sbtest::WriteFile(Path("header.esl"), Bytes(esl.begin(), esl.begin() + 20));
  const std::string pk = Fixture("pk.crt"), pkKey = Fixture("pk.key"), kek = Fixture("kek.crt");
  // The output name is fixed, which lets the loop below look for one file whichever signing case
  // ran.
  auto sign = [&](const std::string& key, const std::string& cert, const std::string& payload, const std::string& when) {
    return std::vector<std::string>{"secureboot", "sign", "db", "security", "--key", key, "--cert", cert,
                                    "--timestamp", when, payload, "out.auth"};
  };
  // Each case is meant to fail for one reason, and the last field is a fragment of the message
  // that names it, so a refusal on other grounds does not pass.
  const struct {
    const char* what;
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {"a PEM that is not a key", sign(pk, pk, "db.esl", "2026-01-01 00:00:00"), "holds no private key"},
      {"a certificate that does not match the key", sign(pkKey, kek, "db.esl", "2026-01-01 00:00:00"),
       "does not belong"},
      {"an .esl cut short", sign(pkKey, pk, "short.esl", "2026-01-01 00:00:00"), "cut short"},
      {"an .esl cut inside a list header", sign(pkKey, pk, "header.esl", "2026-01-01 00:00:00"), "cut short"},
      {"a timestamp that does not parse", sign(pkKey, pk, "db.esl", "yesterday"), "does not parse"},
      {"a day that does not exist", sign(pkKey, pk, "db.esl", "2026-02-30 00:00:00"), "does not parse"},
      {"a sign without a key", {"secureboot", "sign", "db", "security", "--cert", pk, "db.esl", "out.auth"},
       "--key is required"},
      {"a hash of 63 digits", {"esl", "--hash", std::string(63, 'a'), "out.auth"}, "not a SHA-256"},
      {"enrol with a PEM that is not a key",
       {"secureboot", "enroll", "nv.img", "--pk", pk + ":" + kek, "--db", kek}, "holds no private key"},
      {"enrol with another certificate's key",
       {"secureboot", "enroll", "nv.img", "--pk", kek + ":" + pkKey, "--db", kek}, "is not the key of"},
      {"enrol with a timestamp that does not parse",
       {"secureboot", "enroll", "nv.img", "--pk", pk + ":" + pkKey, "--timestamp", "2026-13-01 00:00:00"},
       "does not parse"},
      {"apply to a variable that holds no keys", {"secureboot", "apply", "nv.img", "Boot0000", "db.esl"},
       "not a secure-boot key variable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Run(c.words);
    EXPECT_EQ(o.exit_code, 1);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // message begins with the program's name.
    EXPECT_EQ(o.err.rfind("nvramctl: ", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    // The directory is shared by all cases, so an output left by one would also fail those after
    // it.
    EXPECT_FALSE(std::filesystem::exists(Path("out.auth")));
    EXPECT_EQ(ReadBytes(Path("nv.img")), image);
  }
}

}  // namespace
}  // namespace nvramctl_test
