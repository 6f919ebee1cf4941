// X.509 certificates: OpenSSL-made fixtures, crafted edge cases, issued-by and trust checks.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sigverify/x509_cert.h"
#include "tests/sigverify/asn1_test_support.h"

using namespace asn1test;

namespace {

// Checks the certificate code by comparing its results with fixed tables and with OpenSSL's
// answers on the same bytes. DER comes from cached fixtures, from crafted pieces joined into one
// certificate, or from publisher files. It is parsed into records allocated from a TestPool, and
// these go on to the issued-by, trust, capability and modulus calls. The records point into the
// DER, so the byte vector and the pool must both outlive every use of a record. Crafted signatures
// are made with a fixture's private key, so a refusal can be put down to the one thing a row
// changes.
const std::vector<std::string> kFixtures = {
    "root-ca",     "inter-ca",     "leaf",         "leaf-sha1",  "leaf-sha512", "leaf-md5",
    "leaf-pss",    "leaf-expired", "leaf-gentime", "leaf-folded", "inter-twin", "impostor-ca",
    "v1-ca",       "v1-leaf",      "bmp-names",    "ca-digsig",  "v3-no-bc"};

// Each fixture once, for the whole program.
const Bytes& Der(const std::string& name) {
  // References to map elements stay valid when later entries are added, so the returned reference,
  // and any record parsed from it, can be used while other fixtures are loaded.
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, Fixture(name)).first;
  return it->second;
}

// Does not copy the DER. Callers keep the vector in a named variable, and unchanged, for as long
// as they use the record. The result is null when parsing fails, so tests that go on to read it
// assert first.
CertificateInfo* Parse(WorkPool* pool, const Bytes& der) {
  return ParseCertificate(pool, der.data(), der.size());
}
CertificateInfo* Parse(WorkPool* pool, Bytes&& der) = delete;  // the record points into the bytes

// The name comes back as text in its printed order, so a single string comparison covers attribute
// order, labels and values together.
std::string Printed(const DistinguishedName& name) {
  char buffer[512];
  PrintName(&name, buffer, sizeof(buffer));
  return buffer;
}

// --- OpenSSL side --------------------------------------------------------------------------

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local copy. A failed
// decode gives an empty pointer, which callers must test before use.
X509Ptr OpenSslCert(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Gives an empty pointer both when the file cannot be opened and when the PEM cannot be read. The
// caller has to check it before signing.
PkeyPtr FixtureKey(const std::string& name) {
  std::string path = FixturePath("keys/" + name + ".key");
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  return PkeyPtr(key);
}

// BN_num_bytes counts without leading zeros, so the result is the shortest big-endian form and
// zero becomes an empty vector. The parser stores serials the same way, which is why the two can
// be compared directly.
Bytes BnBytes(const BIGNUM* bn) {
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  return out;
}

// timegm reads the broken-down time as UTC, so the result does not depend on the machine's time
// zone. The unsigned 32-bit result matches the width of the record's fields and reaches into the
// year 2106, enough for the fixture that ends in 2060.
uint32_t Seconds(const ASN1_TIME* t) {
  struct tm tm = {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<uint32_t>(timegm(&tm));
}

// PKCS#1 v1.5 type-1 signature over exactly `payload` (no DigestInfo added by OpenSSL).
Bytes RawPkcs1Sign(EVP_PKEY* key, const Bytes& payload) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  // With PKCS#1 padding and no digest set on the context, OpenSSL pads and signs the payload as it
  // stands. Setting a digest would make it build the DigestInfo itself, and malformed ones could
  // then not be signed.
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  size_t size = 0;
  // The first call, with no output buffer, only reports how much room is needed. The second one
  // signs and sets the size really written, to which the vector is then cut.
  EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &size, payload.data(), payload.size()), 1);
  Bytes sig(size);
  EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &size, payload.data(), payload.size()), 1);
  sig.resize(size);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

// --- DER pieces of crafted certificates ----------------------------------------------------

const Bytes kSha256Rsa = Seq({Oid({1, 2, 840, 113549, 1, 1, 11}), Null()});
const Bytes kSha384Rsa = Seq({Oid({1, 2, 840, 113549, 1, 1, 12}), Null()});
// Serves as the algorithm of the public key and, in one test, as a signature algorithm that names
// no hash and must therefore be refused.
const Bytes kRsaEncryption = Seq({Oid({1, 2, 840, 113549, 1, 1, 1}), Null()});
const Bytes kSha1Oid = Oid({1, 3, 14, 3, 2, 26});
const Bytes kSha256Oid = Oid({2, 16, 840, 1, 101, 3, 4, 2, 1});
// Both times are UTCTime (tag 0x17) with two-digit years: 24 is 2024 and 34 is 2034.
const Bytes kValidity = Seq({Tlv(0x17, Str("240101000000Z")), Tlv(0x17, Str("340101000000Z"))});

Bytes Name(const std::string& cn) { return Seq({CommonName(cn)}); }

// SubjectPublicKeyInfo of a fixture key.
Bytes Spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The defaults form a version 3 certificate without extensions that parses, so a test changes just
// the field it is about. A field set to empty bytes disappears from the encoding, which is how the
// cases without a version field are made.
struct TbsParts {
  // The encoded version counts from zero: the INTEGER 2 inside the [0] wrapper means v3, 1 means
  // v2 and 0 means v1.
  Bytes Version = Tlv(0xA0, Int({2}));
  Bytes Serial = Int({0x01, 0x23});
  Bytes Signature = kSha256Rsa;
  Bytes Issuer = Name("Crafted Issuer");
  Bytes Validity = kValidity;
  Bytes Subject = Name("Crafted Subject");
  // The modulus is the two bytes C1 01 behind a sign byte. That is enough for parsing, which does
  // not judge key size; GetRsaModulus is where small keys are refused.
  Bytes PublicKey = Seq({kRsaEncryption, Bits(Seq({Int({0x00, 0xC1, 0x01}), Int({1, 0, 1})}))});
  Bytes Tail;  // optional fields
};

// The order of the list is the order X.509 prescribes for the to-be-signed part. The tail comes
// last because unique IDs and extensions follow the public key.
Bytes Tbs(const TbsParts& p) {
  return Seq({p.Version, p.Serial, p.Signature, p.Issuer, p.Validity, p.Subject, p.PublicKey, p.Tail});
}

// The default signature is filler that parses but does not verify, so tests of the signature check
// pass a real one. The outer algorithm stays sha256WithRSAEncryption unless given, even if the one
// inside `tbs` was changed.
Bytes Certificate(const Bytes& tbs, const Bytes& signature = Bytes(16, 0x5A),
                  const Bytes& algorithm = kSha256Rsa) {
  return Seq({tbs, algorithm, Bits(signature)});
}

// Tag 0xA3 is the explicit [3] wrapper, and the list inside it is a SEQUENCE of its own. An empty
// list still yields both layers, which is how the cases with an empty extensions field are built.
Bytes Extensions(std::initializer_list<Bytes> list) { return Tlv(0xA3, Seq(list)); }
// The critical flag is a BOOLEAN whose default is FALSE, and DER leaves defaults out, so it is
// written only when true, as 01 01 FF. `value` is the DER of the extension itself and gets wrapped
// in the OCTET STRING here.
Bytes Extension(const Bytes& oid, const Bytes& value, bool critical = false) {
  if (critical) return Seq({oid, Bytes{0x01, 0x01, 0xFF}, Octets(value)});
  return Seq({oid, Octets(value)});
}
const Bytes kKeyUsageOid = Oid({2, 5, 29, 15});
const Bytes kBasicConstraintsOid = Oid({2, 5, 29, 19});

Bytes DigestInfo(const Bytes& algorithm, const Bytes& digest) {
  return Seq({algorithm, Octets(digest)});
}

Bytes Sha256(const Bytes& data) {
  Bytes d(32);
  SHA256(data.data(), data.size(), d.data());
  return d;
}
Bytes Sha1(const Bytes& data) {
  Bytes d(20);
  SHA1(data.data(), data.size(), d.data());
  return d;
}

