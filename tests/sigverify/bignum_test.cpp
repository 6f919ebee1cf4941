// The big-number layer under RSA: the 128-bit division helpers the driver brings for 60-bit
// digits, the linear byte conversions (checked against LibTomMath's own), and the public
// operation on both exponent paths (checked against OpenSSL's BN_mod_exp).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <string>

#include "crypto_test_support.h"
#include "sigverify/bignum_alloc.h"
#include "sigverify/bignum_bytes.h"
#include "sigverify/rsa.h"
#include "sigverify/work_pool.h"

extern "C" unsigned __int128 __udivti3(unsigned __int128, unsigned __int128);
extern "C" __int128 __divti3(__int128, __int128);

using crypto_test::Bytes;
using crypto_test::GuardedPool;
using crypto_test::ToHex;

namespace {

using U128 = unsigned __int128;

U128 Make(uint64_t high, uint64_t low) { return static_cast<U128>(high) << 64 | low; }

TEST(Int128Division, UnsignedQuotientsAcrossDivisorWidths) {
  struct Case {
    U128 a, b, q;
  };
  const Case cases[] = {
      {0, 1, 0},
      {Make(0, 100), Make(0, 7), 14},
      {Make(1, 0), Make(0, 2), Make(0, 1ull << 63)},
      {Make(~0ull, ~0ull), Make(0, 1), Make(~0ull, ~0ull)},
      {Make(~0ull, ~0ull), Make(0, ~0ull), Make(1, 1)},
      // LibTomMath's division step: two 60-bit digits over one.
      // ((2^60 - 2) << 60 | 2^60 - 6) / (2^60 - 1)
      {Make(0x00FFFFFFFFFFFFFFull, 0xEFFFFFFFFFFFFFFAull), Make(0, 0x0FFFFFFFFFFFFFFFull),
       Make(0, 0x0FFFFFFFFFFFFFFFull)},
      // Divisors wider than 64 bits.
      {Make(5, 0), Make(1, 0), 5},
      {Make(5, 0) - 1, Make(1, 0), 4},
      {Make(1, 0), Make(1, 1), 0},
      {Make(~0ull, ~0ull), Make(1ull << 63, 0), 1},
      {Make(~0ull, ~0ull), Make(~0ull, ~0ull), 1},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(__udivti3(c.a, c.b) == c.q)
        << std::hex << static_cast<uint64_t>(c.a >> 64) << ":" << static_cast<uint64_t>(c.a)
        << " / " << static_cast<uint64_t>(c.b >> 64) << ":" << static_cast<uint64_t>(c.b);
  }
}

// q * b <= a < q * b + b for random operands of every width, checked by multiplication only.
TEST(Int128Division, RandomQuotientsSatisfyTheDivisionIdentity) {
  std::mt19937_64 random(16);
  for (int i = 0; i < 20000; ++i) {
    const U128 a = Make(random(), random()) >> (random() % 128);
    U128 b = Make(random(), random()) >> (random() % 128);
    if (b == 0) b = 1;
    const U128 q = __udivti3(a, b);
    U128 product = 0;
    ASSERT_FALSE(__builtin_mul_overflow(q, b, &product)) << "i=" << i;
    ASSERT_TRUE(product <= a && a - product < b) << "i=" << i;
  }
}

TEST(Int128Division, SignedQuotientsTruncateTowardZero) {
  struct Case {
    __int128 a, b, q;
  };
  const __int128 big = static_cast<__int128>(Make(0x1234, 0x5678));
  const Case cases[] = {
      {7, 2, 3},   {-7, 2, -3},           {7, -2, -3},
      {-7, -2, 3}, {big * 3 + 1, 3, big}, {-big * 3 - 1, 3, -big},
      {0, -5, 0},
  };
  for (const Case& c : cases) EXPECT_TRUE(__divti3(c.a, c.b) == c.q);
}

// Runs `body` with big numbers taken from a fresh guarded pool.
template <typename Body>
void WithBignumPool(Body body) {
  GuardedPool g;
  PoolReset(g.pool());
  {
    BignumPoolScope scope(g.pool());
    body();
  }
  EXPECT_TRUE(g.GuardsIntact());
}

Bytes RandomBytes(std::mt19937_64& random, size_t n) {
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(random());
  return b;
}

// Every length from 0 to 70 bytes (every offset of a byte within 60-bit digits), with and
// without leading zero bytes: the same integer as the library's own conversion, and back.
TEST(BignumBytes, AgreeWithTheLibrarysOwnConversions) {
  std::mt19937_64 random(60);
  WithBignumPool([&] {
    for (size_t length = 0; length <= 70; ++length) {
      for (int leadingZeros : {0, 3}) {
        Bytes bytes(static_cast<size_t>(leadingZeros), 0);
        const Bytes value = RandomBytes(random, length);
        bytes.insert(bytes.end(), value.begin(), value.end());
        mp_int ours, theirs;
        ASSERT_EQ(mp_init(&ours), MP_OKAY);
        ASSERT_EQ(mp_init(&theirs), MP_OKAY);
        ASSERT_EQ(BignumFromBytes(&ours, bytes.data(), bytes.size()), MP_OKAY);
        ASSERT_EQ(mp_from_ubin(&theirs, bytes.data(), bytes.size()), MP_OKAY);
        EXPECT_EQ(mp_cmp(&ours, &theirs), MP_EQ) << "length " << length;
        EXPECT_EQ(ours.used, theirs.used) << "clamped, length " << length;

        Bytes out(bytes.size(), 0xEE);
        ASSERT_EQ(BignumToBytes(&ours, out.data(), out.size()), MP_OKAY);
        EXPECT_EQ(ToHex(out), ToHex(bytes)) << "leading zeros kept, length " << length;
        mp_clear(&ours);
        mp_clear(&theirs);
      }
    }
  });
}

TEST(BignumBytes, ExportRefusesATooSmallBuffer) {
  WithBignumPool([] {
    const Bytes value = {0x01, 0x00, 0x00};
    mp_int n;
    ASSERT_EQ(mp_init(&n), MP_OKAY);
    ASSERT_EQ(BignumFromBytes(&n, value.data(), value.size()), MP_OKAY);
    Bytes out(2, 0xEE);
    EXPECT_EQ(BignumToBytes(&n, out.data(), out.size()), MP_BUF);
    EXPECT_EQ(out, Bytes(2, 0xEE));
    Bytes exact(3);
    EXPECT_EQ(BignumToBytes(&n, exact.data(), exact.size()), MP_OKAY);
    EXPECT_EQ(exact, value);
    mp_clear(&n);
  });
}

Bytes BnBytes(const BIGNUM* n, size_t size) {
  Bytes out(size);
  BN_bn2binpad(n, out.data(), static_cast<int>(size));
  return out;
}

// DER RSAPublicKey { n, e } with unsigned INTEGERs (a leading zero where the top bit is set).
Bytes RsaPublicKeyDer(const Bytes& n, const Bytes& e) {
  auto lengthBytes = [](size_t length) {
    if (length < 0x80) return Bytes{static_cast<uint8_t>(length)};
    if (length < 0x100) return Bytes{0x81, static_cast<uint8_t>(length)};
    return Bytes{0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  };
  auto integer = [&](const Bytes& v) {
    Bytes content = v;
    if (content.empty() || (content[0] & 0x80) != 0) content.insert(content.begin(), 0x00);
    Bytes out = {0x02};
    const Bytes l = lengthBytes(content.size());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  Bytes body = integer(n);
  const Bytes eDer = integer(e);
  body.insert(body.end(), eDer.begin(), eDer.end());
  Bytes out = {0x30};
  const Bytes l = lengthBytes(body.size());
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// s^e mod n by the public operation equals OpenSSL's BN_mod_exp, for one-digit exponents (the
// square-and-multiply path on odd moduli) and longer ones or even moduli (the library's own
// exponentiation), on moduli of three digits to 3072 bits (one-digit moduli are refused as
// slow to reduce).
TEST(RsaPublicOperation, AgreesWithOpenSslOnBothExponentPaths) {
  const char* exponents[] = {"1",
                             "3",
                             "11",
                             "10001",
                             "800000000000001" /* 60 bits, one digit */,
                             "1000000000000001" /* 61 bits, two digits */,
                             "D3C21BCECCEDA1000001F0E1D2C3B4A5"};
  BN_CTX* ctx = BN_CTX_new();
  std::mt19937_64 random(65537);
  for (int bits : {125, 512, 1024, 2047, 2048, 3072}) {
    for (bool odd : {true, false}) {
      BIGNUM* n = BN_new();
      ASSERT_EQ(BN_rand(n, bits, BN_RAND_TOP_ONE, odd ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY),
                1);
      if (!odd) BN_clear_bit(n, 0);
      const size_t k = static_cast<size_t>(BN_num_bytes(n));
      BIGNUM* s = BN_new();
      BN_rand_range(s, n);
      for (const char* eHex : exponents) {
        BIGNUM* e = nullptr;
        BN_hex2bn(&e, eHex);
        BIGNUM* expected = BN_new();
        ASSERT_EQ(BN_mod_exp(expected, s, e, n, ctx), 1);

        GuardedPool g;
        // Moduli and exponents the key policy refuses too: this is the arithmetic alone.
        RsaPublicKey* key = crypto_test::UncheckedKey(
            g.pool(), BnBytes(n, k), BnBytes(e, static_cast<size_t>(BN_num_bytes(e))));
        ASSERT_NE(key, nullptr);
        const Bytes signature = BnBytes(s, k);
        Bytes out(k, 0xEE);
        UINTN length = out.size();
        ASSERT_EQ(RsaPublicOperation(signature.data(), signature.size(), out.data(), &length, key),
                  0)
            << bits << " bits, e " << eHex << (odd ? " odd" : " even");
        EXPECT_EQ(ToHex(out), ToHex(BnBytes(expected, k)))
            << bits << " bits, e " << eHex << (odd ? " odd" : " even");
        RsaFreeKey(key);
        EXPECT_EQ(g.NonZeroBlockBytes(), 0u);
        BN_free(expected);
        BN_free(e);
      }
      BN_free(s);
      BN_free(n);
    }
  }
  BN_CTX_free(ctx);
}

}  // namespace
