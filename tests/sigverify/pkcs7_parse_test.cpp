// SignedData parsing over the OpenSSL- and sbsign-made fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sigverify/oid.h"
#include "sigverify/pkcs7_signed_data.h"
#include "tests/sigverify/pkcs7_test_support.h"

using namespace pkcs7test;

namespace {

// Feeds ParseSignedData fixture files and altered copies of them, and checks either the record it
// builds or that it returns null. The record is made in the Pool handed in and also points into
// the input bytes, so a test must keep both the Pool and the Bytes alive for as long as it reads
// the record. Positive tests parse a fixture and compare fields with the raw bytes or with OpenSSL
// digests. Negative tests change bytes without changing lengths, so that the altered element is
// what gets refused and not a broken outer length.
SignedDataInfo* Parse(const Pool& pool, const Bytes& p7) {
  return ParseSignedData(pool.get(), p7.data(), p7.size());
}

// Walks the singly linked Certificates list, which ends at a null Next; a null head counts as 0.
size_t CertificateCount(const SignedDataInfo* sd) {
  size_t n = 0;
  for (const CertificateInfo* c = sd->Certificates; c != nullptr; c = c->Next) ++n;
  return n;
}

// Overwrites the first match in place, working on its own copy of the data. The two patterns must
// have the same length: the enclosing DER lengths are not recomputed, and a longer replacement
// would run over the bytes that follow. A missing pattern throws, because an unchanged fixture
// would otherwise be tested under the wrong name.
Bytes Replaced(Bytes data, const Bytes& from, const Bytes& to) {
  size_t at = Find(data, from.data(), from.size());
  if (at == std::string::npos) throw std::runtime_error("pattern not in fixture");
  std::copy(to.begin(), to.end(), data.begin() + at);
  return data;
}

TEST(Pkcs7Parse, BareAndWrappedFormsGiveTheSameRecord) {
  for (const char* name : {"leaf_noattr_sha256", "leaf_attr_sha256"}) {
    // One pool for each parse, since both records are compared after the second parse has run.
    Pool a, b;
    Bytes wrapped = Fixture(std::string(name) + ".p7");
    Bytes bare = Fixture(std::string(name) + ".bare.p7");
    SignedDataInfo* x = Parse(a, wrapped);
    SignedDataInfo* y = Parse(b, bare);
    ASSERT_NE(x, nullptr) << name;
    ASSERT_NE(y, nullptr) << name;
    EXPECT_TRUE(OidIs(&x->ContentType, KnownOid::Pkcs7Data));
    EXPECT_TRUE(OidIs(&y->ContentType, KnownOid::Pkcs7Data));
    EXPECT_TRUE(OidIs(&x->DigestAlgorithm, KnownOid::Sha256));
    EXPECT_EQ(CertificateCount(x), 2u);
    EXPECT_EQ(CertificateCount(y), 2u);
    EXPECT_EQ(Hex(x->SignerInfo->EncryptedDigest, x->SignerInfo->EncryptedDigestSize),
              Hex(y->SignerInfo->EncryptedDigest, y->SignerInfo->EncryptedDigestSize));
    EXPECT_EQ(x->SignerInfo->SerialLength, y->SignerInfo->SerialLength);
    // Input is the caller's own pointer, not a copy, which is why the buffer has to outlive the
    // record.
    EXPECT_EQ(x->Input, wrapped.data());
    EXPECT_EQ(x->Content, nullptr);
  }
}

TEST(Pkcs7Parse, SignedAttributesAreKeptWithTheSetTag) {
  Pool pool;
  Bytes p7 = Fixture("leaf_attr_sha256.p7");
  SignedDataInfo* sd = Parse(pool, p7);
  ASSERT_NE(sd, nullptr);
  const SignerInfoRecord* si = sd->SignerInfo;
  ASSERT_NE(si->SignedAttributes, nullptr);
  // 0x31 is the SET OF tag. The signature over authenticated attributes is computed with this tag
  // and not with the [0] tag of the message, so the kept bytes can be hashed as they stand.
  EXPECT_EQ(si->SignedAttributes[0], 0x31);
  // The search leaves out the first byte, the one that differs between record and message. The
  // rest is found at `at`, so the original tag is at `at - 1`; seeing 0xA0 there also shows that
  // the parser did not patch the input.
  size_t at = Find(p7, si->SignedAttributes + 1, si->SignedAttributesSize - 1);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(p7[at - 1], 0xA0);  // [0] IMPLICIT in the encoding
  // The messageDigest attribute must carry the hash of the detached content, which the parser
  // itself is not given.
  EXPECT_EQ(Hex(si->MessageDigest, si->MessageDigestSize), Hex(Sha256Of(Fixture("content.bin"))));
  EXPECT_TRUE(OidIs(&si->ContentTypeAttribute, KnownOid::Pkcs7Data));
  EXPECT_GT(si->SigningTime, 1700000000u);  // made after 2023
  EXPECT_EQ(sd->Nested, nullptr);
}

// One input that must not parse; What is printed when it does.
struct RefusedCase {
  const char* What;
  Bytes Input;
};

TEST(Pkcs7Parse, RefusedStructures) {
  Bytes attr = Fixture("leaf_attr_sha256.p7");
  // A whole OID element: tag 06, length 9, then nine value bytes. Changing the last byte alone
  // names another attribute and keeps all 11 bytes in place.
  const Bytes messageDigestOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
  Bytes otherOid = messageDigestOid;
  otherOid.back() = 0x06;  // counterSignature: an attribute that is skipped
  // Serves as the template for the envelopedData OID, which differs from it in the last byte.
  const Bytes dataOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
  Bytes enveloped = dataOid;
  enveloped.back() = 0x03;  // a ContentInfo of another type
  const std::vector<RefusedCase> cases = {
      {"no certificates field", Fixture("leaf_nocerts.p7")},
      {"crls field before signerInfos", Fixture("leaf_crls.p7")},
      {"MD5 in digestAlgorithms", Fixture("leaf_md5.p7")},
      {"SignerInfo version 3 (subjectKeyIdentifier)", Fixture("leaf_keyid.p7")},
      {"authenticated attributes without messageDigest", Replaced(attr, messageDigestOid, otherOid)},
      {"ContentInfo of envelopedData", Replaced(attr, {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                       0x0d, 0x01, 0x07, 0x02},
                                                enveloped)},
      // SET { SEQUENCE { sha1 }, OCTET STRING }: a first entry that reads, then no AlgorithmIdentifier.
      {"digestAlgorithms holding an element that is no AlgorithmIdentifier",
       Replaced(attr, {0x31, 0x0d, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01},
                {0x31, 0x0d, 0x30, 0x07, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x04, 0x02, 0x00, 0x00})},
      {"empty SEQUENCE", Bytes{0x30, 0x00}},
      {"empty input", Bytes{}},
  };
  for (const RefusedCase& c : cases) {
    // A new pool for each case, so a refusal cannot come from space used up by an earlier one. For
    // the empty input, data() may be null and the size is 0.
    Pool pool;
    EXPECT_EQ(ParseSignedData(pool, c.Input.data(), c.Input.size()), nullptr) << c.What;
  }
}

// The certificate set holds certificates only: an element of another tag in place of the last one
// (a [1] used to end the list unread) fails the parse.
TEST(Pkcs7Parse, CertificateSetHoldsOnlyCertificates) {
  const Bytes p7 = Fixture("leaf_attr_sha256.p7");
  Pool pool;
  // The unchanged message is parsed first, both to show that it is accepted and to find where its
  // last certificate starts.
  SignedDataInfo* sd = Parse(pool, p7);
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(sd->Certificates, nullptr);
  const CertificateInfo* last = sd->Certificates;
  while (last->Next != nullptr) last = last->Next;
  // Der points into p7, so the difference is the offset of the certificate's tag byte. This works
  // only against the very buffer that was parsed.
  const size_t at = static_cast<size_t>(last->Der - p7.data());
  // Context tag [1] primitive, [1] constructed, and a universal SET. Only the tag byte changes, so
  // the element's length still fits the set around it.
  for (uint8_t tag : {uint8_t{0x81}, uint8_t{0xA1}, uint8_t{0x31}}) {
    Bytes changed = p7;
    changed[at] = tag;
    Pool again;
    EXPECT_EQ(ParseSignedData(again, changed.data(), changed.size()), nullptr) << "tag " << int{tag};
  }
}

TEST(Pkcs7Parse, EmbeddedDataIsIgnored) {
  Pool pool;
  Bytes p7 = Fixture("leaf_embedded.p7");
  SignedDataInfo* sd = Parse(pool, p7);
  ASSERT_NE(sd, nullptr);
  // The content is present in this message, yet the record looks like that of a detached one: the
  // caller has to supply the data or its digest.
  EXPECT_EQ(sd->Content, nullptr);
  EXPECT_EQ(sd->ContentSize, 0u);
}

TEST(Pkcs7Parse, AuthenticodeRecordsIndirectDataAndImageDigest) {
  Pool pool;
  Bytes p7 = Fixture("authenticode.p7");
  SignedDataInfo* sd = Parse(pool, p7);
  ASSERT_NE(sd, nullptr);
  EXPECT_TRUE(OidIs(&sd->ContentType, KnownOid::AuthenticodeIndirectData));
  ASSERT_NE(sd->Content, nullptr);
  // Content is SpcIndirectDataContent's content: it starts with the data attribute SEQUENCE,
  // right after the SEQUENCE header inside [0].
  EXPECT_EQ(sd->Content[0], 0x30);
  // The two bytes before Content are the SEQUENCE header, tag then length. Comparing one length
  // byte with ContentSize relies on DER's short form, so the fixture's content must stay below 128
  // bytes.
  EXPECT_EQ(sd->Content[-2], 0x30);
  EXPECT_EQ(sd->Content[-1], sd->ContentSize);
  ASSERT_EQ(sd->EmbeddedDigestSize, 32u);
  // The image digest is the last 32 bytes of the indirect data.
  EXPECT_EQ(Hex(sd->EmbeddedDigest, 32), Hex(sd->Content + sd->ContentSize - 32, 32));
}

TEST(Pkcs7Parse, TimeStampTokenBecomesTheNestedRecord) {
  Pool pool;
  Bytes p7 = Fixture("leaf_ts.p7");
  SignedDataInfo* sd = Parse(pool, p7);
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(sd->Nested, nullptr);
  ASSERT_NE(sd->TimeStampInfo, nullptr);
  // Both fields hold the same pointer: the outer record refers to the token's signer information
  // and has no copy of its own.
  EXPECT_EQ(sd->TimeStampInfo, sd->Nested->TimeStampInfo);
  EXPECT_TRUE(OidIs(&sd->Nested->ContentType, KnownOid::TimeStampTokenInfo));
  const SignerInfoRecord* tst = sd->TimeStampInfo;
  EXPECT_TRUE(OidIs(&tst->DigestAlgorithm, KnownOid::Sha256));
  // A time stamp covers the outer signature value, not the signed content, so the digest is taken
  // over EncryptedDigest.
  Bytes signature(sd->SignerInfo->EncryptedDigest,
                  sd->SignerInfo->EncryptedDigest + sd->SignerInfo->EncryptedDigestSize);
  EXPECT_EQ(Hex(tst->MessageDigest, tst->MessageDigestSize), Hex(Sha256Of(signature)));
  EXPECT_GT(tst->SigningTime, 1700000000u);
  // Must stop the test on failure, because the next line reads entry 1.
  ASSERT_EQ(tst->IssuerName.EntryCount, 2u);
  EXPECT_STREQ(tst->IssuerName.Entries[1].Value, "Test Time Stamp Authority");
  // The token's own content is the TSTInfo it stamps.
  ASSERT_NE(sd->Nested->Content, nullptr);
  EXPECT_EQ(sd->Nested->Content[0], 0x30);
}

TEST(Pkcs7Parse, UnusableTokensLeaveTheOuterSignedData) {
  for (const char* name : {"leaf_ts_nonce.p7", "leaf_ts_policy.p7"}) {
    Pool pool;
    Bytes p7 = Fixture(name);
    SignedDataInfo* sd = Parse(pool, p7);
    // A token that cannot be used does not fail the outer parse. Both time stamp fields stay null,
    // and a reader of the record must test them before use.
    ASSERT_NE(sd, nullptr) << name;
    EXPECT_EQ(sd->Nested, nullptr) << name;
    EXPECT_EQ(sd->TimeStampInfo, nullptr) << name;
  }
}

TEST(Pkcs7Parse, TokenAloneParsesWithItsTstInfo) {
  Pool pool;
  Bytes p7 = Fixture("tst_token.p7");
  SignedDataInfo* sd = Parse(pool, p7);
  ASSERT_NE(sd, nullptr);
  // A token parsed on its own fills TimeStampInfo at the top level, where an outer message would
  // take it from Nested.
  EXPECT_NE(sd->TimeStampInfo, nullptr);
  // OpenSSL's token signs a signing-certificate attribute.
  EXPECT_NE(sd->SignerInfo->SigningCertificateHash, nullptr);
  // 20 bytes is the length of a SHA-1 hash.
  EXPECT_EQ(sd->SignerInfo->SigningCertificateHashSize, 20u);
}

TEST(Pkcs7Parse, PssParameters) {
  Pool a, b;
  Bytes fullBytes = Fixture("leaf_pss_sha256.p7");
  Bytes hashOnlyBytes = Fixture("leaf_pss_hashonly.p7");
  SignedDataInfo* full = Parse(a, fullBytes);
  SignedDataInfo* hashOnly = Parse(b, hashOnlyBytes);
  ASSERT_NE(full, nullptr);
  ASSERT_NE(hashOnly, nullptr);
  // Receives the signature scheme that the algorithm OID stands for.
  UINT32 x = 0;
  EXPECT_TRUE(OidIsPkcs1Algorithm(&full->SignerInfo->SignatureAlgorithm, &x));
  EXPECT_EQ(x, PKCS1_RSASSA_PSS);
  // 32 bytes of salt, as long as the SHA-256 digest it goes with.
  EXPECT_EQ(full->SignerInfo->PssSaltLength, 32u);
  EXPECT_TRUE(OidIs(&full->SignerInfo->PssHashAlgorithm, KnownOid::Sha256));
  EXPECT_TRUE(OidIs(&full->SignerInfo->PssMaskHashAlgorithm, KnownOid::Sha256));
  EXPECT_EQ(hashOnly->SignerInfo->PssSaltLength, 0u);
  EXPECT_TRUE(OidIs(&hashOnly->SignerInfo->PssHashAlgorithm, KnownOid::Sha256));
}

// Every truncation fails inside an exactly-sized buffer; a trailing byte is harmless.
TEST(Pkcs7Parse, EveryPrefixFailsAndATrailingByteIsAccepted) {
  for (const char* name : {"leaf_attr_sha256.p7", "leaf_ts.p7", "authenticode.p7"}) {
    Bytes p7 = Fixture(name);
    for (size_t n = 0; n < p7.size(); ++n) {
      // The heap block is exactly n bytes, so a memory checker can catch a read past the prefix,
      // which the full vector would hide. For n = 0 one byte is still allocated, but the parser is
      // told 0.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[n == 0 ? 1 : n]);
      std::memcpy(exact.get(), p7.data(), n);
      Pool pool;
      ASSERT_EQ(ParseSignedData(pool, exact.get(), n), nullptr) << name << " prefix " << n;
    }
    Bytes longer = p7;
    // The outer DER length ends before this byte, so the parser has no reason to reach it.
    longer.push_back(0);
    Pool pool;
    EXPECT_NE(ParseSignedData(pool, longer.data(), longer.size()), nullptr) << name;
  }
}

}  // namespace
