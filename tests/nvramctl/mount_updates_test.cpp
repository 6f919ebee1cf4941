// Existing variables changed through the mount by the real tools: efitools' own flow (a signature
// list signed by sign-efi-sig-list, then efi-updatevar -f and -a -f on an enrolled image, a wrong
// signer refused), efivar -w over a variable, and mokutil --import twice. efivarfs keeps these
// variables immutable, so each update first clears the flag, as on a real system.
#include "mount_fixture.h"

namespace nvramctl_test {
namespace {

constexpr const char* kSecurityGuid = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
constexpr const char* kShimGuid = "605dab50-e046-4300-abb6-3dd810dd8b23";
constexpr const char* kOwner = "5a1e5a1e-0002-4abc-0102-030405060708";

std::string Key(const std::string& name) { return FixturePath("secureboot/" + name).string(); }

class MountUpdateTest : public MountTest {
 protected:
  // efitools finds efivarfs by running `mount -l` and taking the first line whose type is
  // "efivarfs"; a FUSE mount shows as "fuse.efivarfs", which no FUSE server can change. This
  // `mount`, first on PATH for the efitools commands only, shows this test's mount with that one
  // word changed and hides any other efivarfs (the machine's own, if it has one).
  void InstallMountTableShim() {
    std::filesystem::create_directories(Path("shim"));
    std::string mnt = MountDir().string();
    WriteText(Path("shim/mount"), "#!/bin/sh\n/usr/bin/mount \"$@\" | grep -v ' type efivarfs ' | sed 's| on " + mnt +
                                      " type fuse\\.efivarfs | on " + mnt + " type efivarfs |'\n");
    std::filesystem::permissions(Path("shim/mount"), std::filesystem::perms::owner_all);
  }

  Outcome Efitools(const std::string& command) { return Shell("PATH=\"$PWD/shim:$PATH\" " + command); }