// Serial, version, validity, to-be-signed part, signature and modulus agree with OpenSSL.
void ExpectMatchesOpenSsl(const Bytes& der, const CertificateInfo* cert) {
  // A failed ASSERT in this helper returns from the helper only; the calling test goes on with its
  // own checks.
  X509Ptr x = OpenSslCert(der);
  ASSERT_TRUE(x);
  // Compares addresses, not contents: the record must refer to the caller's buffer rather than to
  // a copy.
  EXPECT_EQ(cert->Der, der.data());
  EXPECT_EQ(cert->DerSize, der.size());
  EXPECT_EQ(static_cast<long>(cert->Version), X509_get_version(x.get()));
  // Going through a BIGNUM drops the sign byte and other leading zeros, as the parser does. A
  // serial encoded as 00 80 is the single byte 80 on both sides.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  Bytes serialBytes = BnBytes(serial);
  BN_free(serial);
  EXPECT_EQ(Bytes(cert->SerialNumber, cert->SerialNumber + cert->SerialLength), serialBytes);
  EXPECT_EQ(cert->NotBefore, Seconds(X509_get0_notBefore(x.get())));
  EXPECT_EQ(cert->NotAfter, Seconds(X509_get0_notAfter(x.get())));

  unsigned char* tbs = nullptr;
  // OpenSSL encodes the to-be-signed part again from its decoded fields. Equality therefore shows
  // that the parser's range starts at the SEQUENCE header and ends at the last field, and that the
  // range holds the same encoding OpenSSL would write.
  int tbsSize = i2d_re_X509_tbs(x.get(), &tbs);
  EXPECT_EQ(Bytes(cert->Tbs, cert->Tbs + cert->TbsSize), Bytes(tbs, tbs + tbsSize));
  OPENSSL_free(tbs);
  const ASN1_BIT_STRING* signature = nullptr;
  // The signature is borrowed from the X509 object and must not be freed. Its data leaves out the
  // unused-bits byte of the BIT STRING, and the record's SignatureValue must do so too.
  X509_get0_signature(&signature, nullptr, x.get());
  EXPECT_EQ(Bytes(cert->SignatureValue, cert->SignatureValue + cert->SignatureSize),
            Bytes(signature->data, signature->data + signature->length));

  const UINT8* modulus = nullptr;
  UINTN modulusSize = 0;
  ASSERT_EQ(GetRsaModulus(cert, &modulus, &modulusSize), 0);
  BIGNUM* n = nullptr;
  // Starting from a null pointer makes OpenSSL allocate the number, so it has to be freed here.
  // BnBytes gives it without a sign byte, the form GetRsaModulus must return.
  ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(x.get()), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  EXPECT_EQ(Bytes(modulus, modulus + modulusSize), BnBytes(n));
  BN_free(n);

}

// --- Parsing the fixtures ------------------------------------------------------------------

struct FixtureExpectation {
  std::string Name;
  // As encoded, counted from zero: 2 for the v3 fixtures and 0 for the v1 ones.
  UINT32 Version;
  UINT32 SignatureX;  // seventh arc of the PKCS#1 signature algorithm
  size_t ModulusBytes;
  // Tells which extension values were present. A path length of 0 and a missing one both leave 0
  // in the record, and only the CERT_EXT_PATH_LENGTH bit tells them apart.
  UINT32 ExtensionFlags;
  // Holds the content byte of the cA BOOLEAN, so true is 0xFF and not 1.
  UINT32 IsCa;
  // Bit i of the X.509 bit string becomes the mask 1 << i: digitalSignature is 0x01, keyCertSign
  // 0x20 and cRLSign 0x40. The 0x61 of the intermediate CA is all three together.
  UINT32 KeyUsage;
  std::string Subject;
  std::string Issuer;
};

const std::string kRootName = "C=US, O=Fixture Root Org, CN=Fixture Root CA";
const std::string kInterName = "C=US, O=Fixture Intermediate Org, CN=Fixture Intermediate CA";
const std::string kLeafName =
    "C=DE, ST=Bayern, L=Muenchen, O=Fixture Leaf Org, OU=Signing/emailAddress=signer@example.com";
// Differs from kInterName only in letter case and spacing. The printed form keeps both as they
// stand in the certificate; folding belongs to name comparison, which the trust test covers.
const std::string kTwinName = "C=us, O=  fixture   INTERMEDIATE org , CN=FIXTURE   intermediate CA";
constexpr UINT32 BC = CERT_EXT_BASIC_CONSTRAINTS;
constexpr UINT32 KU = CERT_EXT_KEY_USAGE;
constexpr UINT32 PL = CERT_EXT_PATH_LENGTH;

TEST(CertificateParse, OpenSslFixtures) {
  // Read the intermediate's row as an example: version 2 is v3, arc 12 is sha384WithRSAEncryption,
  // 384 modulus bytes are 3072 bits, and the PL flag says that a path length was given.
  const std::vector<FixtureExpectation> rows = {
      {"root-ca", 2, 13, 512, BC | KU, 0xFF, 0x60, kRootName, kRootName},
      {"inter-ca", 2, 12, 384, BC | KU | PL, 0xFF, 0x61, kInterName, kRootName},
      {"leaf", 2, 11, 256, BC | KU, 0, 0x01, kLeafName, kInterName},
      {"leaf-sha1", 2, 5, 256, BC | KU, 0, 0x01, kLeafName, kInterName},
      {"leaf-sha512", 2, 13, 256, BC | KU, 0, 0x01, kLeafName, kInterName},
      {"leaf-md5", 2, 4, 256, BC | KU, 0, 0x01, kLeafName, kInterName},
      {"leaf-pss", 2, 10, 256, BC | KU, 0, 0x01, kLeafName, kInterName},
      {"leaf-expired", 2, 11, 256, BC | KU, 0, 0x01, "CN=Fixture leaf-expired", kInterName},
      {"leaf-gentime", 2, 11, 256, BC | KU, 0, 0x01, "CN=Fixture leaf-gentime", kInterName},
      {"leaf-folded", 2, 11, 256, BC | KU, 0, 0x01, "CN=Fixture Folded Leaf", kTwinName},
      {"inter-twin", 2, 12, 384, BC | KU | PL, 0xFF, 0x61, kTwinName, kRootName},
      {"impostor-ca", 2, 11, 256, BC | KU | PL, 0xFF, 0x61, kInterName, kRootName},
      {"v1-ca", 0, 11, 256, 0, 0, 0, "O=Fixture V1 Org, CN=Fixture V1 CA",
       "O=Fixture V1 Org, CN=Fixture V1 CA"},
      {"v1-leaf", 0, 11, 256, 0, 0, 0, "CN=Fixture V1 Leaf", "O=Fixture V1 Org, CN=Fixture V1 CA"},
      {"bmp-names", 0, 11, 256, 0, 0, 0, "CN=Bmp Name, O=Bmp Org", "CN=Bmp Name, O=Bmp Org"},
      {"ca-digsig", 2, 11, 256, BC | KU, 0xFF, 0x01, "CN=Fixture DigitalSignature CA",
       "CN=Fixture DigitalSignature CA"},
      {"v3-no-bc", 2, 11, 256, KU, 0, 0x20, "CN=Fixture No BasicConstraints",
       "CN=Fixture No BasicConstraints"},
  };
  // A fixture added to kFixtures without a row here makes the counts differ and stops the test, so
  // it cannot go unchecked.
  ASSERT_EQ(rows.size(), kFixtures.size());
  for (const FixtureExpectation& row : rows) {
    SCOPED_TRACE(row.Name);
    TestPool pool;
    const Bytes& der = Der(row.Name);
    CertificateInfo* cert = Parse(pool, der);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->Version, row.Version);
    UINT32 x7 = 0;
    EXPECT_TRUE(OidIsPkcs1Algorithm(&cert->SignatureAlgorithm, &x7));
    EXPECT_EQ(x7, row.SignatureX);
    EXPECT_EQ(cert->OuterSignatureAlgorithm.Count, cert->SignatureAlgorithm.Count);
    EXPECT_TRUE(OidIsPkcs1Algorithm(&cert->PublicKeyAlgorithm, &x7));
    EXPECT_EQ(x7, PKCS1_RSA_ENCRYPTION);
    EXPECT_EQ(cert->ExtensionFlags, row.ExtensionFlags);
    EXPECT_EQ(cert->IsCa, row.IsCa);
    EXPECT_EQ(cert->KeyUsage, row.KeyUsage);
    // Holds for every row for two reasons: the three certificates with the PL flag have a path
    // length of 0, and the others have none.
    EXPECT_EQ(cert->PathLength, 0u);
    EXPECT_EQ(Printed(cert->Subject), row.Subject);
    EXPECT_EQ(Printed(cert->Issuer), row.Issuer);

    ExpectMatchesOpenSsl(der, cert);
    const UINT8* modulus = nullptr;
    UINTN modulusSize = 0;
    ASSERT_EQ(GetRsaModulus(cert, &modulus, &modulusSize), 0);
    EXPECT_EQ(modulusSize, row.ModulusBytes);
  }
}

