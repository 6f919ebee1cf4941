// Wycheproof RSA vectors through the routines the service uses:
//  - v1.5: VerifyIssuedBy, the certificate check, with the vector's key as the issuer's key and
//    the message as the to-be-signed part (its v1.5 decode and strict DigestInfo check are the
//    ones the SignerInfo check calls too);
//  - v1.5 raw key: the protocol's VerifyPkcs1Signature (e = 65537 keys only, its exponent is
//    fixed), whose answer must be EFI_SUCCESS or EFI_SECURITY_VIOLATION;
//  - PSS: PssVerifySignature, the SignerInfo check's routine (signature as long as the modulus,
//    public operation into a pool buffer, EMSA-PSS with modBits = 8 k).
// Every valid vector must verify and every invalid one must be refused; the few invalid vectors
// that a rule of the service still lets through are listed by id with that rule.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "crypto_test_support.h"
#include "sigverify/hash.h"
#include "sigverify/oid.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/x509_cert.h"

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::GuardedPool;
using nlohmann::json;

namespace {

json LoadVectors(const std::string& file) {
  return json::parse(
      crypto_test::ReadText(crypto_test::SharedPath("testvectors/wycheproof/" + file)));
}

// Digest code of a Wycheproof hash name; -1 for hashes the service does not have.
int CodeOfHash(const std::string& name) {
  static const std::map<std::string, int> codes = {{"SHA-1", DIGEST_SHA1},
                                                   {"SHA-256", DIGEST_SHA256},
                                                   {"SHA-384", DIGEST_SHA384},
                                                   {"SHA-512", DIGEST_SHA512}};
  auto it = codes.find(name);
  return it == codes.end() ? -1 : it->second;
}

Bytes DigestOf(int code, const Bytes& msg) {
  return crypto_test::OpenSslDigest(crypto_test::EvpOfCode(static_cast<uint32_t>(code)), msg);
}

// The pool after a verification: every block given back and wiped, and a reset leaves it zero.
void ExpectPoolClean(GuardedPool& g, int tcId) {
  EXPECT_EQ(g.NonZeroBlockBytes(), 0u) << "tcId " << tcId << ": data left in freed blocks";
  PoolReset(g.pool());
  EXPECT_TRUE(g.DataAllZero()) << "tcId " << tcId;
  EXPECT_TRUE(g.GuardsIntact()) << "tcId " << tcId;
}

// The certificate check: `keyDer` as the issuer's key, `msg` as the subject's to-be-signed part,
// signed with the PKCS#1 algorithm of the digest code.
int VerifyV15LikeCertificate(GuardedPool& g, const Bytes& keyDer, int code, const Bytes& msg,
                             const Bytes& sig, int tcId) {
  static const UINT32 kAlgorithmOfCode[] = {PKCS1_SHA1_WITH_RSA, PKCS1_SHA256_WITH_RSA,
                                            PKCS1_SHA384_WITH_RSA, PKCS1_SHA512_WITH_RSA};
  CertificateInfo issuer = {};
  issuer.PublicKey = keyDer.data();
  issuer.PublicKeySize = keyDer.size();
  CertificateInfo subject = {};
  subject.SignatureAlgorithm = {{1, 2, 840, 113549, 1, 1, kAlgorithmOfCode[code]}, 7};
  subject.Tbs = msg.data();
  subject.TbsSize = msg.size();
  subject.SignatureValue = sig.data();
  subject.SignatureSize = sig.size();
  PoolReset(g.pool());
  const int r = VerifyIssuedBy(g.pool(), &issuer, &subject);
  ExpectPoolClean(g, tcId);
  return r;
}

// The raw-key protocol call; 0 for EFI_SUCCESS, else -1.
int VerifyV15LikeProtocol(GuardedPool& g, const Bytes& modulus, const Bytes& digest,
                          const Bytes& sig, int tcId) {
  const EFI_STATUS status = crypto_test::ProtocolVerifyPkcs1(
      g, modulus, digest, sig, PKCS1_FLAG_V15, "tcId " + std::to_string(tcId));
  return status == EFI_SUCCESS ? 0 : -1;
}

// SignerInfo PSS check.
int VerifyPssLikeSignerInfo(GuardedPool& g, const Bytes& keyDer, int code, const Bytes& msg,
                            const Bytes& sig, size_t sLen, int tcId) {
  PoolReset(g.pool());
  RsaPublicKey* key = RsaKeyFromDer(g.pool(), keyDer.data(), keyDer.size());
  if (key == nullptr) return -2;
  const Bytes digest = DigestOf(code, msg);
  int r = -1;
  // A SignerInfo's salt may not be longer than its digest.
  if (sLen <= digest.size()) {
    r = PssVerifySignature(g.pool(), key, sig.data(), sig.size(), digest.data(), digest.size(),
                           sLen);
  }
  RsaFreeKey(key);
  ExpectPoolClean(g, tcId);
  return r;
}

Bytes ModulusWithoutSignByte(const std::string& hex) {
  Bytes n = FromHex(hex);
  while (n.size() > 1 && n[0] == 0) n.erase(n.begin());
  return n;
}

struct Tally {
  int valid = 0, invalid = 0;
  std::set<int> acceptedInvalid;
  void Add(const std::string& result, bool accepted, int tcId) {
    if (result == "invalid") {
      ++invalid;
      if (accepted) acceptedInvalid.insert(tcId);
    } else {
      ++valid;
    }
  }
};

std::string Ids(const std::set<int>& ids) {
  std::string s;
  for (int id : ids) s += std::to_string(id) + " ";
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PKCS#1 v1.5 verification files.

struct V15File {
  const char* File;
  size_t Tests;
  size_t E3Tests;  // of those, under e = 3 keys
  // Invalid vectors the certificate path accepts, and why.
  std::set<int> AcceptedByRule;
};

void PrintTo(const V15File& f, std::ostream* os) { *os << f.File; }

class WycheproofV15 : public ::testing::TestWithParam<V15File> {};

TEST_P(WycheproofV15, CertificatePath) {
  const V15File& param = GetParam();
  const json doc = LoadVectors(param.File);
  GuardedPool g;
  Tally tally;
  size_t e3 = 0;
  for (const auto& group : doc["testGroups"]) {
    const int code = CodeOfHash(group["sha"]);
    ASSERT_GE(code, 0);
    const Bytes keyDer = FromHex(group["publicKeyAsn"]);
    if (group["publicKey"]["publicExponent"] == "03") e3 += group["tests"].size();
    for (const auto& t : group["tests"]) {
      const int tcId = t["tcId"];
      const std::string result = t["result"];
      const int r =
          VerifyV15LikeCertificate(g, keyDer, code, FromHex(t["msg"]), FromHex(t["sig"]), tcId);
      if (result != "invalid")
        EXPECT_EQ(r, 0) << param.File << " tcId " << tcId << " (" << result << ")";
      tally.Add(result, r == 0, tcId);
    }
  }
  EXPECT_EQ(tally.valid + tally.invalid, static_cast<int>(param.Tests));
  EXPECT_EQ(e3, param.E3Tests);
  EXPECT_EQ(tally.acceptedInvalid, param.AcceptedByRule)
      << "invalid vectors accepted: " << Ids(tally.acceptedInvalid);
}

// SHA-256 is the only hash of the raw-key call with a DigestInfo of its own length. The block is
// compared whole: a check of the padding and the digest bytes alone would let 57 invalid
// vectors of this file through (modified DigestInfo bytes: ids 11, 12, 19, 20, 41-45, 78, 79, 86,
// 87, 101-105, 112, 113, 120, 121, 136-140, 143, 144, 149, 154, 156, 163, 169, 173-177, 182, 183,
// 190, 191, 204-208, 218-234 even).
TEST(WycheproofV15Protocol, Sha256RawKeyPath) {
  const json doc = LoadVectors("rsa_signature_2048_sha256_test.json");
  GuardedPool g;
  Tally tally;
  std::set<int> refusedAcceptable;
  int groups = 0;
  for (const auto& group : doc["testGroups"]) {
    if (group["publicKey"]["publicExponent"] != "010001") continue;  // the call's e is 65537
    ++groups;
    const Bytes modulus = ModulusWithoutSignByte(group["publicKey"]["modulus"]);
    for (const auto& t : group["tests"]) {
      const int tcId = t["tcId"];
      const std::string result = t["result"];
      const Bytes digest = DigestOf(DIGEST_SHA256, FromHex(t["msg"]));
      const int r = VerifyV15LikeProtocol(g, modulus, digest, FromHex(t["sig"]), tcId);
      if (result == "valid") EXPECT_EQ(r, 0) << "tcId " << tcId;
      if (result == "acceptable" && r != 0) refusedAcceptable.insert(tcId);
      tally.Add(result, r == 0, tcId);
    }
  }
  EXPECT_EQ(groups, 1);
  EXPECT_EQ(tally.acceptedInvalid, (std::set<int>{}))
      << "invalid vectors accepted: " << Ids(tally.acceptedInvalid);
  // The whole block is compared with the RFC 8017 encoding, whose DigestInfo carries the NULL
  // parameters: the 'MissingNull' form (acceptable) is refused here.
  EXPECT_EQ(refusedAcceptable, (std::set<int>{8}));
}

// Signature-generation vectors as positive verification cases: both paths for SHA-1 and
// SHA-256, the certificate path for every hash the service has (e = 3 keys included).
TEST(WycheproofV15Protocol, SignatureGenerationVectorsVerify) {
  const json doc = LoadVectors("rsa_pkcs1_2048_sig_gen_test.json");
  GuardedPool g;
  int checked = 0, skipped = 0;
  for (const auto& group : doc["testGroups"]) {
    const int code = CodeOfHash(group["sha"]);
    const Bytes keyDer = FromHex(group["keyAsn"]);
    const bool e65537 = group["privateKey"]["publicExponent"] == "010001";
    const Bytes modulus = ModulusWithoutSignByte(group["privateKey"]["modulus"]);
    for (const auto& t : group["tests"]) {
      const int tcId = t["tcId"];
      ASSERT_NE(t["result"], "invalid");
      const Bytes msg = FromHex(t["msg"]), sig = FromHex(t["sig"]);
      if (code < 0) {  // SHA-224: not a hash of this service
        ++skipped;
        continue;
      }
      EXPECT_EQ(VerifyV15LikeCertificate(g, keyDer, code, msg, sig, tcId), 0) << "tcId " << tcId;
      if (e65537 && (code == DIGEST_SHA1 || code == DIGEST_SHA256)) {
        EXPECT_EQ(VerifyV15LikeProtocol(g, modulus, DigestOf(code, msg), sig, tcId), 0)
            << "tcId " << tcId;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 35);
  EXPECT_EQ(skipped, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WycheproofV15,
    ::testing::Values(V15File{"rsa_signature_2048_sha256_test.json", 259, 2, {}},
                      V15File{"rsa_signature_2048_sha384_test.json", 258, 0, {}},
                      V15File{"rsa_signature_2048_sha512_test.json", 259, 1, {}}),
    [](const auto& info) {
      std::string name = info.param.File;
      return name.substr(14, name.find("_test") - 14);
    });

// ---------------------------------------------------------------------------------------------
// RSASSA-PSS files.

// Every PSS file has one 'prepending 0's to signature' vector (258 bytes: two zero bytes, then
// a valid signature): refused, since a signature must be exactly as long as the modulus.
struct PssFile {
  const char* File;
  size_t Tests;
  std::set<int> AcceptedByRule;
};
void PrintTo(const PssFile& f, std::ostream* os) { *os << f.File; }

class WycheproofPss : public ::testing::TestWithParam<PssFile> {};

TEST_P(WycheproofPss, SignerInfoPath) {
  const PssFile& param = GetParam();
  const json doc = LoadVectors(param.File);
  GuardedPool g;
  Tally tally;
  int unsupportedGroups = 0, total = 0;
  for (const auto& group : doc["testGroups"]) {
    const int code = CodeOfHash(group["sha"]);
    const Bytes keyDer = FromHex(group["publicKeyAsn"]);
    const size_t sLen = group["sLen"];
    // The service's PSS uses the message hash for MGF1 too and takes salts up to the digest
    // size; other combinations cannot be expressed, and their signatures must simply fail.
    const bool supported = code >= 0 && group["mgfSha"] == group["sha"] && group["mgf"] == "MGF1" &&
                           sLen <= DigestSizeOfCode(static_cast<uint32_t>(code));
    if (!supported) ++unsupportedGroups;
    for (const auto& t : group["tests"]) {
      ++total;
      const int tcId = t["tcId"];
      const std::string result = t["result"];
      if (!supported) {
        // Hash with the group's message hash where we have it, else SHA-256 of the same size.
        const int digestCode = code >= 0 ? code : DIGEST_SHA256;
        EXPECT_NE(VerifyPssLikeSignerInfo(g, keyDer, digestCode, FromHex(t["msg"]),
                                          FromHex(t["sig"]), sLen, tcId),
                  0)
            << "tcId " << tcId;
        continue;
      }
      const int r = VerifyPssLikeSignerInfo(g, keyDer, code, FromHex(t["msg"]), FromHex(t["sig"]),
                                            sLen, tcId);
      ASSERT_NE(r, -2) << "key of tcId " << tcId;
      if (result != "invalid") EXPECT_EQ(r, PSS_VALID) << param.File << " tcId " << tcId;
      tally.Add(result, r == PSS_VALID, tcId);
    }
  }
  EXPECT_EQ(total, static_cast<int>(param.Tests));
  EXPECT_EQ(tally.acceptedInvalid, param.AcceptedByRule)
      << "invalid vectors accepted: " << Ids(tally.acceptedInvalid);
  RecordProperty("unsupported_groups", unsupportedGroups);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WycheproofPss,
    ::testing::Values(PssFile{"rsa_pss_2048_sha1_mgf1_20_test.json", 88, {}},
                      PssFile{"rsa_pss_2048_sha256_mgf1_0_test.json", 103, {}},
                      PssFile{"rsa_pss_2048_sha256_mgf1_0_params_test.json", 103, {}},
                      PssFile{"rsa_pss_2048_sha256_mgf1_32_test.json", 108, {}},
                      PssFile{"rsa_pss_2048_sha256_mgf1_32_params_test.json", 108, {}},
                      PssFile{"rsa_pss_2048_sha384_mgf1_48_test.json", 141, {}},
                      PssFile{"rsa_pss_misc_test.json", 150, {}},
                      PssFile{"rsa_pss_misc_params_test.json", 150, {}}),
    [](const auto& info) {
      std::string name = info.param.File;
      return name.substr(8, name.find("_test") - 8);
    });
