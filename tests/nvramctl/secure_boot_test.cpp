// nvramctl applies signed secure-boot updates to an image: a key set enrolled with efitools-made
// descriptors, then a publisher's dbx update taken as it was signed, and a damaged one refused with
// the service's status named and the image left as it was.
#include "nvramctl_fixture.h"
#include "tests/secureboot/secure_boot_rig.h"

namespace nvramctl_test {
namespace {

using sbtest::Bytes;

class NvramctlSecureBoot : public NvramctlTest {
 protected:
  // KEK, db and dbx of the production key set, then PK (the Red Hat certificate): with no PK yet
  // they go in unsigned; each descriptor is made by efitools at the key set's time stamp.
  void EnrolProductionKeys() {
    Ok({"create", "nv.img"});
    const std::string when = "2025-03-10 02:53:39";
    const struct {
      const char* name;
      const char* guid;
      const char* file;
    } keys[] = {{"KEK", "global", "KEK.esl"}, {"db", "security", "db.esl"}, {"dbx", "security", "dbx.esl"}};
    for (const auto& k : keys) {
      Bytes list = sbtest::ReadFile(sbtest::DataPath(std::string("realworld/ovmf-ms-vars/") + k.file));
      sbtest::WriteFile(Path(std::string(k.name) + ".auth"), peer_.Sign(k.name, list, "pk", when));
      Ok({"set", "nv.img", k.name, k.guid, "--attrs", "0x27", "--file", std::string(k.name) + ".auth"});
    }
    std::string redHat = peer_.Pem(sbtest::DataPath("realworld/secureboot-objects/certs/pk_redhat_pk1_from_p7.der"));
    sbtest::WriteFile(Path("PK.auth"), peer_.Sign("PK", peer_.SigList(redHat), "pk", when));
    Ok({"set", "nv.img", "PK", "global", "--attrs", "NV|BS|RT|AT", "--file", "PK.auth"});
  }

  Bytes Value(const std::string& name, const std::string& guid) {
    Ok({"get", "nv.img", name, guid, "--out", name + ".value"});
    return ReadBytes(Path(name + ".value"));
  }

  sbtest::Efitools peer_;
};

TEST_F(NvramctlSecureBoot, SetAppliesAPublishersDbxUpdateAndNamesTheStatusOfARefusal) {
  EnrolProductionKeys();
  const Bytes update = sbtest::ReadFile(sbtest::DataPath("realworld/secureboot-objects/auth/dbx_x64_latest.auth"));
  ASSERT_FALSE(update.empty());
  const Bytes oldDbx = Value("dbx", "security");

  // A bit of the signed payload changed: refused, the status named, the image untouched.
  Bytes damaged = update;
  damaged[damaged.size() - 5] ^= 0x10;
  sbtest::WriteFile(Path("damaged.auth"), damaged);
  const Bytes image = ReadBytes(Path("nv.img"));
  Outcome refused = Run({"set", "nv.img", "dbx", "security", "--attrs", "0x67", "--file", "damaged.auth"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("nvramctl: EFI_SECURITY_VIOLATION: "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("dbx"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadBytes(Path("nv.img")), image);
  // Without APPEND_WRITE the signature does not hold either.
  sbtest::WriteFile(Path("update.auth"), update);
  refused = Run({"set", "nv.img", "dbx", "security", "--attrs", "0x27", "--file", "update.auth"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("EFI_SECURITY_VIOLATION"), std::string::npos) << refused.err;

  Ok({"set", "nv.img", "dbx", "security", "--attrs", "0x67", "--file", "update.auth"});
  const Bytes newDbx = Value("dbx", "security");
  std::vector<sbtest::SigEntry> old = sbtest::Entries(oldDbx), now = sbtest::Entries(newDbx);
  std::vector<sbtest::SigEntry> published = sbtest::Entries(sbtest::PayloadOf(update));
  ASSERT_EQ(published.size(), 443u);
  for (const sbtest::SigEntry& e : published) EXPECT_TRUE(sbtest::Contains(now, e));
  size_t expected = old.size();
  for (const sbtest::SigEntry& e : published) expected += sbtest::Contains(old, e) ? 0 : 1;
  EXPECT_EQ(now.size(), expected) << "each revocation once";

  // Applied again: success, and the image stays byte for byte as it was.
  const Bytes applied = ReadBytes(Path("nv.img"));
  Ok({"set", "nv.img", "dbx", "security", "--attrs", "0x67", "--file", "update.auth"});
  EXPECT_EQ(ReadBytes(Path("nv.img")), applied);
  EXPECT_EQ(Value("dbx", "security"), newDbx);
}

}  // namespace
}  // namespace nvramctl_test