TEST(CertificateParse, ValidityTimes) {
  TestPool pool;
  CertificateInfo* expired = Parse(pool, Der("leaf-expired"));
  ASSERT_NE(expired, nullptr);
  // UTCTime has only two year digits, and X.509 reads 50 to 99 as 19xx, so 99 must come out as
  // 1999 and not 2099.
  EXPECT_EQ(expired->NotBefore, 915148800u);  // 1999-01-01, UTCTime
  EXPECT_EQ(expired->NotAfter, 946684800u);   // 2000-01-01
  CertificateInfo* gentime = Parse(pool, Der("leaf-gentime"));
  ASSERT_NE(gentime, nullptr);
  // UTCTime ends at 2049, so this date needs the four-digit form. Its value is above 2147483647
  // and would turn negative in a signed 32-bit field.
  EXPECT_EQ(gentime->NotAfter, 2840140800u);  // 2060-01-01, GeneralizedTime
}

// Every truncation of every fixture fails in an exactly sized heap buffer; one trailing byte is
// not part of the certificate and is left alone.
TEST(CertificateParse, PrefixesFailAndATrailingByteIsIgnored) {
  TestPool pool;
  for (const std::string& name : kFixtures) {
    SCOPED_TRACE(name);
    const Bytes& der = Der(name);
    for (size_t n = 0; n < der.size(); ++n) {
      // The buffer is as long as the prefix, so a memory checker can catch a read of even one byte
      // past it. The empty prefix gets one byte of storage but is still passed with length 0.
      std::unique_ptr<uint8_t[]> heap(new uint8_t[n ? n : 1]);
      std::copy(der.begin(), der.begin() + n, heap.get());
      // Without the reset, a parse could fail because the pool is full and would then pass for a
      // refused prefix.
      PoolReset(pool);
      ASSERT_EQ(ParseCertificate(pool, heap.get(), n), nullptr) << "prefix of " << n << " bytes";
    }
    std::unique_ptr<uint8_t[]> longer(new uint8_t[der.size() + 1]);
    std::copy(der.begin(), der.end(), longer.get());
    longer[der.size()] = 0x00;
    PoolReset(pool);
    // The outer SEQUENCE's own length decides where the certificate ends. The call gets one byte
    // more than that, and DerSize must still report the length without it.
    CertificateInfo* cert = ParseCertificate(pool, longer.get(), der.size() + 1);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->DerSize, der.size());
  }
}

TEST(CertificateParse, FailedParsesGiveTheirMemoryBack) {
  TestPool pool;
  const Bytes& der = Der("leaf");
  Bytes cut(der.begin(), der.end() - 1);  // fails at the very end, after both names
  // The pool is deliberately not reset between rounds. If a failed parse kept its blocks, they
  // would add up over 500 rounds and the good certificate below would find no room.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(Parse(pool, cut), nullptr) << i;
  EXPECT_NE(Parse(pool, der), nullptr);
}

TEST(CertificateParse, ExhaustedPoolGivesNull) {
  TestPool pool;
  // Large blocks go first, then the smallest unit fills the gaps that are left. After both loops
  // not even one unit can be allocated, so the parser's first request must fail.
  while (PoolAllocate(pool, POOL_MAX_ALLOCATION) != nullptr) {
  }
  while (PoolAllocate(pool, POOL_UNIT_SIZE) != nullptr) {
  }
  EXPECT_EQ(Parse(pool, Der("leaf")), nullptr);
  EXPECT_EQ(ParseCertificate(nullptr, Der("leaf").data(), Der("leaf").size()), nullptr);
}

// --- Crafted structures --------------------------------------------------------------------

struct CraftCase {
  const char* What;
  TbsParts Parts;
  bool Ok;
};

// Takes a plain function pointer, which the lambdas in the table convert to because they capture
// nothing. Each call starts from fresh defaults, so no edit carries over into another case.
TbsParts With(void (*edit)(TbsParts&)) {
  TbsParts p;
  edit(p);
  return p;
}

