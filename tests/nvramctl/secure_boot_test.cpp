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


// The dry run tries the publisher's dbx update on a copy of the flash: on the provisioned image it
// predicts what the real apply then does, and on a store filled to a few hundred bytes it predicts
// EFI_OUT_OF_RESOURCES, which the real apply answers too. Neither dry run touches the image.
TEST_F(NvramctlSecureBoot, DryRunOfThePublishersDbxUpdatePredictsTheRealApply) {
  EnrolProductionKeys();
  sbtest::WriteFile(Path("update.auth"),
                    sbtest::ReadFile(sbtest::DataPath("realworld/secureboot-objects/auth/dbx_x64_latest.auth")));
  Ok({"create", "full.img"});
  std::filesystem::copy_file(Path("nv.img"), Path("full.img"), std::filesystem::copy_options::overwrite_existing);
  const Bytes image = ReadBytes(Path("nv.img"));

  Outcome apply = Ok({"secureboot", "apply", "nv.img", "dbx", "update.auth", "--dry-run"});
  EXPECT_NE(apply.out.find("accepted, fits"), std::string::npos) << apply.out;
  Outcome set = Ok({"set", "nv.img", "dbx", "security", "--attrs", "0x67", "--file", "update.auth", "--dry-run"});
  EXPECT_NE(set.out.find("accepted, fits"), std::string::npos) << set.out;
  EXPECT_EQ(ReadBytes(Path("nv.img")), image);
  Ok({"secureboot", "apply", "nv.img", "dbx", "update.auth"});
  const size_t revocations = sbtest::Entries(Value("dbx", "security")).size();
  nlohmann::json status = nlohmann::json::parse(Ok({"secureboot", "status", "nv.img", "--json", "--verbose"}).out);
  size_t listed = 0, hashes = 0;
  for (const auto& list : status["databases"][3]["lists"]) {
    listed += list["entries"].get<size_t>();
    hashes += list.value("hashes", nlohmann::json::array()).size();
  }
  EXPECT_EQ(listed, revocations);
  EXPECT_EQ(hashes, revocations) << "--verbose lists every hash of the SHA-256 lists";

  // Fill the other copy's store until a few hundred bytes are left after a reclaim.
  for (int i = 0; i < 16; ++i) {
    nlohmann::json q = nlohmann::json::parse(Ok({"query", "full.img", "--json"}).out);
    uint64_t left = q["remaining_storage"].get<uint64_t>();
    if (left < 1000) break;
    uint64_t size = std::min<uint64_t>(q["maximum_variable_size"].get<uint64_t>() - 64, left - 600);
    sbtest::WriteFile(Path("filler.bin"), Bytes(size, 0x5A));
    ASSERT_EQ(Ok({"set", "full.img", "Filler" + std::to_string(i), sbtest::kOwner, "--file", "filler.bin"}).exit_code, 0);
  }
  ASSERT_LT(nlohmann::json::parse(Ok({"query", "full.img", "--json"}).out)["remaining_storage"].get<uint64_t>(), 1000u);
  const Bytes full = ReadBytes(Path("full.img"));
  Outcome predicted = Run({"secureboot", "apply", "full.img", "dbx", "update.auth", "--dry-run"});
  EXPECT_EQ(predicted.exit_code, 1);
  EXPECT_NE(predicted.err.find("nvramctl: EFI_OUT_OF_RESOURCES: "), std::string::npos) << predicted.err;
  EXPECT_NE(predicted.err.find("does not fit"), std::string::npos) << predicted.err;
  EXPECT_EQ(ReadBytes(Path("full.img")), full);
  Outcome real = Run({"secureboot", "apply", "full.img", "dbx", "update.auth"});
  EXPECT_EQ(real.exit_code, 1);
  EXPECT_NE(real.err.find("nvramctl: EFI_OUT_OF_RESOURCES: "), std::string::npos) << real.err;
  EXPECT_EQ(ReadBytes(Path("full.img")), full);
}

}  // namespace
}  // namespace nvramctl_test
