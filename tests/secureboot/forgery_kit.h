// What an attacker builds signed updates from: DER pieces, certificates with any key in them,
// PKCS#7 SignedData put together field by field, EFI_VARIABLE_AUTHENTICATION_2 descriptors, and
// the classic forgeries of RSA signatures under small exponents (the block itself for e = 1, an
// integer root with trailing garbage for e = 2 and e = 3). Genuine signatures come from OpenSSL with
// the fixture keys of tests/fixtures/secureboot (the owner's keys stand in for the publisher of the
// public, signed objects an attacker can collect; "stranger" is the attacker's own).
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/secureboot/secure_boot_rig.h"
#include "tests/sigverify/asn1_test_support.h"

namespace forge {

using sbtest::Bytes;

// ---- DER (the builder of the certificate tests, and a minimal INTEGER of a magnitude) ----

using asn1test::Cat;
using asn1test::Octets;
using asn1test::Seq;
using asn1test::Tlv;
inline Bytes SetOf(std::initializer_list<Bytes> parts) { return asn1test::Set(parts); }
inline Bytes BitString(const Bytes& b) { return asn1test::Bits(b); }
inline Bytes Context(int n, const Bytes& content) { return Tlv(static_cast<uint8_t>(0xA0 | n), content); }
// A minimal non-negative INTEGER of an unsigned big-endian magnitude.
inline Bytes Int(Bytes magnitude) {
  while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.erase(magnitude.begin());
  if (magnitude.empty()) magnitude.push_back(0);
  if (magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0x00);
  return asn1test::Int(magnitude);
}
inline Bytes Small(uint64_t v) {
  Bytes b;
  for (; v != 0; v >>= 8) b.insert(b.begin(), static_cast<uint8_t>(v));
  return Int(b);
}

inline const Bytes kSha1 = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
inline const Bytes kSha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
inline const Bytes kSha512 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
inline const Bytes kRsaEncryption = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
inline const Bytes kSha256WithRsa = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
inline const Bytes kData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
inline const Bytes kContentTypeAttr = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
inline const Bytes kMessageDigestAttr = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
inline Bytes AlgId(const Bytes& oid) { return Seq({oid, Bytes{0x05, 0x00}}); }

// ---- hashing and RSA with OpenSSL ----

inline Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

inline Bytes DigestInfoSha256(const Bytes& digest) {
  return Seq({AlgId(kSha256), Octets(digest)});
}

// The EMSA-PKCS1-v1_5 block a signer makes for `digestInfo` under a k-byte modulus.
inline Bytes V15Block(size_t k, const Bytes& digestInfo) {
  Bytes block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - digestInfo.size() - 1] = 0x00;
  std::copy(digestInfo.begin(), digestInfo.end(), block.end() - static_cast<long>(digestInfo.size()));
  return block;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
inline BnPtr Bn(const Bytes& b) { return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_free); }
inline Bytes BnBytes(const BIGNUM* x, size_t size) {
  Bytes out(size);
  BN_bn2binpad(x, out.data(), static_cast<int>(size));
  return out;
}

// Bleichenbacher's forgery for a verifier that reads the DigestInfo and ignores what follows it:
// the smallest s whose e-th power (no reduction: it stays below the modulus) begins with
// 00 01 FF x 8 00 DigestInfo; the rest of the block is whatever the root leaves there.
inline Bytes RootForgery(size_t k, const Bytes& digestInfo, unsigned e) {
  Bytes prefix = Cat({Bytes{0x00, 0x01}, Bytes(8, 0xFF), Bytes{0x00}, digestInfo});
  Bytes target = prefix;
  target.resize(k, 0x00);
  BnPtr t = Bn(target), s(BN_new(), BN_free), power(BN_new(), BN_free), exponent(BN_new(), BN_free);
  BN_CTX* ctx = BN_CTX_new();
  BN_set_word(exponent.get(), e);
  BN_zero(s.get());
  // Bit by bit from the top: the integer e-th root of the target, then one more.
  for (int bit = BN_num_bits(t.get()) / static_cast<int>(e) + 1; bit >= 0; --bit) {
    BN_set_bit(s.get(), bit);
    BN_exp(power.get(), s.get(), exponent.get(), ctx);
    if (BN_cmp(power.get(), t.get()) > 0) BN_clear_bit(s.get(), bit);
  }
  BN_add_word(s.get(), 1);
  BN_exp(power.get(), s.get(), exponent.get(), ctx);
  Bytes block = BnBytes(power.get(), k);
  BN_CTX_free(ctx);
  if (!std::equal(prefix.begin(), prefix.end(), block.begin())) {
    throw std::runtime_error("the root forgery did not keep its prefix");
  }
  return BnBytes(s.get(), k);
}

// ---- parties: a key and its certificate ----

struct Party {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  Bytes certDer;
  Bytes subject;   // DER Name
  Bytes issuer;    // DER Name
  Bytes serial;    // DER INTEGER
  Bytes modulus;   // unsigned big-endian
  Bytes exponent;  // unsigned big-endian
};