TEST(CertificateParse, CraftedEdgeCases) {
  // The first row shows that the unedited certificate parses, so a refusal further down comes from
  // the edit. Optional fields are bound to the version: unique IDs are taken in v2 and v3,
  // extensions in v3 only, in the order [1], [2], [3], with nothing after them. The serial limit
  // counts content bytes: 20 pass, while 21 fail even if the first is a zero and the value would
  // fit in 20.
  const std::vector<CraftCase> cases = {
      {"baseline v3 without extensions", TbsParts{}, true},
      {"v1 without version field and trailing data fails",
       With([](TbsParts& p) { p.Version = {}; p.Tail = Cat({Int({7}), Bytes{0x04, 0x00}}); }), false},
      {"v1 with explicit version 0 and an extensions field fails",
       With([](TbsParts& p) { p.Version = Tlv(0xA0, Int({0})); p.Tail = Tlv(0xA3, Seq({})); }), false},
      {"v1 without version field and nothing after the key",
       With([](TbsParts& p) { p.Version = {}; }), true},
      {"v2 with extensions fails",
       With([](TbsParts& p) { p.Version = Tlv(0xA0, Int({1})); p.Tail = Extensions({}); }), false},
      {"v2 with issuerUniqueID then the end",
       With([](TbsParts& p) { p.Version = Tlv(0xA0, Int({1})); p.Tail = Tlv(0x81, {0, 1}); }), true},
      {"v3 with both unique IDs and extensions",
       With([](TbsParts& p) { p.Tail = Cat({Tlv(0x81, {0, 1}), Tlv(0x82, {0, 2}), Extensions({})}); }),
       true},
      {"v3 with subjectUniqueID only, then extensions",
       With([](TbsParts& p) { p.Tail = Cat({Tlv(0x82, {0, 2}), Extensions({})}); }), true},
      {"v3: universal element after the public key fails",
       With([](TbsParts& p) { p.Tail = Int({1}); }), false},
      {"v3: a later context tag [4] fails",
       With([](TbsParts& p) { p.Tail = Cat({Tlv(0xA4, {0xFF}), Int({1})}); }), false},
      {"v2 with an issuerUniqueID that is no BIT STRING fails",
       With([](TbsParts& p) { p.Version = Tlv(0xA0, Int({1})); p.Tail = Tlv(0x81, {0x30, 0x01}); }), false},
      {"v3 with a constructed issuerUniqueID fails",
       With([](TbsParts& p) { p.Tail = Tlv(0xA1, Bits({1})); }), false},
      {"v3 with an empty subjectUniqueID fails",
       With([](TbsParts& p) { p.Tail = Tlv(0x82, {}); }), false},
      {"v3 with the unique IDs in the wrong order fails",
       With([](TbsParts& p) { p.Tail = Cat({Tlv(0x82, {0, 2}), Tlv(0x81, {0, 1})}); }), false},
      {"v3 with two extensions fields fails",
       With([](TbsParts& p) { p.Tail = Cat({Extensions({}), Extensions({})}); }), false},
      {"v3: something after the extensions fails",
       With([](TbsParts& p) { p.Tail = Cat({Extensions({}), Int({1})}); }), false},
      {"version 3 fails", With([](TbsParts& p) { p.Version = Tlv(0xA0, Int({3})); }), false},
      {"version of two bytes fails", With([](TbsParts& p) { p.Version = Tlv(0xA0, Int({0, 2})); }), false},
      {"version wrapper holding no INTEGER fails",
       With([](TbsParts& p) { p.Version = Tlv(0xA0, Octets({2})); }), false},
      {"version wrapper with more inside fails",
       With([](TbsParts& p) { p.Version = Tlv(0xA0, Cat({Int({2}), Int({2})})); }), false},
      {"serial of 20 bytes", With([](TbsParts& p) { p.Serial = Int(Bytes(20, 0x11)); }), true},
      {"serial of 21 bytes with a leading zero fails",
       With([](TbsParts& p) { Bytes s(21, 0x11); s[0] = 0; p.Serial = Int(s); }), false},
      {"empty serial fails", With([](TbsParts& p) { p.Serial = Int({}); }), false},
      {"serial that is no INTEGER fails", With([](TbsParts& p) { p.Serial = Octets({1}); }), false},
      {"signature algorithm that is no SEQUENCE fails",
       With([](TbsParts& p) { p.Signature = Oid({1, 2, 840, 113549, 1, 1, 11}); }), false},
      {"issuer that is no Name fails", With([](TbsParts& p) { p.Issuer = Set({}); }), false},
      {"validity with a bad time fails",
       With([](TbsParts& p) { p.Validity = Seq({Tlv(0x17, Str("241301000000Z")), Tlv(0x17, Str("340101000000Z"))}); }),
       false},
      {"validity with one time fails",
       With([](TbsParts& p) { p.Validity = Seq({Tlv(0x17, Str("240101000000Z"))}); }), false},
      {"validity with three times fails",
       With([](TbsParts& p) {
         // Every one of the three times is valid by itself, so the refusal is about their number.
         Bytes t = Tlv(0x17, Str("240101000000Z"));
         p.Validity = Seq({t, t, t});
       }),
       false},
      {"validity with an OCTET STRING time fails",
       With([](TbsParts& p) { p.Validity = Seq({Octets(Str("240101000000Z")), Tlv(0x17, Str("340101000000Z"))}); }),
       false},
      {"validity mixing UTCTime and GeneralizedTime",
       With([](TbsParts& p) { p.Validity = Seq({Tlv(0x17, Str("240101000000Z")), Tlv(0x18, Str("20600101000000Z"))}); }),
       true},
      {"public key BIT STRING empty fails",
       With([](TbsParts& p) { p.PublicKey = Seq({kRsaEncryption, Tlv(0x03, {})}); }), false},
      {"public key without algorithm fails",
       With([](TbsParts& p) { p.PublicKey = Seq({Bits({1, 2, 3})}); }), false},
      {"public key info with more inside fails",
       With([](TbsParts& p) { p.PublicKey = Seq({kRsaEncryption, Bits({1}), Null()}); }), false},
      {"extension without extnValue fails",
       With([](TbsParts& p) { p.Tail = Extensions({Seq({kKeyUsageOid})}); }), false},
      {"extension list that is a SET fails",
       With([](TbsParts& p) { p.Tail = Tlv(0xA3, Set({})); }), false},
      {"extension that is no SEQUENCE fails",
       With([](TbsParts& p) { p.Tail = Extensions({Set({kKeyUsageOid, Octets({})})}); }), false},
      {"extension with a trailing element fails",
       With([](TbsParts& p) { p.Tail = Extensions({Seq({kKeyUsageOid, Octets(Bits({4})), Null()})}); }),
       false},
      {"unknown critical extension is skipped",
       With([](TbsParts& p) { p.Tail = Extensions({Extension(Oid({2, 5, 29, 99}), {0xFF, 0xFF}, true)}); }),
       true},
      {"keyUsage without BIT STRING fails",
       With([](TbsParts& p) { p.Tail = Extensions({Extension(kKeyUsageOid, Octets({4}))}); }), false},
      {"keyUsage of empty BIT STRING fails",
       With([](TbsParts& p) { p.Tail = Extensions({Extension(kKeyUsageOid, Tlv(0x03, {}))}); }), false},
      {"basicConstraints that is no SEQUENCE fails",
       With([](TbsParts& p) { p.Tail = Extensions({Extension(kBasicConstraintsOid, Bytes{0x01, 0x01, 0xFF})}); }),
       false},
      {"basicConstraints with a non-INTEGER second element fails",
       With([](TbsParts& p) {
         // The first element is a correct cA TRUE, so the parser gets as far as the second one,
         // where only the path length INTEGER may stand.
         p.Tail = Extensions({Extension(kBasicConstraintsOid, Seq({Bytes{0x01, 0x01, 0xFF}, Octets({1})}))});
       }),
       false},
      {"basicConstraints with a bad BOOLEAN fails",
       With([](TbsParts& p) { p.Tail = Extensions({Extension(kBasicConstraintsOid, Seq({Bytes{0x01, 0x01, 0x01}}))}); }),
       false},
  };
  for (const CraftCase& c : cases) {
    SCOPED_TRACE(c.What);
    TestPool pool;
    // Stays in a named variable because the record points into it. The filler signature is enough,
    // since parsing does not verify.
    Bytes der = Certificate(Tbs(c.Parts));
    CertificateInfo* cert = Parse(pool, der);
    EXPECT_EQ(cert != nullptr, c.Ok);
  }
}

