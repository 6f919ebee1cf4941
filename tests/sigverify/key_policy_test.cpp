// The public-key policy every RSA key passes before the service uses it (sigverify/rsa.h): keys
// in DER as certificates carry them, bare EFI_CERT_RSA2048 moduli, and the sizes at both ends.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "asn1_test_support.h"
#include "crypto_test_support.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/x509_cert.h"

namespace {

using crypto_test::Bytes;
using crypto_test::GuardedPool;
using crypto_test::RsaSigner;

// An INTEGER of exactly these content bytes (sign byte included when wanted).
using asn1test::Int;
Bytes WithSign(const Bytes& magnitude) {
  Bytes b = magnitude;
  if (b[0] & 0x80) b.insert(b.begin(), 0x00);
  return b;
}
Bytes Key(const Bytes& modulusContent, const Bytes& exponentContent) {
  return asn1test::Seq({Int(modulusContent), Int(exponentContent)});
}

Bytes Behind(Bytes prefix, const Bytes& b) {
  prefix.insert(prefix.end(), b.begin(), b.end());
  return prefix;
}

const RsaSigner& Key2048() {
  static const RsaSigner key(2048);
  return key;
}

// An odd number of `bytes` bytes with its top bit set.
Bytes OddTopBit(size_t bytes, uint8_t fill = 0xA7) {
  Bytes n(bytes, fill);
  n[0] |= 0x80;
  n.back() |= 0x01;
  return n;
}

Bytes ReadFixture(const std::string& name) {
  std::ifstream in(std::string(NVRAM_SOURCE_DIR) + "/tests/fixtures/keypolicy/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(KeyPolicy, DerKeys) {
  const Bytes n = Key2048().Modulus();
  ASSERT_EQ(n.size(), 256u);
  // n is odd: n - 2 is odd and below n. The subtraction borrows, so a modulus ending in 0x01
  // (a fresh key every run) does not wrap its last byte into a number above n.
  Bytes nMinusTwo = n;
  unsigned borrow = 2;
  for (auto byte = nMinusTwo.rbegin(); borrow != 0 && byte != nMinusTwo.rend(); ++byte) {
    const unsigned value = *byte;
    *byte = static_cast<uint8_t>(value - borrow);
    borrow = value < borrow ? 1 : 0;
  }
  Bytes even = n;
  even.back() &= 0xFE;
  Bytes topClear = n;
  topClear[0] &= 0x7F;
  const struct {
    const char* what;
    Bytes der;
    bool taken;
  } rows[] = {
      {"2048 bits, e = 65537", Key(WithSign(n), {0x01, 0x00, 0x01}), true},
      {"2048 bits, e = 3", Key(WithSign(n), {0x03}), true},
      {"3072 bits", Key(WithSign(OddTopBit(384)), {0x01, 0x00, 0x01}), true},
      {"4096 bits", Key(WithSign(OddTopBit(512)), {0x01, 0x00, 0x01}), true},
      {"7136 bits, the largest", Key(WithSign(OddTopBit(892)), {0x01, 0x00, 0x01}), true},
      {"7144 bits", Key(WithSign(OddTopBit(893)), {0x01, 0x00, 0x01}), false},
      {"2040 bits", Key(WithSign(OddTopBit(255)), {0x01, 0x00, 0x01}), false},
      {"2047 bits (top bit clear)", Key(topClear, {0x01, 0x00, 0x01}), false},
      {"even modulus", Key(WithSign(even), {0x01, 0x00, 0x01}), false},
      {"modulus without its sign byte (negative)", Key(n, {0x01, 0x00, 0x01}), false},
      {"modulus behind two zero bytes", Key(Behind(Bytes{0x00, 0x00}, n), {0x01, 0x00, 0x01}), false},
      {"e = 1", Key(WithSign(n), {0x01}), false},
      {"e = 2", Key(WithSign(n), {0x02}), false},
      {"e = 65536", Key(WithSign(n), {0x01, 0x00, 0x00}), false},
      {"e = 0", Key(WithSign(n), {0x00}), false},
      {"e negative", Key(WithSign(n), {0xFF, 0x01}), false},
      {"e with a leading zero byte", Key(WithSign(n), {0x00, 0x01, 0x00, 0x01}), false},
      {"e = n - 2", Key(WithSign(n), WithSign(nMinusTwo)), true},
      {"e = n", Key(WithSign(n), WithSign(n)), false},
      {"e longer than n", Key(WithSign(n), WithSign(OddTopBit(257))), false},
      {"empty exponent", Key(WithSign(n), {}), false},
  };
  GuardedPool g;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RsaKeyParts parts = {};
    EXPECT_EQ(ReadRsaPublicKeyDer(row.der.data(), row.der.size(), &parts) == 0, row.taken);
    PoolReset(g.pool());
    RsaPublicKey* key = RsaKeyFromDer(g.pool(), row.der.data(), row.der.size());
    EXPECT_EQ(key != nullptr, row.taken);
    RsaFreeKey(key);
    CertificateInfo cert = {};
    cert.PublicKey = row.der.data();
    cert.PublicKeySize = row.der.size();
    const UINT8* modulus = nullptr;
    UINTN modulusSize = 0;
    EXPECT_EQ(GetRsaModulus(&cert, &modulus, &modulusSize) == 0, row.taken);
  }
  EXPECT_EQ(g.NonZeroBlockBytes(), 0u);
}

// A bare modulus (an EFI_CERT_RSA2048 entry, the raw-key call) is exactly 2048 bits, odd, and is
// used with e = 65537.
TEST(KeyPolicy, BareRsa2048Moduli) {
  const Bytes n = Key2048().Modulus();
  Bytes even = n, topClear = n, zeroInFront = n;
  even.back() &= 0xFE;
  topClear[0] &= 0x7F;
  zeroInFront.insert(zeroInFront.begin(), 0x00);
  EXPECT_TRUE(Rsa2048ModulusAcceptable(n.data(), n.size()));
  EXPECT_FALSE(Rsa2048ModulusAcceptable(even.data(), even.size()));
  EXPECT_FALSE(Rsa2048ModulusAcceptable(topClear.data(), topClear.size()));
  EXPECT_FALSE(Rsa2048ModulusAcceptable(zeroInFront.data(), zeroInFront.size()));
  EXPECT_FALSE(Rsa2048ModulusAcceptable(n.data(), 255));
  const Bytes big = OddTopBit(384);
  EXPECT_FALSE(Rsa2048ModulusAcceptable(big.data(), big.size()));
  EXPECT_FALSE(Rsa2048ModulusAcceptable(nullptr, 256));
  GuardedPool g;
  RsaPublicKey* key = RsaKeyFromModulus(g.pool(), n.data(), n.size());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->E.used, 1);
  EXPECT_EQ(key->E.dp[0], 65537u);
  RsaFreeKey(key);
  EXPECT_EQ(RsaKeyFromModulus(g.pool(), even.data(), even.size()), nullptr);
}

