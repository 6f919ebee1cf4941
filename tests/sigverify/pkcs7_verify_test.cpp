// Pkcs7Verify over the fixtures: trust walk, signature and content binding, time-stamps, and the
// information codes.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sigverify/pkcs7_signed_data.h"
#include "tests/sigverify/pkcs7_test_support.h"

using namespace pkcs7test;

namespace {

// The fixtures' signatures cover these bytes, and most tests pass only their digest, as the
// content is detached.
Bytes Content() { return Fixture("content.bin"); }
Bytes ContentSha256() { return Sha256Of(Content()); }

// d2i_X509 moves the pointer it is given, so it gets a local one. The caller owns the result,
// which is null if the bytes do not parse.
X509* LoadX509(const Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Gives the modulus as big-endian bytes without a leading zero. The key codes are compared with
// this directly, so they too must return the bare number without the 0x00 that DER puts before a
// set top bit.
Bytes ModulusOf(const Bytes& certDer) {
  X509* x = LoadX509(certDer);
  BIGNUM* n = nullptr;
  // Because n starts out null, the call allocates the number and BN_free below has to release it.
  // The public key is only borrowed from x, so x is freed last.
  EVP_PKEY_get_bn_param(X509_get0_pubkey(x), OSSL_PKEY_PARAM_RSA_N, &n);
  Bytes out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  BN_free(n);
  X509_free(x);
  return out;
}

// X509_SHA256/384/512-style entry: digest of the to-be-signed part, then a 16-byte time.
Bytes TbsDigestEntry(const Bytes& certDer, const EVP_MD* md) {
  X509* x = LoadX509(certDer);
  unsigned char* tbs = nullptr;
  // OpenSSL allocates tbs here, so it is released with OPENSSL_free. The result includes the
  // SEQUENCE header of the to-be-signed part, which the digest must cover.
  int n = i2d_re_X509_tbs(x, &tbs);
  Bytes entry = OpenSslDigest(md, Bytes(tbs, tbs + n));
  OPENSSL_free(tbs);
  X509_free(x);
  // Sizes come to 32 + 16 = 48, 48 + 16 = 64 and 64 + 16 = 80, the three lengths accepted as
  // digest anchors.
  entry.resize(entry.size() + 16, 0);
  return entry;
}

// An empty Data makes the loop pass null for both output pointers, not an empty buffer. The rows
// for codes 4 and 12 depend on that difference.
struct VerifyCase {
  const char* What;
  const char* P7;
  const char* Anchor;  // fixture certificate, or nullptr for none
  Bytes Data;          // *Data for the call
  UINT8 Operation;
  EFI_STATUS Expected;
};

TEST(Pkcs7Verify, TrustAndSignatureTable) {
  const Bytes d256 = ContentSha256();
  // The hierarchy is root, then inter, then leaf, and the usual fixture embeds leaf and inter but
  // not the root. The noca fixture has an issuer that lacks the CA capability: code 1 fails to
  // link through it, while the direct search accepts it. Rows that expect a refusal sit next to a
  // similar one that succeeds, so each shows which single input makes the difference.
  const std::vector<VerifyCase> cases = {
      {"detached, no attributes, digest", "leaf_noattr_sha256.p7", "root.der", d256, 1, EFI_SUCCESS},
      {"bare form", "leaf_noattr_sha256.bare.p7", "root.der", d256, 1, EFI_SUCCESS},
      {"detached content itself is refused", "leaf_noattr_sha256.p7", "root.der", Content(), 1,
       EFI_SECURITY_VIOLATION},
      {"attributes, SHA-256", "leaf_attr_sha256.p7", "root.der", d256, 1, EFI_SUCCESS},
      {"attributes, SHA-384", "leaf_attr_sha384.p7", "root.der", OpenSslDigest(EVP_sha384(), Content()),
       1, EFI_SUCCESS},
      {"attributes, SHA-512", "leaf_attr_sha512.p7", "root.der", OpenSslDigest(EVP_sha512(), Content()),
       1, EFI_SUCCESS},
      {"SHA-1 without attributes", "leaf_noattr_sha1.p7", "root.der",
       OpenSslDigest(EVP_sha1(), Content()), 1, EFI_SUCCESS},
      {"digest of the wrong size", "leaf_attr_sha384.p7", "root.der", d256, 1,
       EFI_SECURITY_VIOLATION},
      {"changed digest", "leaf_attr_sha256.p7", "root.der", Sha256Of(Bytes{1, 2, 3}), 1,
       EFI_SECURITY_VIOLATION},
      {"RSASSA-PSS", "leaf_pss_sha256.p7", "root.der", d256, 1, EFI_SUCCESS},
      {"PSS parameters cut to the hash: salt 0 does not match", "leaf_pss_hashonly.p7",
       "root.der", d256, 1, EFI_SECURITY_VIOLATION},
      {"no anchor: signature only", "leaf_attr_sha256.p7", nullptr, d256, 1, EFI_SUCCESS},
      {"unrelated anchor", "leaf_attr_sha256.p7", "other.der", d256, 1, EFI_SECURITY_VIOLATION},
      {"anchor is the embedded intermediate", "leaf_attr_sha256.p7", "inter.der", d256, 1,
       EFI_SUCCESS},
      {"anchor identical to the signer: the signer itself is trusted", "leaf_attr_sha256.p7",
       "leaf.der", d256, 1, EFI_SUCCESS},
      {"root signs directly, anchor is the root", "root_attr_sha256.p7", "root.der", d256, 1,
       EFI_SUCCESS},
      {"issuer not embedded but trusted: the anchor issued the signer", "leaf_only_sha256.p7",
       "inter.der", d256, 1, EFI_SUCCESS},
      {"issuer not embedded, root too far", "leaf_only_sha256.p7", "root.der", d256, 1,
       EFI_SECURITY_VIOLATION},
      {"embedded issuer that cannot issue: linking fails", "noca_attr_sha256.p7", "root.der", d256,
       1, EFI_SECURITY_VIOLATION},
      {"embedded issuer that cannot issue: direct search trusts", "noca_attr_sha256.p7",
       "root.der", d256, Pkcs7OpVerifyDirect, EFI_SUCCESS},
      {"trust only, no data", "leaf_attr_sha256.p7", "root.der", {}, Pkcs7OpVerifyTrustOnly,
       EFI_SUCCESS},
      {"trust only, wrong anchor", "leaf_attr_sha256.p7", "other.der", {}, Pkcs7OpVerifyTrustOnly,
       EFI_SECURITY_VIOLATION},
      {"trust only direct past a non-CA issuer", "noca_attr_sha256.p7", "root.der", d256,
       Pkcs7OpVerifyTrustOnlyDirect, EFI_SUCCESS},
      {"code 12, unlike code 4, needs its outputs", "noca_attr_sha256.p7", "root.der", {},
       Pkcs7OpVerifyTrustOnlyDirect, EFI_SECURITY_VIOLATION},
      {"trust only: signature not looked at", "leaf_attr_sha256.p7", "root.der",
       Sha256Of(Bytes{9}), Pkcs7OpVerifyTrustOnly, EFI_SUCCESS},
      {"embedded data is ignored: the digest decides", "leaf_embedded.p7", "root.der", d256, 1,
       EFI_SUCCESS},
      {"time-stamped: outer chain under the root", "leaf_ts.p7", "root.der", d256, 1, EFI_SUCCESS},
      {"time-stamped: TSA root does not anchor code 1", "leaf_ts.p7", "tsaroot.der", d256, 1,
       EFI_SECURITY_VIOLATION},
      {"time-stamped: the token's chain does not vouch for the outer signer", "leaf_ts.p7",
       "tsaroot.der", d256, Pkcs7OpVerifyDirect, EFI_SECURITY_VIOLATION},
  };
  // One service runs the whole table, so state left behind by one call would show up as a wrong
  // result in a later row.
  Service service;
  for (const VerifyCase& c : cases) {
    Bytes p7 = Fixture(c.P7);
    Bytes anchor = c.Anchor != nullptr ? Fixture(c.Anchor) : Bytes{};
    // The call can write through these pointers, so each row works on its own copy of the data.
    Bytes data = c.Data;
    UINT8* d = data.empty() ? nullptr : data.data();
    UINTN n = data.size();
    // Code 4 with an anchor accepts null outputs, but code 12 does not, so the empty row for code
    // 12 expects a refusal.
    EFI_STATUS status =
        c.Data.empty()
            ? service.Pkcs7(p7, c.Anchor != nullptr ? &anchor : nullptr, nullptr, nullptr,
                            c.Operation)
            : service.Pkcs7(p7, c.Anchor != nullptr ? &anchor : nullptr, &d, &n, c.Operation);
    EXPECT_EQ(status, c.Expected) << c.What;
  }
}

TEST(Pkcs7Verify, AnchorDigests) {
  Service service;
  Bytes p7 = Fixture("leaf_attr_sha256.p7");
  Bytes inter = Fixture("inter.der");
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
    // The intermediate is embedded, so its digest can be found in the signer's chain. A digest
    // carries no key, so it can only match a certificate that is present, unlike a certificate
    // anchor, which can also vouch for a signer whose issuer is absent.
    Bytes entry = TbsDigestEntry(inter, md);
    EXPECT_EQ(service.Verify(p7, &entry, ContentSha256()), EFI_SUCCESS) << entry.size();
    // A digest anchor is never looked for in the token and does not need links.
    EXPECT_EQ(service.Verify(p7, &entry, Bytes{}, Pkcs7OpVerifyTrustOnly), EFI_SUCCESS);
    // Byte 3 lies in the digest part of the entry for all three sizes, so this changes what is
    // looked for and not the time.
    entry[3] ^= 1;
    EXPECT_EQ(service.Verify(p7, &entry, ContentSha256()), EFI_SECURITY_VIOLATION);
  }
  // The signer's own digest.
  Bytes signer = TbsDigestEntry(Fixture("leaf.der"), EVP_sha256());
  EXPECT_EQ(service.Verify(p7, &signer, ContentSha256()), EFI_SUCCESS);
  // The root is not embedded: its digest matches nothing.
  Bytes root = TbsDigestEntry(Fixture("root.der"), EVP_sha256());
  EXPECT_EQ(service.Verify(p7, &root, ContentSha256()), EFI_SECURITY_VIOLATION);
  // Sizes other than 48, 64 and 80 are no anchor.
  Bytes odd(40, 0xAB);
  EXPECT_EQ(service.Verify(p7, &odd, ContentSha256()), EFI_SECURITY_VIOLATION);
}

// A self-signed impostor that carries public certificates of the trusted hierarchy beside its
// own: trust comes only from the signer's chain, whatever else is embedded.
TEST(Pkcs7Verify, ImpostorsBesideCopiedCertificatesAreNotTrusted) {
  // Anchor holds bytes rather than a fixture name because one row uses a digest entry and another
  // a certificate from the real-world data.
  struct Case {
    const char* What;
    const char* P7;
    Bytes Anchor;
    Bytes Digest;
  };
  const Bytes d256 = ContentSha256();
  // The KEK impostor signs the real dbx string, so its row needs that digest instead of the one
  // for content.bin.
  const Bytes dbx = Sha256Of(Realworld("signed/dbx_x64_latest.tbs"));
  const std::vector<Case> cases = {
      {"copied intermediate, root anchor", "impostor_inter.p7", Fixture("root.der"), d256},
      {"copied intermediate, its digest as anchor", "impostor_inter.p7",
       TbsDigestEntry(Fixture("inter.der"), EVP_sha256()), d256},
      {"copied leaf, intermediate anchor", "impostor_leaf.p7", Fixture("inter.der"), d256},
      {"named like the anchor, copied leaf", "impostor_named.p7", Fixture("inter.der"), d256},
      {"copied Microsoft KEK signer, KEK CA anchor", "impostor_ms_kek.p7",
       Realworld("certs/kek_ms_ca_2011.der"), dbx},
  };
  Service service;
  for (const Case& c : cases) {
    Bytes p7 = Fixture(c.P7);
    // The signature itself is good: only the trust decision refuses it.
    ASSERT_EQ(service.Verify(p7, nullptr, c.Digest), EFI_SUCCESS) << c.What;
    // These codes cover the linked chain and the direct search, with and without the signature
    // check, as well as two that return data. An impostor accepted by just one of them would still
    // be trusted by whoever calls that code.
    for (UINT8 op : {Pkcs7OpVerify, Pkcs7OpVerifyTrustOnly, Pkcs7OpVerifyGetSigner,
                     Pkcs7OpVerifyGetSignerKey, Pkcs7OpVerifyDirect, Pkcs7OpVerifyTrustOnlyDirect}) {
      EXPECT_EQ(service.Verify(p7, &c.Anchor, c.Digest, op), EFI_SECURITY_VIOLATION)
          << c.What << ", code " << int(op);
    }
  }
}

TEST(Pkcs7Verify, AuthenticodeComparesTheCallersDigestWithTheEmbeddedOne) {
  Service service;
  Bytes p7 = Fixture("authenticode.p7");
  Pool pool;
  SignedDataInfo* sd = ParseSignedData(pool, p7.data(), p7.size());
  ASSERT_NE(sd, nullptr);
  // Copied out of the record so that each can be passed as the caller's data. The local pool is
  // separate from the service's pool, which is wiped after a call.
  Bytes imageDigest(sd->EmbeddedDigest, sd->EmbeddedDigest + sd->EmbeddedDigestSize);
  Bytes indirect(sd->Content, sd->Content + sd->ContentSize);
  Bytes root = Fixture("root.der");
  // Two inputs are accepted for Authenticode: the 32-byte image digest inside the indirect data,
  // or the complete indirect data itself.
  EXPECT_EQ(service.Verify(p7, &root, imageDigest), EFI_SUCCESS);
  EXPECT_EQ(service.Verify(p7, &root, indirect), EFI_SUCCESS);
  Bytes otherImage = imageDigest;
  otherImage[0] ^= 1;
  EXPECT_EQ(service.Verify(p7, &root, otherImage), EFI_SECURITY_VIOLATION);
  // 20 bytes match neither the length of the embedded digest nor that of the indirect data.
  EXPECT_EQ(service.Verify(p7, &root, Bytes(20, 0)), EFI_SECURITY_VIOLATION);
  Bytes other = Fixture("other.der");
  EXPECT_EQ(service.Verify(p7, &other, imageDigest), EFI_SECURITY_VIOLATION);
}

TEST(Pkcs7Verify, TimeStampCode) {
  Service service;
  Bytes p7 = Fixture("leaf_ts.p7");
  Pool pool;
  SignedDataInfo* sd = ParseSignedData(pool, p7.data(), p7.size());
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(sd->TimeStampInfo, nullptr);
  // Read from a separate parse, so the service's answer is checked against the token and not
  // against a fixed time.
  UINT32 stamped = sd->TimeStampInfo->SigningTime;
  Bytes tsaRoot = Fixture("tsaroot.der");
  Bytes digest = ContentSha256();
  // Calls Pkcs7 directly because Verify keeps the size output to itself, and this code reports
  // through it.
  UINT8* data = digest.data();
  UINTN size = digest.size();
  ASSERT_EQ(service.Pkcs7(p7, &tsaRoot, &data, &size, Pkcs7OpVerifyTimestamp), EFI_SUCCESS);
  // On success the size output holds the signing time in seconds, not a length. A caller must not
  // use it as the size of a buffer.
  EXPECT_EQ(size, stamped);
  // With the outer root as anchor, trust is decided on the token's signer: refused.
  Bytes root = Fixture("root.der");
  EXPECT_EQ(service.Verify(p7, &root, ContentSha256(), Pkcs7OpVerifyTimestamp),
            EFI_SECURITY_VIOLATION);
  // Without an anchor the stamp is still checked.
  EXPECT_EQ(service.Verify(p7, nullptr, ContentSha256(), Pkcs7OpVerifyTimestamp), EFI_SUCCESS);
  // A token that did not parse gives no time-stamp.
  EXPECT_EQ(service.Verify(Fixture("leaf_ts_nonce.p7"), nullptr, ContentSha256(),
                           Pkcs7OpVerifyTimestamp),
            EFI_SECURITY_VIOLATION);
  // This input has no token at all, and the answer is the same as for one whose token was dropped.
  EXPECT_EQ(service.Verify(Fixture("leaf_attr_sha256.p7"), nullptr, ContentSha256(),
                           Pkcs7OpVerifyTimestamp),
            EFI_SECURITY_VIOLATION);
}

// Codes returning certificates and keys: everything points into the caller's P7Data.
TEST(Pkcs7Verify, CertificateAndKeyOutputs) {
  Service service;
  Bytes p7 = Fixture("leaf_attr_sha256.p7");
  Bytes root = Fixture("root.der");
  Bytes leaf = Fixture("leaf.der");
  Bytes inter = Fixture("inter.der");
  // Data and size serve as both input and output: they go in as the content digest, and on success
  // they point at a certificate or key inside p7. The result is copied to out, and out keeps its
  // old value on failure.
  auto run = [&](UINT8 op, const Bytes* anchor, Bytes* out) {
    Bytes digest = ContentSha256();
    UINT8* data = digest.data();
    UINTN size = digest.size();
    EFI_STATUS status = service.Pkcs7(p7, anchor, &data, &size, op);
    if (status == EFI_SUCCESS) {
      // The range check proves the output is a view into the caller's message. It stays valid for
      // as long as p7 does and must not be freed.
      EXPECT_TRUE(data >= p7.data() && data + size <= p7.data() + p7.size()) << int(op);
      *out = Bytes(data, data + size);
    }
    return status;
  };
  Bytes out;
  // The top of the chain is the last embedded certificate above the signer. That is inter even
  // though root is the anchor, because the root is not in the message.
  EXPECT_EQ(run(Pkcs7OpVerifyGetChainTop, &root, &out), EFI_SUCCESS);
  EXPECT_EQ(out, inter);
  EXPECT_EQ(run(Pkcs7OpVerifyGetSigner, &root, &out), EFI_SUCCESS);
  EXPECT_EQ(out, leaf);
  EXPECT_EQ(run(Pkcs7OpVerifyGetSignerKey, &root, &out), EFI_SUCCESS);
  EXPECT_EQ(out, ModulusOf(leaf));
  EXPECT_EQ(run(Pkcs7OpVerifyGetChainTopKey, &root, &out), EFI_SUCCESS);
  EXPECT_EQ(out, ModulusOf(inter));
  // The remaining codes give the same answers without an anchor: they report what the message
  // contains and decide no trust.
  EXPECT_EQ(run(Pkcs7OpGetSigner, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(out, leaf);
  EXPECT_EQ(run(Pkcs7OpGetChainTop, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(out, inter);
  EXPECT_EQ(run(Pkcs7OpGetChainTopKey, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(out, ModulusOf(inter));
  EXPECT_EQ(run(Pkcs7OpGetSignerKey, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(out, ModulusOf(leaf));
  // A failed verification gives nothing.
  Bytes other = Fixture("other.der");
  EXPECT_EQ(run(Pkcs7OpVerifyGetSigner, &other, &out), EFI_SECURITY_VIOLATION);

  // Code 9 writes the SHA-256 of the signer's modulus over the caller's digest buffer.
  Bytes buffer = ContentSha256();
  // Unlike in the lambda, the result is read from buffer itself: this code writes in place and
  // does not move the pointer. A SHA-256 digest buffer has exactly the 32 bytes needed.
  UINT8* data = buffer.data();
  UINTN size = buffer.size();
  ASSERT_EQ(service.Pkcs7(p7, &root, &data, &size, Pkcs7OpVerifyGetSignerKeyHash), EFI_SUCCESS);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(buffer, Sha256Of(ModulusOf(leaf)));
  // A buffer that held a shorter digest is not written past its end.
  Bytes sha1 = OpenSslDigest(EVP_sha1(), Content());
  // 20 bytes cannot hold the 32-byte hash, so the call must refuse. sha1 is kept aside to show
  // that the buffer was left untouched.
  Bytes small = sha1;
  data = small.data();
  size = small.size();
  EXPECT_EQ(service.Pkcs7(Fixture("leaf_noattr_sha1.p7"), &root, &data, &size,
                          Pkcs7OpVerifyGetSignerKeyHash),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(small, sha1);
}

TEST(Pkcs7Verify, SignerWithoutEmbeddedIssuer) {
  Service service;
  Bytes p7 = Fixture("leaf_only_sha256.p7");
  // Neither value is one the call should leave, so null and 0 afterwards prove that both outputs
  // were written.
  UINT8* data = reinterpret_cast<UINT8*>(1);
  UINTN size = 7;
  EXPECT_EQ(service.Pkcs7(p7, nullptr, &data, &size, Pkcs7OpGetChainTop), EFI_SUCCESS);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  // An absent issuer is a valid answer when the certificate is asked for, but there is no key to
  // return, so the key code fails.
  EXPECT_EQ(service.Pkcs7(p7, nullptr, &data, &size, Pkcs7OpGetChainTopKey),
            EFI_SECURITY_VIOLATION);
  // After a verification trusted through the non-embedded issuer: still no chain-top key.
  Bytes inter = Fixture("inter.der");
  EXPECT_EQ(service.Verify(p7, &inter, ContentSha256(), Pkcs7OpVerifyGetChainTopKey),
            EFI_SECURITY_VIOLATION);
  // Trust came through the anchor, which is not in the message. The code still succeeds, since
  // having no embedded chain top is no error here.
  EXPECT_EQ(service.Verify(p7, &inter, ContentSha256(), Pkcs7OpVerifyGetChainTop), EFI_SUCCESS);
  // The signer is still there.
  ASSERT_EQ(service.Pkcs7(p7, nullptr, &data, &size, Pkcs7OpGetSigner), EFI_SUCCESS);
  EXPECT_EQ(Bytes(data, data + size), Fixture("leaf.der"));
}

TEST(Pkcs7Verify, CertificateLists) {
  Service service;
  Bytes p7 = Fixture("leaf_extra.p7");
  // Listed certificates as a sorted set of hex encodings.
  auto list = [&](UINT8 op, std::vector<std::string>* out) {
    // The service allocates the list through its caller allocator. The Service fixture records the
    // block and frees it in its destructor, so nothing is released here.
    UINT8* data = nullptr;
    UINTN size = 0;
    EFI_STATUS status = service.Pkcs7(p7, nullptr, &data, &size, op);
    if (status != EFI_SUCCESS) return status;
    EXPECT_EQ(size, 1u + 12u * data[0]);
    out->clear();
    for (size_t i = 0; i < data[0]; ++i) {
      Pkcs7CertificateListEntry e;
      // An entry starts at 1 + 12 * i, which is unaligned, so it is copied before its fields are
      // read.
      std::memcpy(&e, data + 1 + 12 * i, sizeof(e));
      const UINT8* der = reinterpret_cast<const UINT8*>(e.Address);
      EXPECT_TRUE(der >= p7.data() && der + e.Length <= p7.data() + p7.size());
      out->push_back(Hex(der, e.Length));
    }
    // Sorting lets the lists be compared without relying on the order in which certificates are
    // embedded.
    std::sort(out->begin(), out->end());
    return status;
  };
  std::vector<std::string> chain, others;
  ASSERT_EQ(list(Pkcs7OpListChainCertificates, &chain), EFI_SUCCESS);
  ASSERT_EQ(list(Pkcs7OpListOtherCertificates, &others), EFI_SUCCESS);
  std::vector<std::string> expectedChain = {Hex(Fixture("leaf.der")), Hex(Fixture("inter.der"))};
  std::sort(expectedChain.begin(), expectedChain.end());
  EXPECT_EQ(chain, expectedChain);
  // other.der is embedded but does not belong to the signer's chain, so it shows up here and
  // nowhere else. The two lists together cover the three certificates.
  EXPECT_EQ(others, std::vector<std::string>{Hex(Fixture("other.der"))});

  // The list is the output that needs memory from the caller's allocator. The flag stays set on
  // the service, so this check has to come last.
  service.failAllocations = true;
  EXPECT_EQ(list(Pkcs7OpListChainCertificates, &chain), EFI_SECURITY_VIOLATION);
}

TEST(Pkcs7Verify, DigestAlgorithmCode) {
  Service service;
  // The codes rise with the digest size: 0 for SHA-1, then 1, 2 and 3 for SHA-256, SHA-384 and
  // SHA-512.
  const std::pair<const char*, UINT8> cases[] = {{"leaf_noattr_sha1.p7", 0},
                                                 {"leaf_attr_sha256.p7", 1},
                                                 {"leaf_attr_sha384.p7", 2},
                                                 {"leaf_attr_sha512.p7", 3}};
  for (const auto& [name, code] : cases) {
    // 0xEE is none of the four codes, so a call that wrote nothing would be noticed. The incoming
    // size of 0 does not prevent the write, so the pointer must lead to at least one writable
    // byte.
    UINT8 byte = 0xEE;
    UINT8* data = &byte;
    UINTN size = 0;
    ASSERT_EQ(service.Pkcs7(Fixture(name), nullptr, &data, &size, Pkcs7OpGetDigestAlgorithm),
              EFI_SUCCESS);
    EXPECT_EQ(byte, code) << name;
    EXPECT_EQ(size, 1u);
  }
  // The outputs are present, but there is no byte behind them to write to.
  UINT8* none = nullptr;
  UINTN size = 0;
  EXPECT_EQ(service.Pkcs7(Fixture("leaf_attr_sha256.p7"), nullptr, &none, &size,
                          Pkcs7OpGetDigestAlgorithm),
            EFI_SECURITY_VIOLATION);
}

TEST(Pkcs7Verify, VerifyCertificateCode) {
  Service service;
  Bytes leaf = Fixture("leaf.der");
  Bytes inter = Fixture("inter.der");
  Bytes root = Fixture("root.der");
  Bytes noca = Fixture("noca.der");
  // For this code the first input is a certificate and not a SignedData, and the trusted input is
  // its issuer. Nothing is returned, so both outputs may be null.
  EXPECT_EQ(service.Pkcs7(leaf, &inter, nullptr, nullptr, Pkcs7OpVerifyCertificate), EFI_SUCCESS);
  EXPECT_EQ(service.Pkcs7(inter, &root, nullptr, nullptr, Pkcs7OpVerifyCertificate), EFI_SUCCESS);
  // Only a direct issuer counts. The root is two steps above the leaf, and no intermediate is
  // supplied that could join them.
  EXPECT_EQ(service.Pkcs7(leaf, &root, nullptr, nullptr, Pkcs7OpVerifyCertificate),
            EFI_SECURITY_VIOLATION);
  // Without an issuer there is nothing to check against. This differs from code 1, which then
  // checks the signature alone.
  EXPECT_EQ(service.Pkcs7(leaf, nullptr, nullptr, nullptr, Pkcs7OpVerifyCertificate),
            EFI_SECURITY_VIOLATION);
  // The trusted certificate's own capability is not examined.
  EXPECT_EQ(service.Pkcs7(Fixture("leaf2.der"), &noca, nullptr, nullptr, Pkcs7OpVerifyCertificate),
            EFI_SUCCESS);
}

TEST(Pkcs7Verify, SubjectNameCode) {
  Service service;
  char buffer[64];
  auto name = [&](const Bytes& cert, size_t size) {
    // The filler makes a missing terminator visible, since the string would then run on into x
    // characters.
    std::memset(buffer, 'x', sizeof(buffer));
    UINT8* data = reinterpret_cast<UINT8*>(buffer);
    UINTN n = size;
    EFI_STATUS status = service.Pkcs7(cert, nullptr, &data, &n, Pkcs7OpGetSubjectName);
    return status == EFI_SUCCESS ? std::string(buffer) : std::string("<failed>");
  };
  EXPECT_EQ(name(Fixture("leaf.der"), sizeof(buffer)), "Test Signer");
  // The size counts the terminator: 5 bytes hold four characters and a zero, so Test Signer is cut
  // to Test and the call still succeeds.
  EXPECT_EQ(name(Fixture("leaf.der"), 5), "Test");
  // With no common name in the subject, the complete name is written out as a list of its parts.
  EXPECT_EQ(name(Fixture("nocn.der"), sizeof(buffer)), "O=Sigverify Tests, OU=No Common Name");
  // There is no room even for the terminator, so this is a failure and not an empty name.
  EXPECT_EQ(name(Fixture("leaf.der"), 0), "<failed>");
  // A SignedData is refused here because this code expects a certificate.
  EXPECT_EQ(name(Fixture("leaf_attr_sha256.p7"), sizeof(buffer)), "<failed>");
}

TEST(Pkcs7Verify, CallRules) {
  Service service;
  Bytes p7 = Fixture("leaf_attr_sha256.p7");
  Bytes root = Fixture("root.der");
  Bytes garbage = {0xde, 0xad};
  UINT8* data = nullptr;
  UINTN size = 0;
  // Empty input: all 64 bits set, before anything else.
  EXPECT_EQ(service.state()->Protocol.Pkcs7Verify(service.protocol(), nullptr, 10, nullptr, 0,
                                                  &data, &size, Pkcs7OpVerify, 1),
            PKCS7_NO_INPUT_STATUS);
  EXPECT_EQ(service.state()->Protocol.Pkcs7Verify(service.protocol(), p7.data(), 0, nullptr, 0,
                                                  &data, &size, Pkcs7OpVerify, 1),
            0xFFFFFFFFFFFFFFFFull);
  // Code 0 parses nothing.
  EXPECT_EQ(service.Pkcs7(garbage, nullptr, nullptr, nullptr, Pkcs7OpNone), EFI_SUCCESS);
  // Codes beyond the known ones are refused even though message and anchor are good.
  for (UINT8 op : {UINT8{20}, UINT8{21}, UINT8{255}}) {
    EXPECT_EQ(service.Pkcs7(p7, &root, &data, &size, op), EFI_SECURITY_VIOLATION) << int(op);
  }
  // Missing outputs.
  for (UINT8 op = 1; op < Pkcs7OpCount; ++op) {
    if (op == Pkcs7OpVerifyTrustOnly || op == Pkcs7OpVerifyCertificate) continue;
    EXPECT_EQ(service.Pkcs7(p7, &root, nullptr, &size, op), EFI_SECURITY_VIOLATION) << int(op);
    EXPECT_EQ(service.Pkcs7(p7, &root, &data, nullptr, op), EFI_SECURITY_VIOLATION) << int(op);
  }
  // Code 4 without an anchor verifies like code 1 and then needs the outputs.
  EXPECT_EQ(service.Pkcs7(p7, nullptr, nullptr, nullptr, Pkcs7OpVerifyTrustOnly),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(service.Verify(p7, nullptr, ContentSha256(), Pkcs7OpVerifyTrustOnly), EFI_SUCCESS);
  // A trusted input that is neither a certificate nor a digest entry fails.
  Bytes bad(33, 0x30);
  EXPECT_EQ(service.Verify(p7, &bad, ContentSha256()), EFI_SECURITY_VIOLATION);
}

TEST(Pkcs7Verify, PoolIsWipedAfterEveryCall) {
  Service service;
  Bytes p7 = Fixture("leaf_ts.p7");
  Bytes root = Fixture("root.der");
  EXPECT_EQ(service.Verify(p7, &root, ContentSha256()), EFI_SUCCESS);
  // The pool's header comes first and is not part of the wiped data, so the check starts behind
  // it. The last 16 bytes of the data area are left out of the comparison.
  const uint8_t* data = service.pool().block() + sizeof(WorkPool);
  EXPECT_TRUE(AllZero(data, POOL_DATA_SIZE - 16));
  // The parsed record lived in the wiped pool, so the state must not keep a pointer to it.
  EXPECT_EQ(service.state()->Current, nullptr);
  // The wipe must also happen on the path where verification fails, so the check is repeated after
  // a refused digest.
  EXPECT_EQ(service.Verify(p7, &root, Sha256Of(Bytes{1})), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(AllZero(data, POOL_DATA_SIZE - 16));
}

TEST(Pkcs7Verify, NoPoolFailsEveryParsingCall) {
  Service service;
  service.state()->Pool = nullptr;
  Bytes p7 = Fixture("leaf_attr_sha256.p7");
  Bytes root = Fixture("root.der");
  EXPECT_EQ(service.Verify(p7, &root, ContentSha256()), EFI_SECURITY_VIOLATION);
  // Code 0 parses nothing and so needs no pool, which is why it still succeeds.
  EXPECT_EQ(service.Pkcs7(p7, nullptr, nullptr, nullptr, Pkcs7OpNone), EFI_SUCCESS);
}

}  // namespace

namespace {

// Embedded content other than Authenticode (here a time-stamp token's TSTInfo): bytes the caller
// passes must be that content, not any digest of the right size.
TEST(Pkcs7Verify, CallerBytesMustBeTheEmbeddedContent) {
  Service service;
  Bytes p7 = Fixture("tst_token.p7");
  Pool pool;
  SignedDataInfo* sd = ParseSignedData(pool, p7.data(), p7.size());
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(sd->Content, nullptr);
  // Taken from a local parse, so the test passes exactly the bytes that the token carries.
  Bytes tstInfo(sd->Content, sd->Content + sd->ContentSize);
  Bytes tsaRoot = Fixture("tsaroot.der");
  EXPECT_EQ(service.Verify(p7, &tsaRoot, tstInfo), EFI_SUCCESS);
  // A digest of the right size is not enough: content.bin is not what this token signs.
  EXPECT_EQ(service.Verify(p7, &tsaRoot, ContentSha256()), EFI_SECURITY_VIOLATION);
  Bytes changed = tstInfo;
  changed.back() ^= 1;
  EXPECT_EQ(service.Verify(p7, &tsaRoot, changed), EFI_SECURITY_VIOLATION);
  // Nothing passed: only the embedded content is checked.
  UINT8* none = nullptr;
  UINTN zero = 0;
  EXPECT_EQ(service.Pkcs7(p7, &tsaRoot, &none, &zero, Pkcs7OpVerify), EFI_SUCCESS);
}

}  // namespace

namespace {

// Writes the shortest length form, as DER requires, so a rebuilt element can be equal to its
// source byte for byte.
Bytes DerHeader(uint8_t tag, size_t length) {
  Bytes out{tag};
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    Bytes digits;
    // Takes the lowest byte first and inserts it at the front, which gives big-endian digits
    // without leading zeros. A length of 300 (0x12C) yields 01 2C, and with the count byte before
    // it 82 01 2C.
    for (size_t n = length; n != 0; n >>= 8) digits.insert(digits.begin(), uint8_t(n));
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  return out;
}

// Splits the content of the element at `at` into its children's whole encodings.
std::vector<Bytes> Children(const Bytes& b, size_t at) {
  // Leaves j at the first content byte and len at the content length. For 30 82 01 2C, len starts
  // as 0x82, two digits follow, and the result is j = at + 4 and len = 300. Input must be well
  // formed, with one-byte tags and definite lengths, because nothing is checked against the end of
  // b.
  size_t j = at + 1, len = b[j++];
  if (len & 0x80) {
    size_t n = len & 0x7F;
    len = 0;
    while (n-- > 0) len = (len << 8) | b[j++];
  }
  std::vector<Bytes> out;
  for (size_t i = j; i < j + len;) {
    size_t k = i + 1, l = b[k++];
    if (l & 0x80) {
      size_t n = l & 0x7F;
      l = 0;
      while (n-- > 0) l = (l << 8) | b[k++];
    }
    // The child runs from its tag at i to the end of its content at k + l, header included, so it
    // can be put back unchanged by Element.
    out.emplace_back(b.begin() + i, b.begin() + k + l);
    i = k + l;
  }
  return out;
}

// The length is computed from the parts, so after a change each enclosing element must be rebuilt
// as well, from the inside out.
Bytes Element(uint8_t tag, const std::vector<Bytes>& parts) {
  Bytes content;
  for (const Bytes& p : parts) content.insert(content.end(), p.begin(), p.end());
  Bytes out = DerHeader(tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The bare SignedData with its certificate set replaced by `certs`.
Bytes WithCertificates(const std::vector<Bytes>& certs) {
  Bytes bare = Fixture("leaf_attr_sha256.bare.p7");
  // The fields are version, digestAlgorithms, the encapsulated content, certificates and
  // signerInfos, so index 3 is the certificate set. The signature does not cover it, so replacing
  // it leaves the signature valid.
  std::vector<Bytes> fields = Children(bare, 0);
  fields[3] = Element(0xA0, certs);
  return Element(0x30, fields);
}

// The bare SignedData with the serial number of its SignerInfo's issuerAndSerialNumber replaced
// by `serial` (INTEGER content). The signature covers neither, so only the signer lookup can
// refuse what the serial names.
Bytes WithSignerSerial(const Bytes& serial) {
  // Walks down from signerInfos, the last field, to the first SignerInfo and then to its second
  // element, the issuer and serial number. The serial is element 1 of that pair. The lines after
  // the change rebuild the same levels in reverse, because each outer length depends on the inner
  // ones.
  std::vector<Bytes> fields = Children(Fixture("leaf_attr_sha256.bare.p7"), 0);
  std::vector<Bytes> signers = Children(fields.back(), 0);
  std::vector<Bytes> signer = Children(signers.at(0), 0);
  std::vector<Bytes> id = Children(signer.at(1), 0);
  id.at(1) = Element(0x02, {serial});
  signer[1] = Element(0x30, id);
  signers[0] = Element(0x30, signer);
  fields.back() = Element(0x31, signers);
  return Element(0x30, fields);
}

// The SignerInfo names its signer by issuer and exact serial number: a prefix of the signer's
// serial, or the serial 0 (stored empty once its leading zero is dropped), names no certificate.
TEST(Pkcs7Verify, SignerSerialMustMatchExactly) {
  X509* leaf = LoadX509(Fixture("leaf.der"));
  ASSERT_NE(leaf, nullptr);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
  // The serial is only borrowed from leaf, so its bytes are copied before the certificate is
  // freed.
  const Bytes number(serial->data, serial->data + serial->length);
  X509_free(leaf);
  // At least two bytes are needed so that dropping the last one still leaves a serial that is not
  // empty.
  ASSERT_GE(number.size(), 2u);
  ASSERT_LT(number[0], 0x80) << "the prefix must stay a positive minimal INTEGER";
  // Proves the splitting and rebuilding helpers lossless, so the refusals below can come only from
  // the changed serial.
  ASSERT_EQ(WithSignerSerial(number), Fixture("leaf_attr_sha256.bare.p7"))
      << "the rebuild changes nothing but the serial";
  // One byte more tests the opposite direction from the prefix: a comparison over the shorter of
  // the two lengths would accept both.
  Bytes longer = number;
  longer.push_back(0x01);
  const struct {
    const char* What;
    Bytes Serial;
    EFI_STATUS Expected;
  } cases[] = {
      {"the signer's own serial", number, EFI_SUCCESS},
      {"a prefix of the signer's serial", Bytes(number.begin(), number.end() - 1),
       EFI_SECURITY_VIOLATION},
      {"the signer's serial and one byte more", longer, EFI_SECURITY_VIOLATION},
      {"serial 0: empty once its leading zero is dropped", Bytes{0x00}, EFI_SECURITY_VIOLATION},
  };
  Service service;
  Bytes root = Fixture("root.der");
  for (const auto& c : cases) {
    EXPECT_EQ(service.Verify(WithSignerSerial(c.Serial), &root, ContentSha256()), c.Expected)
        << c.What;
  }
}

TEST(Pkcs7Verify, ExhaustedPoolFailsCleanly) {
  Bytes bare = Fixture("leaf_attr_sha256.bare.p7");
  // The inner call picks the certificate set from the SignedData and the outer one splits it into
  // whole certificates.
  std::vector<Bytes> certs = Children(Children(bare, 0)[3], 0);
  ASSERT_EQ(certs.size(), 2u);
  Service service;
  Bytes root = Fixture("root.der");
  // A few extra copies still fit the pool and verify.
  std::vector<Bytes> some = certs;
  // Makes 2 + 4 = 6 certificates. This shows that duplicates alone are no reason to refuse, so the
  // larger case fails for lack of room.
  for (int i = 0; i < 4; ++i) some.push_back(certs[1]);
  EXPECT_EQ(service.Verify(WithCertificates(some), &root, ContentSha256()), EFI_SUCCESS);
  // Sixty certificates do not fit 64 KiB of records: refused, nothing read out of bounds.
  std::vector<Bytes> many = certs;
  for (int i = 0; i < 58; ++i) many.push_back(certs[1]);
  EXPECT_EQ(service.Verify(WithCertificates(many), &root, ContentSha256()),
            EFI_SECURITY_VIOLATION);
  // Running out of room partway through must wipe the pool just like a finished call does.
  EXPECT_TRUE(AllZero(service.pool().block() + sizeof(WorkPool), POOL_DATA_SIZE - 16));
}

}  // namespace

namespace {

// The eContentType is not signed, the contentType attribute is: they must agree.
TEST(Pkcs7Verify, ContentTypeAttributeMustMatchTheEncapsulatedType) {
  Bytes p7 = Fixture("authenticode.p7");
  const Bytes indirect = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
  // The first match is the encapsulated content type, which comes before the certificates and the
  // signed attributes.
  size_t at = Find(p7, indirect.data(), indirect.size());
  ASSERT_NE(at, std::string::npos);
  Bytes retyped = p7;
  // Only the final OID byte changes, from 0x04 to 0x05, so the lengths stay right and the message
  // still parses.
  retyped[at + indirect.size() - 1] = 0x05;  // another type, read as opaque signed content
  Pool pool;
  SignedDataInfo* sd = ParseSignedData(pool, retyped.data(), retyped.size());
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(sd->Content, nullptr);
  Bytes content(sd->Content, sd->Content + sd->ContentSize);
  Service service;
  Bytes root = Fixture("root.der");
  // The unchanged message accepts the same bytes, so the refusal below comes from the type alone.
  EXPECT_EQ(service.Verify(p7, &root, content), EFI_SUCCESS);
  EXPECT_EQ(service.Verify(retyped, &root, content), EFI_SECURITY_VIOLATION);
}

}  // namespace

namespace {

// A detached SignedData without attributes made by libcrypto with a fresh key, and that key to
// sign hand-made DigestInfo blocks with.
struct MadeSignature {
  // Both objects are owned here and freed in the destructor, so an instance must not be copied.
  EVP_PKEY* Key = EVP_RSA_gen(2048);
  X509* Cert = X509_new();
  Bytes P7;
  MadeSignature(const Bytes& content) {
    // The field counts from zero, so 2 means a version 3 certificate.
    X509_set_version(Cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(Cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 3600);
    X509_set_pubkey(Cert, Key);
    X509_NAME* name = X509_get_subject_name(Cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("DigestInfo Test"), -1, -1, 0);
    // Subject and issuer are the same name and the certificate is signed with its own key, so it
    // is self-signed. Signing comes after the other fields are set, since it covers them.
    X509_set_issuer_name(Cert, name);
    X509_sign(Cert, Key, EVP_sha256());
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // Without attributes the signature is computed directly over the content digest, so a
    // DigestInfo built from that digest can take its place. The binary flag keeps line endings
    // from being converted before hashing.
    CMS_ContentInfo* cms =
        CMS_sign(Cert, Key, nullptr, in, CMS_DETACHED | CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP);
    unsigned char* der = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &der);
    P7.assign(der, der + n);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
  ~MadeSignature() {
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
  // PKCS#1 v1.5 signature over the given DigestInfo bytes.
  Bytes SignBlock(const Bytes& digestInfo) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Key, nullptr);
    EVP_PKEY_sign_init(ctx);
    // No digest is set on the context, so OpenSSL pads and signs the bytes exactly as given and
    // does not add a DigestInfo of its own. That is what lets a malformed block be signed at all.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t n = 0;
    // The first call only asks for the size, 256 bytes for a 2048-bit key, and the second one
    // signs.
    EVP_PKEY_sign(ctx, nullptr, &n, digestInfo.data(), digestInfo.size());
    Bytes out(n);
    EVP_PKEY_sign(ctx, out.data(), &n, digestInfo.data(), digestInfo.size());
    EVP_PKEY_CTX_free(ctx);
    return out;
  }
};

// The SignerInfo names SHA-256: its signature's DigestInfo must name SHA-256 too, in DER, not
// merely end in the right 32 bytes.
TEST(Pkcs7Verify, SignatureDigestInfoMustNameTheSignerInfoDigest) {
  Bytes content = Content();
  Bytes digest = ContentSha256();
  MadeSignature made(content);
  Pool pool;
  SignedDataInfo* sd = ParseSignedData(pool, made.P7.data(), made.P7.size());
  ASSERT_NE(sd, nullptr);
  size_t at = Find(made.P7, sd->SignerInfo->EncryptedDigest, sd->SignerInfo->EncryptedDigestSize);
  ASSERT_NE(at, std::string::npos);
  // Works on a copy, so made.P7 and the pointers in sd stay valid. The new signature must be as
  // long as the old one, which the loop asserts before calling this.
  auto withSignature = [&](const Bytes& signature) {
    Bytes p7 = made.P7;
    std::copy(signature.begin(), signature.end(), p7.begin() + at);
    return p7;
  };
  // The prefixes end in 04 20, the header of a 32-byte octet string, and the digest completes it.
  // For SHA-256 the outer length 0x31 is 49: 15 bytes of algorithm, 2 of header and 32 of digest.
  auto digestInfo = [&](const char* prefixHex) {
    Bytes out = FromHex(prefixHex);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
  };
  struct Case {
    const char* What;
    const char* Prefix;
    EFI_STATUS Expected;
  };
  // The digest bytes are right in every row, so only the part before them decides. Leaving out the
  // NULL shortens the block by two bytes, 0x31 to 0x2f, and is accepted. The long form 81 31
  // states the same 49 bytes in a way DER does not allow.
  const Case cases[] = {
      {"SHA-256", "3031300d060960864801650304020105000420", EFI_SUCCESS},
      {"SHA-512 named over a SHA-256 digest", "3031300d060960864801650304020305000420",
       EFI_SECURITY_VIOLATION},
      {"SHA-1 named", "302d300906052b0e03021a05000420", EFI_SECURITY_VIOLATION},
      {"SHA-256 without the NULL (its other DER form)", "302f300b06096086480165030402010420",
       EFI_SUCCESS},
      {"long-form length", "308131300d060960864801650304020105000420", EFI_SECURITY_VIOLATION},
  };
  Service service;
  // The signature made by the library must pass first, or the refusals below would prove nothing.
  ASSERT_EQ(service.Verify(made.P7, nullptr, digest), EFI_SUCCESS);
  for (const Case& c : cases) {
    Bytes signature = made.SignBlock(digestInfo(c.Prefix));
    ASSERT_EQ(signature.size(), sd->SignerInfo->EncryptedDigestSize);
    EXPECT_EQ(service.Verify(withSignature(signature), nullptr, digest), c.Expected) << c.What;
  }
}

}  // namespace