// Only a key labelled rsaEncryption (parameters NULL or absent) with no unused bits is an RSA key:
// any other key still lets the certificate parse but gives no key to verify with.
TEST(CertificateParse, OnlyAnRsaEncryptionKeyIsAnRsaKey) {
  // The same RSAPublicKey bytes are used in every row, so only the algorithm label, its parameters
  // or the unused-bits count can change the outcome.
  const Bytes key = Seq({Int({0x00, 0xC1, 0x01}), Int({1, 0, 1})});
  const Bytes rsaOid = Oid({1, 2, 840, 113549, 1, 1, 1});
  struct Row {
    const char* What;
    Bytes PublicKey;
    bool RsaKey;
  };
  const std::vector<Row> rows = {
      {"rsaEncryption with NULL parameters", Seq({kRsaEncryption, Bits(key)}), true},
      {"rsaEncryption without parameters", Seq({Seq({rsaOid}), Bits(key)}), true},
      {"another PKCS#1 arc (sha256WithRSAEncryption)", Seq({kSha256Rsa, Bits(key)}), false},
      {"an unknown algorithm", Seq({Seq({Oid({1, 2, 840, 2096013, 1, 1, 1}), Null()}), Bits(key)}), false},
      {"rsaEncryption with parameters other than NULL", Seq({Seq({rsaOid, Int({0})}), Bits(key)}), false},
      {"rsaEncryption with NULL and more", Seq({Seq({rsaOid, Null(), Null()}), Bits(key)}), false},
      {"rsaEncryption with unused bits in the key",
       Seq({kRsaEncryption, Tlv(0x03, Cat({Bytes{0x02}, key}))}), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    TestPool pool;
    TbsParts parts;
    parts.PublicKey = r.PublicKey;
    Bytes der = Certificate(Tbs(parts));
    CertificateInfo* cert = Parse(pool, der);
    ASSERT_NE(cert, nullptr);
    // A null PublicKey is how the parser reports a key it will not use. The certificate is still
    // returned, so callers must not take a successful parse to mean that there is an RSA key.
    EXPECT_EQ(cert->PublicKey != nullptr, r.RsaKey);
  }
}

TEST(CertificateParse, OuterStructure) {
  TestPool pool;
  Bytes tbs = Tbs(TbsParts{});
  struct Row {
    const char* What;
    Bytes Der;
    bool Ok;
  };
  // The to-be-signed part is the valid default one; the rows vary only the outer wrapper, the
  // algorithm and the signature around it.
  const std::vector<Row> rows = {
      {"well formed", Certificate(tbs), true},
      {"signature with unused bits fails", Seq({tbs, kSha256Rsa, Tlv(0x03, {0x01, 0xAA})}), false},
      {"empty signature BIT STRING fails", Seq({tbs, kSha256Rsa, Tlv(0x03, {})}), false},
      {"signature as OCTET STRING fails", Seq({tbs, kSha256Rsa, Octets({0, 1})}), false},
      {"missing signature algorithm fails", Seq({tbs, Bits({1})}), false},
      {"element after the signature fails", Seq({tbs, kSha256Rsa, Bits({1}), Null()}), false},
      {"outer SET fails", Set({tbs, kSha256Rsa, Bits({1})}), false},
      {"to-be-signed part as SET fails", Seq({Tlv(0x31, Bytes(tbs.begin() + 2, tbs.end())), kSha256Rsa, Bits({1})}),
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    EXPECT_EQ(Parse(pool, r.Der) != nullptr, r.Ok);
  }
  // The BIT STRING content is three bytes here, an unused-bits count of 0 and then AA BB. The
  // record must leave the count out, giving size 2 with AA first.
  Bytes twoByteSignature = Certificate(tbs, {0xAA, 0xBB});
  CertificateInfo* cert = Parse(pool, twoByteSignature);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->SignatureSize, 2u);
  EXPECT_EQ(cert->SignatureValue[0], 0xAA);
  // TbsSize includes the SEQUENCE header, because the signature covers the whole element and not
  // just its content.
  EXPECT_EQ(cert->TbsSize, tbs.size());
}

TEST(CertificateParse, SerialNumbers) {
  struct Row {
    Bytes Content;
    Bytes Stored;
  };
  // All leading zero bytes are dropped, not just one sign byte: 00 00 01 is stored as 01. A serial
  // of zero becomes empty, while the zero at the end of 7F 00 is part of the value and stays.
  const std::vector<Row> rows = {
      {{0x00, 0x80}, {0x80}},
      {{0x00}, {}},
      {{0x00, 0x00, 0x01}, {0x01}},
      {{0x7F, 0x00}, {0x7F, 0x00}},
      {Bytes(20, 0xEE), Bytes(20, 0xEE)},
  };
  for (const Row& r : rows) {
    TestPool pool;
    TbsParts p;
    p.Serial = Int(r.Content);
    Bytes der = Certificate(Tbs(p));
    CertificateInfo* cert = Parse(pool, der);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(Bytes(cert->SerialNumber, cert->SerialNumber + cert->SerialLength), r.Stored);
  }
}

TEST(CertificateParse, KeyUsageAndBasicConstraints) {
  struct Row {
    const char* What;
    std::vector<Bytes> Extensions;
    UINT32 Flags;
    UINT32 KeyUsage;
    UINT32 IsCa;
    UINT32 PathLength;
  };
  // Each content byte of keyUsage is mirrored, since X.509 numbers bits from the top: 80 gives
  // 0x01, 04 gives 0x20, and 86 gives 0x61. Later bytes move up by eight, so 80 in the second one
  // is 0x100. Four bytes fill the field, and the FF in fifth place is dropped. Path lengths are
  // big-endian, so 01 02 is 0x102.
  const std::vector<Row> rows = {
      {"digitalSignature", {Extension(kKeyUsageOid, Tlv(0x03, {0x07, 0x80}))}, KU, 0x01, 0, 0},
      {"keyCertSign", {Extension(kKeyUsageOid, Tlv(0x03, {0x02, 0x04}))}, KU, 0x20, 0, 0},
      {"decipherOnly in the second byte", {Extension(kKeyUsageOid, Tlv(0x03, {0x07, 0x00, 0x80}))}, KU, 0x100, 0, 0},
      {"five bytes keep four", {Extension(kKeyUsageOid, Tlv(0x03, {0, 0x80, 0x80, 0x80, 0x80, 0xFF}))}, KU,
       0x01010101, 0, 0},
      {"only the unused-bits byte", {Extension(kKeyUsageOid, Tlv(0x03, {0x00}))}, KU, 0, 0, 0},
      {"keyUsage OID with a fifth arc", {Extension(Oid({2, 5, 29, 15, 1}), Tlv(0x03, {0x02, 0x04}))}, KU, 0x20, 0, 0},
      {"empty basicConstraints", {Extension(kBasicConstraintsOid, Seq({}))}, BC, 0, 0, 0},
      {"cA TRUE", {Extension(kBasicConstraintsOid, Seq({Bytes{0x01, 0x01, 0xFF}}), true)}, BC, 0, 0xFF, 0},
      {"cA FALSE spelled out", {Extension(kBasicConstraintsOid, Seq({Bytes{0x01, 0x01, 0x00}}))}, BC, 0, 0, 0},
      {"cA TRUE and pathLen 3", {Extension(kBasicConstraintsOid, Seq({Bytes{0x01, 0x01, 0xFF}, Int({3})}))},
       BC | PL, 0, 0xFF, 3},
      {"pathLen alone", {Extension(kBasicConstraintsOid, Seq({Int({0x01, 0x02})}))}, BC | PL, 0, 0, 0x102},
      {"both, keyUsage last",
       {Extension(kBasicConstraintsOid, Seq({Bytes{0x01, 0x01, 0xFF}})),
        Extension(kKeyUsageOid, Tlv(0x03, {0x01, 0x86}))},
       BC | KU, 0x61, 0xFF, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    TestPool pool;
    TbsParts p;
    Bytes list;
    for (const Bytes& e : r.Extensions) list = Cat({list, e});
    // Built by hand because Extensions takes an initializer list, whose length is fixed in the
    // source, while the number of extensions here varies by row.
    p.Tail = Tlv(0xA3, Tlv(0x30, list));
    Bytes der = Certificate(Tbs(p));
    CertificateInfo* cert = Parse(pool, der);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->ExtensionFlags, r.Flags);
    EXPECT_EQ(cert->KeyUsage, r.KeyUsage);
    EXPECT_EQ(cert->IsCa, r.IsCa);
    EXPECT_EQ(cert->PathLength, r.PathLength);
  }
}

// --- Issuer capability ---------------------------------------------------------------------

TEST(IssuerCapability, Fixtures) {
  // A v3 issuer needs cA TRUE, and a keyUsage that is present must include keyCertSign: ca-digsig
  // has the first but only bit 0x01 of the second. For v1 there is nothing to read, so even
  // v1-leaf counts as capable.
  const std::vector<std::pair<std::string, int>> rows = {
      {"root-ca", 0},    {"inter-ca", 0},  // CA:TRUE with keyCertSign
      {"leaf", -1},                        // CA:FALSE
      {"v1-ca", 0},      {"v1-leaf", 0},   // v1 certificates carry no constraints
      {"ca-digsig", -1},                   // keyUsage digitalSignature only
      {"v3-no-bc", -1},                    // v3 without basicConstraints
  };
  for (const auto& [name, expected] : rows) {
    TestPool pool;
    CertificateInfo* cert = Parse(pool, Der(name));
    ASSERT_NE(cert, nullptr) << name;
    EXPECT_EQ(CheckIssuerCapability(cert), expected) << name;
  }
  EXPECT_EQ(CheckIssuerCapability(nullptr), -1);
}

// --- Issued-by verification ----------------------------------------------------------------

int IssuedBy(const std::string& issuer, const std::string& subject) {
  TestPool pool;
  CertificateInfo* i = Parse(pool, Der(issuer));
  CertificateInfo* s = Parse(pool, Der(subject));
  // 99 is neither of the two results the tables expect, so a fixture that does not parse cannot
  // pass for a refused signature. Callers that only compare with 0 see it as not verified.
  if (i == nullptr || s == nullptr) return 99;
  return VerifyIssuedBy(pool, i, s);
}

TEST(IssuedBy, ChainAndSignatureVariants) {
  struct Row {
    const char* Issuer;
    const char* Subject;
    int Expected;
    const char* Proves;
  };
  // The failing pairs are as telling as the good ones. impostor-ca has the subject name that leaf
  // gives as its issuer, yet fails because its key did not sign, while leaf-folded passes with a
  // differently written issuer name.
  const std::vector<Row> rows = {
      {"root-ca", "root-ca", 0, "self-signed RSA-4096 with sha512"},
      {"root-ca", "inter-ca", 0, "RSA-4096 key, sha384"},
      {"inter-ca", "leaf", 0, "RSA-3072 key, sha256"},
      {"inter-ca", "leaf-sha1", 0, "sha1WithRSAEncryption"},
      {"inter-ca", "leaf-sha512", 0, "sha512WithRSAEncryption"},
      {"inter-ca", "leaf-md5", 0, "md5WithRSAEncryption"},
      {"inter-ca", "leaf-pss", -1, "RSASSA-PSS certificate signatures are not taken"},
      {"inter-ca", "leaf-expired", 0, "validity is not compared with any clock"},
      {"inter-ca", "leaf-gentime", 0, "GeneralizedTime validity"},
      {"inter-ca", "leaf-folded", 0, "the issuer name plays no part in the signature check"},
      {"impostor-ca", "leaf", -1, "same subject, other key"},
      {"root-ca", "leaf", -1, "skipping a level"},
      {"leaf", "inter-ca", -1, "upside down"},
      {"v1-ca", "v1-leaf", 0, "v1 issuer"},
      {"v1-ca", "v1-ca", 0, "v1 self-signed"},
      {"inter-ca", "root-ca", -1, "wrong key for a self-signed certificate"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(IssuedBy(r.Issuer, r.Subject), r.Expected) << r.Issuer << " -> " << r.Subject << ": " << r.Proves;
  }
}

// `openssl verify -partial_chain` run now, with the issuer as the only trusted certificate, on
// every ordered pair of the chain root-ca -> inter-ca -> leaf; make.sh recorded the same answers
// in chain-verify.txt when it made the fixtures.
bool OpenSslVerifyPartialChain(const std::string& issuer, const std::string& subject) {
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/x509-verify-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string issuerPem = std::string(dir) + "/issuer.pem";
  const std::string subjectPem = std::string(dir) + "/subject.pem";
  for (const auto& [name, path] : {std::pair{issuer, issuerPem}, std::pair{subject, subjectPem}}) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    PEM_write_X509(f, OpenSslCert(Der(name)).get());
    fclose(f);
  }
  // With -partial_chain the given issuer may end the chain even if it is not self-signed, as
  // inter-ca is not. With -no_check_time the answer does not change when the fixtures expire.
  const std::string command = "openssl verify -partial_chain -no_check_time -trusted " +
                              issuerPem + " " + subjectPem + " >/dev/null 2>&1";
  // Any status other than 0 counts as not verified, including a missing openssl program. In that
  // case the two pairs that should verify disagree with the recorded file and the test fails.
  const int status = std::system(command.c_str());
  std::remove(issuerPem.c_str());
  std::remove(subjectPem.c_str());
  // rmdir removes only an empty directory, so both files have to be deleted before it.
  rmdir(dir);
  return status == 0;
}

TEST(IssuedBy, AgreesWithOpenSslVerifyOnTheChainOfThree) {
  std::istringstream lines(std::string(
      [] {
        Bytes b = ReadFile(FixturePath("chain-verify.txt"));
        return std::string(b.begin(), b.end());
      }()));
  std::map<std::pair<std::string, std::string>, bool> recorded;
  std::string issuer, subject, result;
  while (lines >> issuer >> subject >> result) recorded[{issuer, subject}] = result == "ok";
  // Three certificates give 3 x 2 = 6 ordered pairs once a certificate paired with itself is left
  // out.
  EXPECT_EQ(recorded.size(), 6u);
  int verified = 0;
  for (const char* i : {"root-ca", "inter-ca", "leaf"}) {
    for (const char* s : {"root-ca", "inter-ca", "leaf"}) {
      if (std::string(i) == s) continue;
      const bool openssl = OpenSslVerifyPartialChain(i, s);
      EXPECT_EQ(IssuedBy(i, s) == 0, openssl) << i << " -> " << s;
      // The extra parentheses keep the macro from splitting its argument at the comma inside the
      // braces. A pair absent from the file is inserted as false and reads as not verified.
      EXPECT_EQ((recorded[{i, s}]), openssl) << i << " -> " << s << ": chain-verify.txt is stale";
      verified += openssl;
    }
  }
  EXPECT_EQ(verified, 2);  // root-ca -> inter-ca -> leaf, nothing else
}

TEST(IssuedBy, AgreesWithOpenSslSignatureCheckOnEveryPair) {
  for (const std::string& issuer : kFixtures) {
    X509Ptr i = OpenSslCert(Der(issuer));
    for (const std::string& subject : kFixtures) {
      if (subject == "leaf-pss") continue;  // PSS is refused on purpose
      X509Ptr s = OpenSslCert(Der(subject));
      // X509_verify checks nothing but the signature under the given key: no names, dates or
      // extensions. That makes it a fair match for VerifyIssuedBy. It can also return a negative
      // error, so only 1 counts as verified. With 17 issuers and 16 subjects this compares 272
      // pairs.
      bool openssl = X509_verify(s.get(), X509_get0_pubkey(i.get())) == 1;
      EXPECT_EQ(IssuedBy(issuer, subject) == 0, openssl) << issuer << " -> " << subject;
    }
  }
}

// Certificates re-signed with inter-ca's key over DigestInfo encodings of our choice: only the
// exact DER DigestInfo of the hash the signature algorithm names is accepted.
TEST(IssuedBy, DigestInfoMustBeExactDer) {
  TbsParts p;
  // Carries only a common name, so it is not the full subject of inter-ca. That does not matter
  // here, because VerifyIssuedBy does not compare names.
  p.Issuer = Name("Fixture Intermediate CA");
  Bytes tbs = Tbs(p);
  // The algorithm is part of the signed bytes, so changing it gives a different to-be-signed part
  // that needs its own digest. The outer algorithm of this certificate still says SHA-256, so its
  // row would be accepted if the outer one decided.
  Bytes tbs384 = [&] {
    TbsParts q = p;
    q.Signature = kSha384Rsa;
    return Tbs(q);
  }();
  Bytes digest = Sha256(tbs);
  Bytes sha256Null = Seq({kSha256Oid, Null()});
  // The content is 15 bytes of algorithm and 34 of digest, 49 or 0x31 in all. DER writes that
  // length as the single byte 31; 81 31 says the same in a longer form that only a lenient decoder
  // takes.
  Bytes longForm = Cat({Bytes{0x30, 0x81, 0x31}, sha256Null, Octets(digest)});
  Bytes wrongDigest = digest;
  wrongDigest[31] ^= 1;

  struct Row {
    const char* What;
    Bytes Tbs;
    // What ends up behind the PKCS#1 padding once the signature is opened with the issuer's key.
    Bytes Payload;
    int Expected;
  };
  const std::vector<Row> rows = {
      {"SHA-256 with NULL parameters", tbs, DigestInfo(sha256Null, digest), 0},
      {"SHA-256 without parameters", tbs, DigestInfo(Seq({kSha256Oid}), digest), 0},
      {"sha256WithRSA but the DigestInfo names SHA-1", tbs, DigestInfo(Seq({kSha1Oid, Null()}), Sha1(tbs)), -1},
      {"sha384WithRSA but the DigestInfo names SHA-256", tbs384, DigestInfo(sha256Null, Sha256(tbs384)), -1},
      {"parameters other than NULL", tbs, DigestInfo(Seq({kSha256Oid, Octets({0})}), digest), -1},
      {"a byte after the DigestInfo", tbs, Cat({DigestInfo(sha256Null, digest), Bytes{0x00}}), -1},
      {"long-form length of the outer SEQUENCE", tbs, longForm, -1},
      {"digest off by one bit", tbs, DigestInfo(sha256Null, wrongDigest), -1},
      {"digest alone, no DigestInfo", tbs, digest, -1},
      {"digest truncated", tbs, DigestInfo(sha256Null, Bytes(digest.begin(), digest.end() - 1)), -1},
  };
  PkeyPtr interKey = FixtureKey("inter-ca");
  ASSERT_TRUE(interKey);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    TestPool pool;
    CertificateInfo* issuer = Parse(pool, Der("inter-ca"));
    // The signature is genuine for its payload in every row, so the RSA step and the padding
    // succeed and only the comparison of the DigestInfo can refuse it.
    Bytes der = Certificate(r.Tbs, RawPkcs1Sign(interKey.get(), r.Payload));
    CertificateInfo* subject = Parse(pool, der);
    ASSERT_NE(issuer, nullptr);
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(VerifyIssuedBy(pool, issuer, subject), r.Expected);
  }
}