// The largest key the policy takes verifies in the pool (OpenSSL's signature, fixture made by
// tests/fixtures/keypolicy/make.sh).
TEST(KeyPolicy, TheLargestKeyVerifies) {
  const Bytes der = ReadFixture("rsa7136.der");
  const Bytes sig = ReadFixture("rsa7136.sig");
  const Bytes message = ReadFixture("message.txt");
  ASSERT_EQ(sig.size(), 892u);
  const Bytes digest = crypto_test::OpenSslDigest(EVP_sha256(), message);
  GuardedPool g;
  RsaPublicKey* key = RsaKeyFromDer(g.pool(), der.data(), der.size());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(RsaModulusBits(key), 7136u);
  EXPECT_EQ(Pkcs1V15VerifyDigest(g.pool(), key, sig.data(), sig.size(), DIGEST_SHA256,
                                 digest.data(), digest.size()),
            0);
  Bytes bad = sig;
  bad[100] ^= 1;
  EXPECT_NE(Pkcs1V15VerifyDigest(g.pool(), key, bad.data(), bad.size(), DIGEST_SHA256,
                                 digest.data(), digest.size()),
            0);
  RsaFreeKey(key);
  PoolReset(g.pool());
  EXPECT_TRUE(g.DataAllZero());
}

}  // namespace