inline Bytes DerOf(int (*i2d)(const void*, unsigned char**), const void* object) {
  unsigned char* out = nullptr;
  const int n = i2d(object, &out);
  if (n <= 0) throw std::runtime_error("i2d failed");
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

inline Bytes BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no RSA parameter");
  Bytes out = BnBytes(bn, static_cast<size_t>(BN_num_bytes(bn)));
  BN_free(bn);
  return out;
}

inline Party PartyOf(std::shared_ptr<EVP_PKEY> key, std::shared_ptr<X509> cert) {
  Party p;
  p.key = std::move(key);
  p.cert = std::move(cert);
  p.certDer = DerOf(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_X509), p.cert.get());
  p.subject = DerOf(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_X509_NAME),
                    X509_get_subject_name(p.cert.get()));
  p.issuer = DerOf(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_X509_NAME),
                   X509_get_issuer_name(p.cert.get()));
  p.serial = DerOf(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_ASN1_INTEGER),
                   X509_get0_serialNumber(p.cert.get()));
  p.modulus = BnParam(p.key.get(), "n");
  p.exponent = BnParam(p.key.get(), "e");
  return p;
}

// A fixture key and certificate of tests/fixtures/secureboot.
inline Party Fixture(const std::string& name) {
  auto open = [](const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) throw std::runtime_error("missing fixture " + path);
    return f;
  };
  FILE* kf = open(sbtest::FixturePath(name + ".key").string());
  std::shared_ptr<EVP_PKEY> key(PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(kf);
  FILE* cf = open(sbtest::FixturePath(name + ".crt").string());
  std::shared_ptr<X509> cert(PEM_read_X509(cf, nullptr, nullptr, nullptr), X509_free);
  std::fclose(cf);
  if (!key || !cert) throw std::runtime_error("unreadable fixture " + name);
  return PartyOf(key, cert);
}

// A PKCS#1 v1.5 SHA-256 signature over `digest` with the party's private key.
inline Bytes SignDigest(EVP_PKEY* key, const Bytes& digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t length = 0;
  EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size());
  Bytes sig(length);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(), digest.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  sig.resize(length);
  return sig;
}

// SubjectPublicKeyInfo of an RSA key of any modulus and exponent.
inline Bytes RsaSpki(const Bytes& modulus, const Bytes& exponent) {
  return Seq({AlgId(kRsaEncryption), BitString(Seq({Int(modulus), Int(exponent)}))});
}

// A name of one commonName.
inline Bytes CommonName(const std::string& cn) { return Seq({asn1test::CommonName(cn)}); }

struct CertSpec {
  Bytes serial;   // DER INTEGER
  Bytes issuer;   // DER Name
  Bytes subject;  // DER Name
  Bytes spki;
  bool ca = true;
};

inline Bytes TbsOf(const CertSpec& c) {
  const Bytes basicConstraints = {0x06, 0x03, 0x55, 0x1D, 0x13};
  const Bytes extensions = Context(
      3, Seq({Seq({basicConstraints, Bytes{0x01, 0x01, 0xFF},
                   Octets(c.ca ? Seq({Bytes{0x01, 0x01, 0xFF}}) : Seq({}))})}));
  const std::string from = "250101000000Z", to = "491231235959Z";
  return Seq({Context(0, Small(2)), c.serial, AlgId(kSha256WithRsa), c.issuer,
              Seq({Tlv(0x17, Bytes(from.begin(), from.end())), Tlv(0x17, Bytes(to.begin(), to.end()))}),
              c.subject, c.spki, extensions});
}

// A v3 certificate signed with `signer`, or carrying `signature` as it is.
inline Bytes MakeCert(const CertSpec& c, EVP_PKEY* signer, const Bytes& signature = {}) {
  const Bytes tbs = TbsOf(c);
  const Bytes sig = signer != nullptr ? SignDigest(signer, Sha256(tbs)) : signature;
  return Seq({tbs, AlgId(kSha256WithRsa), BitString(sig)});
}

// A fresh key of the attacker's own with a certificate it signs itself.
inline Party FreshParty(const std::string& cn) {
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  CertSpec fields{Small(0x5EED), CommonName(cn), CommonName(cn),
                RsaSpki(BnParam(key.get(), "n"), BnParam(key.get(), "e"))};
  const Bytes der = MakeCert(fields, key.get());
  const unsigned char* p = der.data();
  std::shared_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  return PartyOf(key, cert);
}

// ---- PKCS#7 SignedData ----

struct SignerSpec {
  Bytes issuer;  // DER Name
  Bytes serial;  // DER INTEGER
  Bytes digestAlgorithm = AlgId(kSha256);
  Bytes signedAttributes;  // the attributes (content of the [0] IMPLICIT SET); empty: none
  Bytes signatureAlgorithm = AlgId(kRsaEncryption);
  Bytes signature;
};