TEST(IssuedBy, SignatureAlgorithmAndKeyFaults) {
  PkeyPtr interKey = FixtureKey("inter-ca");
  TestPool pool;
  CertificateInfo* issuer = Parse(pool, Der("inter-ca"));
  ASSERT_NE(issuer, nullptr);
  // The result always carries a correct SHA-256 signature by inter-ca over its own to-be-signed
  // part. Whatever is refused is refused for the algorithm it names, not for a bad signature.
  auto signedWith = [&](const Bytes& algorithm) {
    TbsParts p;
    p.Signature = algorithm;
    Bytes tbs = Tbs(p);
    return Certificate(tbs, RawPkcs1Sign(interKey.get(), DigestInfo(Seq({kSha256Oid, Null()}), Sha256(tbs))));
  };
  // The inner algorithm decides, not the outer one.
  Bytes rsaEncryptionInside = signedWith(kRsaEncryption);
  Bytes notPkcs1 = signedWith(Seq({Oid({1, 2, 840, 10045, 4, 3, 2})}));
  EXPECT_EQ(VerifyIssuedBy(pool, issuer, Parse(pool, rsaEncryptionInside)), -1);
  EXPECT_EQ(VerifyIssuedBy(pool, issuer, Parse(pool, notPkcs1)), -1);
  Bytes good = signedWith(kSha256Rsa);
  CertificateInfo* subject = Parse(pool, good);
  // Shows that the same construction verifies with the right algorithm. The faults below start
  // from this record, so each of them differs from a passing case in one respect.
  ASSERT_EQ(VerifyIssuedBy(pool, issuer, subject), 0);

  // A signature shorter than the modulus, or an issuer key that is no RSAPublicKey, fails.
  CertificateInfo shortSignature = *subject;
  shortSignature.SignatureSize -= 1;
  // Moving the start along with the smaller size drops the first byte and keeps the range inside
  // the buffer: 383 bytes are left against a modulus of 384.
  shortSignature.SignatureValue += 1;
  EXPECT_EQ(VerifyIssuedBy(pool, issuer, &shortSignature), -1);
  CertificateInfo badKey = *issuer;
  // The key's outer SEQUENCE now claims one byte more than there is, so it can no longer be
  // decoded.
  badKey.PublicKeySize -= 1;
  EXPECT_EQ(VerifyIssuedBy(pool, &badKey, subject), -1);
  CertificateInfo emptySignature = *subject;
  emptySignature.SignatureSize = 0;
  EXPECT_EQ(VerifyIssuedBy(pool, issuer, &emptySignature), -1);
  EXPECT_EQ(VerifyIssuedBy(pool, nullptr, subject), -1);
  EXPECT_EQ(VerifyIssuedBy(pool, issuer, nullptr), -1);
}