  std::string DbFile() const { return FilePath(std::string("db-") + kSecurityGuid); }
};

nlohmann::json Database(const nlohmann::json& status, const std::string& name) {
  for (const nlohmann::json& d : status["databases"]) {
    if (d["name"] == name) return d;
  }
  return nullptr;
}

TEST_F(MountUpdateTest, EfitoolsUpdatesDbOfAnEnrolledImage) {
  Ok({"secureboot", "enroll", "nv.img", "--pk", Key("pk.crt") + ":" + Key("pk.key"), "--kek", Key("kek.crt"), "--db",
      Key("db.crt"), "--timestamp", "2024-01-01 00:00:00"});
  // efitools' own objects: the lists from cert-to-efi-sig-list, the updates from sign-efi-sig-list.
  Tool(std::string("cert-to-efi-sig-list -g ") + kOwner + " " + Quote(Key("db2.crt")) + " db2.esl");
  Tool(std::string("cert-to-efi-sig-list -g ") + kOwner + " " + Quote(Key("revoked.crt")) + " more.esl");
  Tool("sign-efi-sig-list -t '2024-02-01 00:00:00' -k " + Quote(Key("kek.key")) + " -c " + Quote(Key("kek.crt")) +
       " db db2.esl replace.auth");
  Tool("sign-efi-sig-list -a -t '2024-03-01 00:00:00' -k " + Quote(Key("kek.key")) + " -c " +
       Quote(Key("kek.crt")) + " db more.esl append.auth");
  Tool("sign-efi-sig-list -a -t '2024-04-01 00:00:00' -k " + Quote(Key("stranger.key")) + " -c " +
       Quote(Key("stranger.crt")) + " db db2.esl stranger.auth");
  InstallMountTableShim();
  MOUNT_OR_SKIP();

  // Without the shim efitools does not see the mount (its type reads fuse.efivarfs).
  Outcome unseen = Shell("efi-readvar -v db");
  EXPECT_NE(unseen.exit_code, 0);
  EXPECT_NE((unseen.out + unseen.err).find("No efivarfs filesystem is mounted"), std::string::npos) << unseen.err;

  // db is immutable, as efivarfs makes it: efi-updatevar's open fails until the flag is cleared.
  Outcome immutable = Efitools("efi-updatevar -f replace.auth db");
  EXPECT_NE(immutable.exit_code, 0);
  EXPECT_NE(immutable.err.find("Operation not permitted"), std::string::npos) << immutable.err;

  Tool("chattr -i " + Quote(DbFile()));
  Outcome replaced = Efitools("efi-updatevar -f replace.auth db");
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  std::string shown = Efitools("efi-readvar -v db").out;
  EXPECT_NE(shown.find("CN=nvram-smm test db2"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("CN=nvram-smm test db\n"), std::string::npos) << shown;

  Tool("chattr -i " + Quote(DbFile()));
  Outcome appended = Efitools("efi-updatevar -a -f append.auth db");
  EXPECT_EQ(appended.exit_code, 0) << appended.err;

  // Signed by a key that neither KEK nor PK holds: the service refuses, efivarfs says EACCES.
  Tool("chattr -i " + Quote(DbFile()));
  Outcome refused = Efitools("efi-updatevar -a -f stranger.auth db");
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("wrong filesystem permissions"), std::string::npos) << refused.err;
  shown = Efitools("efi-readvar -v db").out;
  EXPECT_NE(shown.find("CN=nvram-smm test revoked"), std::string::npos) << shown;
  Unmount();

  nlohmann::json status = nlohmann::json::parse(Ok({"secureboot", "status", "nv.img", "--json"}).out);
  nlohmann::json db = Database(status, "db");
  ASSERT_TRUE(db.is_object());
  ASSERT_EQ(db["lists"].size(), 2u) << db.dump(2);
  EXPECT_EQ(db["lists"][0]["certificates"][0]["subject"], "CN = nvram-smm test db2");
  EXPECT_EQ(db["lists"][1]["certificates"][0]["subject"], "CN = nvram-smm test revoked");
  EXPECT_EQ(db["lists"][0]["owners"][0], "5A1E5A1E-0002-4ABC-0102-030405060708");
  // The service kept the timestamp of the last accepted update.
  nlohmann::json exported = nlohmann::json::parse(Ok({"export", "nv.img"}).out);
  for (const nlohmann::json& v : exported["variables"]) {
    if (v["name"] == "db") EXPECT_EQ(v["time"], "2024-03-01 00:00:00");
  }
  EXPECT_EQ(status["mode"], "User");
}

TEST_F(MountUpdateTest, EfivarAndMokutilChangeExistingVariables) {
  const std::string vendor = "5a1e5a1e-0001-4abc-0102-030405060708";
  WriteText(Path("one.bin"), "one");
  WriteText(Path("two.bin"), "second");
  Tool("openssl x509 -in " + Quote(Key("db.crt")) + " -outform DER -out db.der");
  Tool("openssl x509 -in " + Quote(Key("kek.crt")) + " -outform DER -out kek.der");
  MOUNT_OR_SKIP();
  Tool("efivar -w -n " + vendor + "-Counter -f one.bin -t 7");
  // The variable exists now and is immutable: libefivar clears the flag, writes, and sets it back.
  Tool("efivar -w -n " + vendor + "-Counter -f two.bin -t 7");
  EXPECT_NE(Tool("efivar -p -n " + vendor + "-Counter").out.find("|second"), std::string::npos);
  EXPECT_EQ(Tool("lsattr " + Quote(FilePath("Counter-" + vendor))).out.substr(0, 5), "----i");

  Tool("mokutil --generate-hash=nvram-smm > pw.hash");
  Tool("mokutil --import db.der --hash-file pw.hash");
  // The second request adds to MokNew, which the first created.
  Tool("mokutil --import kek.der --hash-file pw.hash");
  std::string pending = Tool("mokutil --list-new").out;
  EXPECT_NE(pending.find("CN=nvram-smm test db"), std::string::npos) << pending;
  EXPECT_NE(pending.find("CN=nvram-smm test kek"), std::string::npos) << pending;
  Unmount();

  ExportMap vars = Export();
  EXPECT_EQ(vars.at("Counter-" + vendor), (Exported{7, "7365636f6e64"}));
  ASSERT_EQ(vars.count(std::string("MokNew-") + kShimGuid), 1u);
  // Two X.509 signature lists, each 28 bytes of header, 16 of owner and the DER certificate.
  uintmax_t der = std::filesystem::file_size(Path("db.der")) + std::filesystem::file_size(Path("kek.der"));
  EXPECT_EQ(vars.at(std::string("MokNew-") + kShimGuid).data.size() / 2, der + 2 * (28 + 16));
}

}  // namespace
}  // namespace nvramctl_test