inline Bytes SignerInfo(const SignerSpec& s) {
  Bytes attrs = s.signedAttributes.empty() ? Bytes{} : Tlv(0xA0, s.signedAttributes);
  return Seq({Small(1), Seq({s.issuer, s.serial}), s.digestAlgorithm, attrs, s.signatureAlgorithm,
              Octets(s.signature)});
}

// contentType data and messageDigest, as signed attributes.
inline Bytes SignedAttributes(const Bytes& messageDigest) {
  return Cat({Seq({kContentTypeAttr, SetOf({kData})}),
              Seq({kMessageDigestAttr, SetOf({Octets(messageDigest)})})});
}
// What a signer signs when there are signed attributes: their DER as a SET.
inline Bytes SignedAttributesToSign(const Bytes& attributes) { return Tlv(0x31, attributes); }

struct SignedDataSpec {
  Bytes digestAlgorithms = SetOf({AlgId(kSha256)});
  Bytes embeddedContent;  // empty: detached
  std::vector<Bytes> certificates;
  std::vector<Bytes> signerInfos;
};

// A bare SignedData, as the authentication descriptor carries it.
inline Bytes SignedData(const SignedDataSpec& s) {
  Bytes contentInfo = s.embeddedContent.empty()
                          ? Seq({kData})
                          : Seq({kData, Context(0, Octets(s.embeddedContent))});
  Bytes certs;
  for (const Bytes& c : s.certificates) certs.insert(certs.end(), c.begin(), c.end());
  Bytes infos;
  for (const Bytes& i : s.signerInfos) infos.insert(infos.end(), i.begin(), i.end());
  return Seq({Small(1), s.digestAlgorithms, contentInfo, Tlv(0xA0, certs), Tlv(0x31, infos)});
}

// The party's genuine signature over `signedBytes`, with or without signed attributes.
inline Bytes GenuineSignerInfo(const Party& p, const Bytes& signedBytes, bool attributes = false) {
  SignerSpec s{p.issuer, p.serial};
  if (attributes) {
    s.signedAttributes = SignedAttributes(Sha256(signedBytes));
    s.signature = SignDigest(p.key.get(), Sha256(SignedAttributesToSign(s.signedAttributes)));
  } else {
    s.signature = SignDigest(p.key.get(), Sha256(signedBytes));
  }
  return SignerInfo(s);
}

inline Bytes GenuineSignedData(const Party& p, const Bytes& signedBytes, bool attributes = false) {
  return SignedData({.certificates = {p.certDer},
                     .signerInfos = {GenuineSignerInfo(p, signedBytes, attributes)}});
}

// ---- the variable update ----

struct Update {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  Bytes timestamp;  // 16 bytes of EFI_TIME
  Bytes payload;

  // What the descriptor's signature covers.
  Bytes SignedBytes() const {
    Bytes b;
    for (char16_t c : name) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
    const auto* g = reinterpret_cast<const uint8_t*>(&guid);
    b.insert(b.end(), g, g + sizeof(EFI_GUID));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
    b.insert(b.end(), timestamp.begin(), timestamp.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
  // EFI_VARIABLE_AUTHENTICATION_2 with `signedData`, then the payload.
  Bytes With(const Bytes& signedData) const {
    Bytes b = timestamp;
    const uint32_t length = static_cast<uint32_t>(24 + signedData.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(length >> (8 * i)));
    b.insert(b.end(), {0x00, 0x02, 0xF1, 0x0E});
    const auto* g = reinterpret_cast<const uint8_t*>(&EFI_CERT_TYPE_PKCS7_GUID);
    b.insert(b.end(), g, g + sizeof(EFI_GUID));
    b.insert(b.end(), signedData.begin(), signedData.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
};

// EFI_TIME of a day in 2025 or later at hh:00:00.
inline Bytes Time(int year, int month, int day, int hour = 10) {
  Bytes t(16, 0);
  t[0] = static_cast<uint8_t>(year);
  t[1] = static_cast<uint8_t>(year >> 8);
  t[2] = static_cast<uint8_t>(month);
  t[3] = static_cast<uint8_t>(day);
  t[4] = static_cast<uint8_t>(hour);
  return t;
}

// One EFI_SIGNATURE_LIST of one entry.
inline Bytes SignatureList(const EFI_GUID& type, const Bytes& data) {
  Bytes list;
  const auto* g = reinterpret_cast<const uint8_t*>(&type);
  list.insert(list.end(), g, g + sizeof(EFI_GUID));
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) list.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(static_cast<uint32_t>(28 + 16 + data.size()));
  u32(0);
  u32(static_cast<uint32_t>(16 + data.size()));
  const Bytes owner = {0x1E, 0x5A, 0x1E, 0x5A, 0xC0, 0x5E, 0x00, 0x4B, 0x80, 0x00, 0, 0, 0, 0, 0, 0x0A};
  list.insert(list.end(), owner.begin(), owner.end());
  list.insert(list.end(), data.begin(), data.end());
  return list;
}

}  // namespace forge