TEST(IssuedBy, WorksWithinOnePoolForManyChecks) {
  TestPool pool;
  CertificateInfo* root = Parse(pool, Der("root-ca"));
  CertificateInfo* inter = Parse(pool, Der("inter-ca"));
  CertificateInfo* leaf = Parse(pool, Der("leaf"));
  // 40 checks run with no reset, which the three records living in the pool rule out anyway. A
  // check that kept some of its working memory would use the pool up over the rounds.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(VerifyIssuedBy(pool, root, inter), 0) << "round " << i;
    ASSERT_EQ(VerifyIssuedBy(pool, inter, leaf), 0) << "round " << i;
  }
}

// --- Trusted certificate -------------------------------------------------------------------

TEST(TrustedCertificate, NamesThenSignature) {
  struct Row {
    const char* Trusted;
    const char* Cert;
    int Expected;
    UINT32 Reason;
  };
  // The reason tells which step refused. Names come first, so root-ca against leaf reports a
  // mismatch although the key would fail as well; a signature reason means that the names did
  // match. The comparison folds case and spacing, so inter-twin can stand in for inter-ca, whose
  // key it shares.
  const std::vector<Row> rows = {
      {"inter-ca", "leaf", 0, TRUST_REASON_NONE},
      {"root-ca", "inter-ca", 0, TRUST_REASON_NONE},
      {"root-ca", "root-ca", 0, TRUST_REASON_NONE},
      {"impostor-ca", "leaf", -1, TRUST_REASON_SIGNATURE},   // subject matches, key does not
      {"root-ca", "leaf", -1, TRUST_REASON_NAME_MISMATCH},
      {"inter-ca", "leaf-folded", 0, TRUST_REASON_NONE},     // case and spacing differ only
      {"inter-twin", "leaf", 0, TRUST_REASON_NONE},
      {"inter-ca", "leaf-pss", -1, TRUST_REASON_SIGNATURE},
      {"leaf", "inter-ca", -1, TRUST_REASON_NAME_MISMATCH},
      {"ca-digsig", "ca-digsig", 0, TRUST_REASON_NONE},      // the anchor's capability is not checked
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.Trusted) + " -> " + r.Cert);
    TestPool pool;
    CertificateInfo* trusted = Parse(pool, Der(r.Trusted));
    CertificateInfo* cert = Parse(pool, Der(r.Cert));
    ASSERT_NE(trusted, nullptr);
    ASSERT_NE(cert, nullptr);
    // Set beforehand so that a call which leaves the reason unwritten shows up, also on success,
    // where TRUST_REASON_NONE is expected.
    UINT32 reason = 77;
    EXPECT_EQ(VerifyAgainstTrustedCert(pool, trusted, cert, &reason), r.Expected);
    EXPECT_EQ(reason, r.Reason);
  }
}

// --- RSA modulus ---------------------------------------------------------------------------

TEST(RsaModulus, SignByteRules) {
  // The top bit of C3 is set, so as a positive INTEGER this 256-byte modulus needs a zero byte in
  // front, 257 bytes in all. The row that encodes it without the zero is a negative number and is
  // refused.
  Bytes top(256, 0xC3);
  Bytes odd = Cat({Bytes{0x00}, top});   // 257 bytes: sign byte dropped
  Bytes even = Cat({Bytes{0x00}, Bytes(255, 0xC3)});  // 256 bytes with a leading zero: refused
  struct Row {
    const char* What;
    Bytes Key;
    int Rc;
    Bytes Modulus;
  };
  // Modulus and exponent are both judged: the exponent 1 row has a good modulus and still fails.
  // In the last row the SEQUENCE claims 16 bytes but only 3 follow.
  const std::vector<Row> rows = {
      {"odd length with sign byte", Seq({Int(odd), Int({1, 0, 1})}), 0, top},
      {"even length with leading zero", Seq({Int(even), Int({1, 0, 1})}), -1, {}},
      {"a small modulus (the key policy: 2048 bits or more)", Seq({Int({0x7F, 0x01}), Int({3})}), -1, {}},
      {"no sign byte before the top bit (a negative INTEGER)", Seq({Int(top), Int({1, 0, 1})}), -1, {}},
      {"exponent 1", Seq({Int(odd), Int({1})}), -1, {}},
      {"lone zero", Seq({Int({0x00}), Int({3})}), -1, {}},
      {"empty INTEGER", Seq({Int({}), Int({3})}), -1, {}},
      {"no SEQUENCE", Int(odd), -1, {}},
      {"OCTET STRING first", Seq({Octets(top)}), -1, {}},
      {"SEQUENCE past the end", Bytes{0x30, 0x10, 0x02, 0x01, 0x01}, -1, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    // The record is filled by hand with nothing but the key, so GetRsaModulus is tested on bytes
    // the certificate parser did not look at first.
    CertificateInfo cert = {};
    cert.PublicKey = r.Key.data();
    cert.PublicKeySize = r.Key.size();
    const UINT8* modulus = nullptr;
    UINTN size = 0;
    ASSERT_EQ(GetRsaModulus(&cert, &modulus, &size), r.Rc);
    if (r.Rc == 0) EXPECT_EQ(Bytes(modulus, modulus + size), r.Modulus);
  }
  // No key at all, the state the parser leaves for a certificate whose key is not RSA. The call
  // must return an error and not read through the null pointer.
  CertificateInfo none = {};
  const UINT8* modulus = nullptr;
  UINTN size = 0;
  EXPECT_EQ(GetRsaModulus(&none, &modulus, &size), -1);
}

}  // namespace

// --- Publisher-signed certificates -------------------------------------------------------

std::string RealWorldPath(const std::string& name) {
  return std::string(NVRAM_TEST_DATA_DIR) + "/realworld/secureboot-objects/" + name;
}

// The certificates of the secure-boot objects: the loose ones and every one embedded in their
// PKCS#7 signatures (read with OpenSSL).
std::vector<Bytes> RealWorldCertificates() {
  std::vector<Bytes> out;
  // Compares whole encodings, so a certificate that is both a loose file and embedded in a
  // signature is tested once. The list keeps the order in which they were first seen.
  auto add = [&out](const Bytes& der) {
    for (const Bytes& known : out) {
      if (known == der) return;
    }
    out.push_back(der);
  };
  for (const char* name :
       {"db_ms_option_rom_uefi_ca_2023", "db_ms_uefi_ca_2011", "db_ms_uefi_ca_2023", "db_ms_windows_pca_2011",
        "db_windows_uefi_ca_2023", "kek_ms_2k_ca_2023", "kek_ms_ca_2011", "pk_dell_pk1_from_p7",
        "pk_hp_pk1_from_p7", "pk_redhat_pk1_from_p7", "pk_windows_oem_devices"}) {
    add(ReadFile(RealWorldPath(std::string("certs/") + name + ".der")));
  }
  for (const char* name : {"db_ms_option_rom_uefi_ca_2023", "db_ms_uefi_ca_2023", "db_windows_uefi_ca_2023",
                           "dbx_2024_optional", "dbx_svn"}) {
    Bytes p7 = ReadFile(RealWorldPath(std::string("p7/") + name + ".ci.p7"));
    const unsigned char* p = p7.data();
    PKCS7* pkcs7 = d2i_PKCS7(nullptr, &p, static_cast<long>(p7.size()));
    // The type has to be checked before d.sign is read, since d is a union. ADD_FAILURE reports
    // the file and lets the loop go on; an ASSERT would not compile in a function that returns a
    // value.
    if (pkcs7 == nullptr || !PKCS7_type_is_signed(pkcs7)) {
      ADD_FAILURE() << name;
      PKCS7_free(pkcs7);
      continue;
    }
    // The stack belongs to the PKCS7 object, so that object is freed only after every certificate
    // has been encoded and copied. If it holds no certificates, the count is not positive and the
    // loop does not run.
    STACK_OF(X509)* certs = pkcs7->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      unsigned char* der = nullptr;
      // A null output pointer makes OpenSSL allocate the encoding, which must go back through
      // OPENSSL_free once it has been copied.
      int n = i2d_X509(sk_X509_value(certs, i), &der);
      add(Bytes(der, der + n));
      OPENSSL_free(der);
    }
    PKCS7_free(pkcs7);
  }
  return out;
}

TEST(RealWorldCertificates, ParseLikeOpenSsl) {
  std::vector<Bytes> certs = RealWorldCertificates();
  // Eleven is the number of loose files listed, so the test cannot pass on an empty or mostly
  // missing set.
  ASSERT_GE(certs.size(), 11u);
  for (size_t i = 0; i < certs.size(); ++i) {
    SCOPED_TRACE("certificate " + std::to_string(i));
    TestPool pool;
    CertificateInfo* cert = Parse(pool, certs[i]);
    ASSERT_NE(cert, nullptr);
    ExpectMatchesOpenSsl(certs[i], cert);
    X509Ptr x = OpenSslCert(certs[i]);
    char cn[256] = {};
    // A negative result means that the subject has no common name, and then there is nothing to
    // compare. OpenSSL returns the first one if there are several, so the search below stops at
    // its first hit too.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof(cn)) > 0) {
      const CHAR8* ours = nullptr;
      for (UINTN e = 0; e < cert->Subject.EntryCount && ours == nullptr; ++e) {
        if (cert->Subject.Entries[e].AttributeCode == NAME_ATTR_COMMON_NAME) ours = cert->Subject.Entries[e].Value;
      }
      ASSERT_NE(ours, nullptr);
      EXPECT_STREQ(ours, cn);
    }
  }
}

// Every pair whose names link (by OpenSSL's name comparison) is checked by both sides.
TEST(RealWorldCertificates, IssuedByAgreesWithOpenSsl) {
  std::vector<Bytes> certs = RealWorldCertificates();
  int linked = 0, verified = 0;
  for (const Bytes& issuerDer : certs) {
    X509Ptr issuer = OpenSslCert(issuerDer);
    for (const Bytes& subjectDer : certs) {
      X509Ptr subject = OpenSslCert(subjectDer);
      // The subject's issuer name must equal the issuer's subject name. OpenSSL compares a
      // canonical form that ignores case and extra spaces, and CompareNames must find the same
      // pairs equal below.
      if (X509_NAME_cmp(X509_get_issuer_name(subject.get()), X509_get_subject_name(issuer.get())) != 0) continue;
      ++linked;
      bool openssl = X509_verify(subject.get(), X509_get0_pubkey(issuer.get())) == 1;
      TestPool pool;
      CertificateInfo* i = Parse(pool, issuerDer);
      CertificateInfo* s = Parse(pool, subjectDer);
      ASSERT_NE(i, nullptr);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(VerifyIssuedBy(pool, i, s) == 0, openssl);
      EXPECT_EQ(CompareNames(&s->Issuer, &i->Subject), 0);
      verified += openssl;
    }
  }
  // If no pair verified, the two sides could agree on refusals alone and the test would say
  // little. The number of linked pairs is only recorded, as it depends on the certificates at
  // hand.
  EXPECT_GT(verified, 0);
  RecordProperty("linked_pairs", linked);
}

TEST(RealWorldCertificates, PrefixesFail) {
  TestPool pool;
  for (const Bytes& der : RealWorldCertificates()) {
    for (size_t n = 0; n < der.size(); ++n) {
      std::unique_ptr<uint8_t[]> heap(new uint8_t[n ? n : 1]);
      std::copy(der.begin(), der.begin() + n, heap.get());
      // As with the fixtures, every prefix starts with an empty pool, so that a null result means
      // refused input and not a lack of memory.
      PoolReset(pool);
      ASSERT_EQ(ParseCertificate(pool, heap.get(), n), nullptr) << n;
    }
  }
}
