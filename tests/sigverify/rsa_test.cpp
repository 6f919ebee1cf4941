// RSA keys, the public operation and the PKCS#1 encodings, with OpenSSL as the signer; and the
// pool limits: exhausted or too small pools fail cleanly at every allocation.
#include "sigverify/rsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto_test_support.h"
#include "sigverify/bignum_alloc.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs1.h"
#include "tommath_version.h"

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::GuardedPool;
using crypto_test::OpenSslDigest;
using crypto_test::RsaSigner;

namespace {

// The signer is built on first use and then kept for the whole run, so the tests that need this
// size share one key instead of paying for another.
const RsaSigner& Key2048() {
  static const RsaSigner key(2048);
  return key;
}
// The top bit of the first modulus byte is clear here, yet the modulus still takes 256 bytes,
// because 2047 / 8 is rounded up.
const RsaSigner& Key2047() {
  static const RsaSigner key(2047);
  return key;
}
const RsaSigner& Key4096() {
  static const RsaSigner key(4096);
  return key;
}

// DER of a DigestInfo up to and including the OCTET STRING header, so appending the raw digest
// completes it. For SHA-256 that is 19 + 32 = 51 bytes: the 2-byte outer header plus the 0x31 = 49
// bytes it announces.
const Bytes kSha256Prefix = FromHex("3031300d060960864801650304020105000420");
const Bytes kSha1Prefix = FromHex("3021300906052b0e03021a05000414");

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 00 BT padding 00 payload, k bytes.
Bytes V15Block(size_t k, uint8_t blockType, const Bytes& payload) {
  // Only block type 1 gets its FF padding here. Type 0 keeps zeros, and a caller that wants type 2
  // has to fill in the non-zero padding itself.
  Bytes block(k, blockType == 1 ? 0xFF : 0x00);
  block[0] = 0x00;
  block[1] = blockType;
  // The payload must leave room for the two header bytes and this separator, or the index would
  // hit the header or wrap. With k = 256 and a 51-byte payload the separator is at 204, which
  // leaves 202 padding bytes at 2 to 203.
  block[k - payload.size() - 1] = 0x00;
  std::copy(payload.begin(), payload.end(), block.end() - static_cast<long>(payload.size()));
  return block;
}

// Test-side MGF1 and EMSA-PSS encoding on OpenSSL hashes, to build blocks the signer would not.
Bytes TestMgf1(const EVP_MD* md, const Bytes& seed, size_t length) {
  Bytes out;
  // Each round hashes the seed followed by a 4-byte big-endian counter that starts at 0, and the
  // outputs are joined until there are enough bytes.
  for (uint32_t i = 0; out.size() < length; ++i) {
    Bytes input = seed;
    for (int s = 24; s >= 0; s -= 8) input.push_back(static_cast<uint8_t>(i >> s));
    const Bytes t = OpenSslDigest(md, input);
    out.insert(out.end(), t.begin(), t.end());
  }
  // The last hash output is usually longer than needed. 333 bytes with SHA-256 take 11 rounds, 352
  // bytes, of which the last 19 are dropped.
  out.resize(length);
  return out;
}

// What goes into a test block. Salt is stored in DB, where the verifier reads it back. With
// SaltForHash equal to Salt and FirstDbByte zero the block is valid; changing one of them breaks
// just that property.
struct PssParts {
  Bytes Salt;
  Bytes SaltForHash;        // the salt H is computed over (differs for a wrong-salt block)
  uint8_t FirstDbByte = 0;  // a non-zero value breaks the zero padding of DB
};

// Builds maskedDB, H and the trailer BC. Pass oneLeadingBit as false when the modulus has one bit
// more than 8 emLen, since all bits of the block are then in use.
Bytes PssEncode(const EVP_MD* md, const Bytes& digest, size_t emLen, const PssParts& parts,
                bool oneLeadingBit = true) {
  const size_t hLen = digest.size();
  // H covers eight zero bytes, the message digest and the salt, so the verifier can only recompute
  // it after unmasking DB and taking the salt from there.
  const Bytes h = OpenSslDigest(md, Concat({Bytes(8, 0), digest, parts.SaltForHash}));
  Bytes db(emLen - hLen - 1, 0);
  db[0] = parts.FirstDbByte;
  // The 01 marker stands directly before the salt. With emLen 256, a 32-byte hash and an 8-byte
  // salt, DB has 223 bytes and the marker is at 214.
  db[db.size() - parts.Salt.size() - 1] = 0x01;
  std::copy(parts.Salt.begin(), parts.Salt.end(), db.end() - static_cast<long>(parts.Salt.size()));
  const Bytes mask = TestMgf1(md, h, db.size());
  // The mask is derived from H, so H has to be final first. The leading bit is cleared only after
  // this step, because the mask could set it again.
  for (size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
  if (oneLeadingBit) db[0] &= 0x7F;  // modBits = 8 emLen: one leading bit
  return Concat({db, h, Bytes{0xBC}});
}

// The RSA output block of `sig` under `key`, as the callers produce it.
Bytes PublicBlock(WorkPool* pool, const RsaPublicKey* key, const Bytes& sig, size_t capacity) {
  Bytes out(capacity);
  // k carries the capacity in and the block length out. A failed operation gives an empty vector,
  // so callers check the size before they look at the bytes.
  UINTN k = capacity;
  if (RsaPublicOperation(sig.data(), sig.size(), out.data(), &k, key) != 0) return {};
  out.resize(k);
  (void)pool;
  return out;
}

// The protocol's raw-key call: 0 for EFI_SUCCESS, else -1.
int VerifyLikeProtocol(GuardedPool& g, const Bytes& modulus, const Bytes& digest, const Bytes& sig,
                       bool pss) {
  // Every status other than EFI_SUCCESS becomes -1, which lets the tests compare this path with
  // the certificate path by the same two values.
  return crypto_test::ProtocolVerifyPkcs1(g, modulus, digest, sig,
                                          pss ? PKCS1_FLAG_PSS : PKCS1_FLAG_V15) == EFI_SUCCESS
             ? 0
             : -1;
}

// Top holds the address of the newest descriptor as an integer. The end of its block is the block
// address plus its length in units.
uintptr_t TopBlockEnd(const WorkPool* pool) {
  const auto* top = reinterpret_cast<const PoolDescriptor*>(static_cast<uintptr_t>(pool->Top));
  return top->Address + top->Units * POOL_UNIT_SIZE;
}

// Occupies the reset pool until at most `freeBytes` (and at least freeBytes - 144) remain for new
// blocks: the space between the newest block and the next descriptor slot.
void OccupyAllBut(WorkPool* pool, size_t freeBytes) {
  PoolReset(pool);
  for (;;) {
    const auto* top = reinterpret_cast<const PoolDescriptor*>(static_cast<uintptr_t>(pool->Top));
    // A descriptor with no units is still free and serves the next block itself; otherwise the
    // next one goes 16 bytes lower. Blocks grow up and descriptors grow down, so the gap between
    // them is what is left.
    const uintptr_t slot = top->Units == 0 ? pool->Top : pool->Top - 16;
    const size_t gap = slot - TopBlockEnd(pool);
    // Past this test the gap exceeds freeBytes by at least two units, so the subtraction below
    // cannot wrap and take comes to at least one whole unit.
    if (gap < freeBytes + 2 * POOL_UNIT_SIZE) return;
    size_t take = (gap - freeBytes - POOL_UNIT_SIZE) / POOL_UNIT_SIZE * POOL_UNIT_SIZE;
    // One block may not exceed the pool's allocation limit, so a large gap is filled by several
    // blocks, with the gap measured again on each pass.
    if (take > POOL_MAX_ALLOCATION) take = POOL_MAX_ALLOCATION;
    if (take == 0 || PoolAllocate(pool, take) == nullptr) return;
  }
}

// Key from DER, v1.5 decode into a signature-sized pool buffer, strict DigestInfo check.
int VerifyLikeCertificate(WorkPool* pool, const Bytes& keyDer, uint32_t code, const Bytes& digest,
                          const Bytes& sig) {
  // Running out of pool memory and a malformed key both give a null key, and the caller sees the
  // same -1 as for a bad signature.
  RsaPublicKey* key = RsaKeyFromDer(pool, keyDer.data(), keyDer.size());
  if (key == nullptr) return -1;
  const int r =
      Pkcs1V15VerifyDigest(pool, key, sig.data(), sig.size(), code, digest.data(), digest.size());
  // The key is released whether or not the signature verified, so that callers can demand that no
  // non-zero bytes remain in the pool's blocks.
  RsaFreeKey(key);
  return r;
}

}  // namespace

TEST(LibTomMath, BuiltFromTheDebian12SourcePackage) {
  // A search by rfind that starts at position 0 can only match there, so this tests that the
  // version begins with 1.2.
  EXPECT_EQ(std::string(NVRAM_TOMMATH_VERSION).rfind("1.2.", 0), 0u) << NVRAM_TOMMATH_VERSION;
  // The digit size matters to the size limits tested below: 7140 bits are exactly 119 digits of 60
  // bits.
  EXPECT_EQ(MP_DIGIT_BIT, 60);
}

// Big numbers live only in a bound work pool; outside one every allocation fails.
TEST(LibTomMath, AllocatesOnlyFromTheBoundPool) {
  mp_int x;
  // No pool is bound yet, so the first allocation has to fail. x then holds nothing and can be
  // initialised again below.
  EXPECT_EQ(mp_init(&x), MP_MEM);
  GuardedPool outer, inner;
  {
    BignumPoolScope bindOuter(outer.pool());
    ASSERT_EQ(mp_init(&x), MP_OKAY);
    // The digits of one fresh number take exactly one pool unit, so the high-water mark moves by
    // that much from the start of the data.
    EXPECT_EQ(outer.pool()->HighWater, outer.pool()->DataStart + POOL_UNIT_SIZE);
    {
      BignumPoolScope bindInner(inner.pool());
      EXPECT_EQ(BignumPool(), inner.pool());
    }
    // Leaving the inner scope has to bring back the outer pool, not clear the binding, or code
    // that continues after a nested call could no longer allocate.
    EXPECT_EQ(BignumPool(), outer.pool());
    // Cleared while the outer pool is still bound. The check after the scope then finds no digits
    // left behind in that pool.
    mp_clear(&x);
  }
  EXPECT_EQ(BignumPool(), nullptr);
  EXPECT_EQ(outer.NonZeroBlockBytes(), 0u);
}

TEST(RsaPublicOperation, RangeCapacityAndLeadingZeros) {
  GuardedPool g;
  const Bytes n = Key2048().Modulus();
  RsaPublicKey* key = RsaKeyFromModulus(g.pool(), n.data(), n.size());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(RsaModulusSize(key), 256u);

  // s = n passes the range step and gives m = 0, which no block check accepts.
  Bytes out(256, 0xEE);
  // k goes in as the capacity and comes back as the block length. The buffer was filled with EE,
  // so the comparison with zeros also shows that all 256 bytes were written.
  UINTN k = out.size();
  ASSERT_EQ(RsaPublicOperation(n.data(), n.size(), out.data(), &k, key), 0);
  EXPECT_EQ(k, 256u);
  EXPECT_EQ(out, Bytes(256, 0));
  // An all-zero digest equals the last 32 bytes of the all-zero block, so the refusal has to come
  // from the padding and prefix, not from the digest comparison.
  const Bytes digest(32, 0);
  EXPECT_EQ(Pkcs1V15CompactCheck(out.data(), k, digest.data(), 32), -1);
  UINTN length = 256;
  EXPECT_EQ(Pkcs1V15Decode(key, n.data(), n.size(), out.data(), &length), -1);

  // s = n + 1 is out of range.
  Bytes nPlusOne = n;
  // Adds one to the big-endian number inside the loop condition. The loop moves left only while a
  // byte wraps to zero: a tail of 12 FF becomes 13 00 and stops there.
  for (size_t i = nPlusOne.size(); i-- > 0 && ++nPlusOne[i] == 0;) {
  }
  // Set again before each call because the previous one may have overwritten it.
  k = 256;
  EXPECT_EQ(RsaPublicOperation(nPlusOne.data(), nPlusOne.size(), out.data(), &k, key), -1);

  // Output capacity below k fails and reports k.
  const Bytes one = {0x01};
  k = 255;
  EXPECT_EQ(RsaPublicOperation(one.data(), one.size(), out.data(), &k, key), -1);
  EXPECT_EQ(k, 256u);

  // m = 1 is written right-aligned with its leading zeros.
  std::fill(out.begin(), out.end(), 0xEE);
  // A capacity above the block length must be cut to 256 on return, and the block must start at
  // out[0] instead of being aligned to the end of the stated capacity.
  k = 300;
  ASSERT_EQ(RsaPublicOperation(one.data(), one.size(), out.data(), &k, key), 0);
  EXPECT_EQ(k, 256u);
  Bytes expected(256, 0);
  expected[255] = 1;
  EXPECT_EQ(out, expected);
  RsaFreeKey(key);
  EXPECT_EQ(g.NonZeroBlockBytes(), 0u);
}

// A signature is exactly as long as the modulus (RFC 8017): a zero byte put in front of a valid
// one, or a leading zero byte cut off, is refused on every path, while the k-byte signature whose
// first byte is zero verifies.
TEST(SignatureLength, MustEqualTheModulusLengthOnEveryPath) {
  GuardedPool g;
  const RsaSigner& signer = Key2048();
  const Bytes der = signer.PublicKeyDer();
  // A digest whose v1.5 signature begins with a zero byte, and a PSS signature of it (its salt
  // is random) that does too.
  Bytes digest, v15, pss;
  // A v1.5 signature is fixed by key and digest, so a new digest is needed for each attempt. A
  // leading zero byte turns up at least about once in 256 tries, so 5000 tries practically never
  // run out.
  for (int i = 0; v15.empty() || v15[0] != 0; ++i) {
    ASSERT_LT(i, 5000) << "no v1.5 signature with a leading zero byte";
    digest =
        OpenSslDigest(EVP_sha256(), Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    v15 = signer.SignV15(EVP_sha256(), digest);
  }
  for (int i = 0; pss.empty() || pss[0] != 0; ++i) {
    ASSERT_LT(i, 5000) << "no PSS signature with a leading zero byte";
    // The digest stays the same here: the random salt alone gives a different signature on each
    // attempt.
    pss = signer.SignPss(EVP_sha256(), digest, 8);
  }
  ASSERT_EQ(v15.size(), 256u);
  ASSERT_EQ(pss.size(), 256u);
  struct Form {
    const char* what;
    int extraZeros;  // +1: a zero byte put in front; -1: the leading zero byte cut off
    int expected;
  };
  for (const Form& form : {Form{"as signed", 0, 0}, Form{"zero in front", 1, -1},
                           Form{"leading zero cut off", -1, -1}}) {
    // Both altered forms still denote the same integer as the real signature, because only leading
    // zero bytes are added or removed. Nothing but a check of the length can tell them apart.
    auto shaped = [&](const Bytes& sig) {
      if (form.extraZeros > 0) return Concat({Bytes{0x00}, sig});
      if (form.extraZeros < 0) return Bytes(sig.begin() + 1, sig.end());
      return sig;
    };
    EXPECT_EQ(VerifyLikeCertificate(g.pool(), der, DIGEST_SHA256, digest, shaped(v15)),
              form.expected)
        << "certificate v1.5, " << form.what;
    EXPECT_EQ(VerifyLikeProtocol(g, signer.Modulus(), digest, shaped(v15), false), form.expected)
        << "raw-key v1.5, " << form.what;
    EXPECT_EQ(VerifyLikeProtocol(g, signer.Modulus(), digest, shaped(pss), true), form.expected)
        << "raw-key PSS, " << form.what;
    // The last path builds its key directly in the shared pool, so it starts from an empty one.
    PoolReset(g.pool());
    RsaPublicKey* key = RsaKeyFromDer(g.pool(), der.data(), der.size());
    ASSERT_NE(key, nullptr);
    const Bytes sig = shaped(pss);
    // This call returns a PSS code instead of 0 or -1. A wrong length must count as a malformed
    // signature, not as a digest mismatch.
    EXPECT_EQ(PssVerifySignature(g.pool(), key, sig.data(), sig.size(), digest.data(), 32, 8),
              form.expected == 0 ? PSS_VALID : PSS_MALFORMED)
        << "SignerInfo PSS, " << form.what;
    RsaFreeKey(key);
    EXPECT_EQ(g.NonZeroBlockBytes(), 0u);
  }
}

TEST(RsaPublicOperation, OddModulusLongerThan7140BitsIsRefused) {
  GuardedPool g;
  const Bytes two = {0x02};
  for (const auto& [firstByte, accepted] : {std::pair{0x0F, true}, std::pair{0x1F, false}}) {
    Bytes n(893, 0xFF);  // 4 or 5 bits + 892 bytes: 7140 or 7141 bits, odd
    n[0] = static_cast<uint8_t>(firstByte);
    PoolReset(g.pool());
    RsaPublicKey* key = crypto_test::UncheckedKey(g.pool(), n, {0x01, 0x00, 0x01});
    ASSERT_NE(key, nullptr);
    Bytes out(893);
    UINTN k = out.size();
    EXPECT_EQ(RsaPublicOperation(two.data(), two.size(), out.data(), &k, key), accepted ? 0 : -1)
        << "first byte " << firstByte;
    RsaFreeKey(key);
  }
}

// A fuzz finding: a 2048-bit modulus of mostly all-one digits whose upper half is not all ones
// took seconds per operation in the library's near-power-of-two reduction.
TEST(RsaPublicOperation, ModulusSlowToReduceIsRefused) {
  const char* path =
      NVRAM_SOURCE_DIR "/fuzz/corpus/rsa_public_key/regression-slow-to-reduce-modulus";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing test data file " << path;
  const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(der.size(), 270u);
  GuardedPool g;
  // Its modulus is even, which the key policy refuses first; the operation must refuse it too.
  EXPECT_EQ(RsaKeyFromDer(g.pool(), der.data(), der.size()), nullptr);
  RsaPublicKey* key = crypto_test::UncheckedKey(g.pool(), Bytes(der.begin() + 9, der.begin() + 265),
                                                {0x01, 0x00, 0x01});
  ASSERT_NE(key, nullptr);
  Bytes out(RsaModulusSize(key));
  UINTN k = out.size();
  const Bytes two = {0x02};
  EXPECT_EQ(RsaPublicOperation(two.data(), two.size(), out.data(), &k, key), -1);
  RsaFreeKey(key);
}

// A 2047-bit modulus (256 bytes whose top bit is clear) is below the key sizes the service takes:
// refused on the certificate path and by the raw-key call. The arithmetic still gives k = 256 and
// a block whose first byte is zero.
TEST(RsaPublicOperation, A2047BitModulusIsRefusedButGivesFullLengthBlocks) {
  GuardedPool g;
  const RsaSigner& signer = Key2047();
  const Bytes msg = {'x'};
  const Bytes digest = OpenSslDigest(EVP_sha256(), msg);
  const Bytes sig = signer.SignV15(EVP_sha256(), digest);
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_EQ(RsaKeyFromDer(g.pool(), signer.PublicKeyDer().data(), signer.PublicKeyDer().size()),
            nullptr);
  EXPECT_EQ(crypto_test::ProtocolVerifyPkcs1(g, signer.Modulus(), digest, sig, PKCS1_FLAG_V15),
            EFI_INVALID_PARAMETER);
  PoolReset(g.pool());
  RsaPublicKey* key = crypto_test::UncheckedKey(g.pool(), signer.Modulus(), {0x01, 0x00, 0x01});
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(RsaModulusBits(key), 2047u);
  EXPECT_EQ(RsaModulusSize(key), 256u);
  const Bytes block = PublicBlock(g.pool(), key, sig, 256);
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(
      Pkcs1V15VerifyDigest(g.pool(), key, sig.data(), sig.size(), DIGEST_SHA256, digest.data(), 32),
      0);
  RsaFreeKey(key);
}

TEST(Pkcs1V15Decode, BlockTypesPaddingAndPayloadLength) {
  GuardedPool g;
  const RsaSigner& signer = Key2048();
  const Bytes digestInfo = Concat({kSha256Prefix, Bytes(32, 0x42)});
  RsaPublicKey* key = RsaKeyFromModulus(g.pool(), signer.Modulus().data(), 256);
  ASSERT_NE(key, nullptr);
  struct Case {
    const char* what;
    Bytes block;
    int expected;
    size_t payload;
  };
  Bytes type2 = V15Block(256, 2, digestInfo);
  std::fill(type2.begin() + 2, type2.end() - static_cast<long>(digestInfo.size()) - 1, 0x77);
  Bytes sevenFf(256, 0x00);
  sevenFf[1] = 0x01;
  std::fill(sevenFf.begin() + 2, sevenFf.begin() + 9, 0xFF);  // 7 bytes, separator at 9
  for (size_t i = 10; i < 256; ++i) sevenFf[i] = 0x31;
  const Bytes fifteen = Bytes(15, 0x31), sixteen = Bytes(16, 0x31);
  const Case cases[] = {
      {"block type 1", V15Block(256, 1, digestInfo), 0, digestInfo.size()},
      {"block type 0", V15Block(256, 0, digestInfo), 0, digestInfo.size()},
      {"block type 2", type2, -1, 0},
      {"7 bytes of padding", sevenFf, -1, 0},
      {"payload of 15 bytes", V15Block(256, 1, fifteen), -1, 0},
      {"payload of 16 bytes", V15Block(256, 1, sixteen), 0, 16},
  };
  for (const Case& c : cases) {
    const Bytes sig = signer.RawSign(c.block);
    Bytes out(256);
    UINTN length = out.size();
    EXPECT_EQ(Pkcs1V15Decode(key, sig.data(), sig.size(), out.data(), &length), c.expected)
        << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(length, c.payload) << c.what;
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(length),
                             c.block.end() - static_cast<long>(c.payload)))
          << c.what;
    }
  }
  RsaFreeKey(key);

  // A modulus shorter than 27 bytes never decodes.
  Bytes tiny(26, 0xFF);
  PoolReset(g.pool());
  EXPECT_EQ(RsaKeyFromModulus(g.pool(), tiny.data(), tiny.size()), nullptr);
  key = crypto_test::UncheckedKey(g.pool(), tiny, {0x01, 0x00, 0x01});
  Bytes two(26, 0x00);
  two[25] = 0x02;
  Bytes out(26);
  UINTN length = out.size();
  EXPECT_EQ(Pkcs1V15Decode(key, two.data(), two.size(), out.data(), &length), -1);
  RsaFreeKey(key);
}

// The compact check compares the whole block: padding, separator, DigestInfo prefix and digest.
TEST(Pkcs1V15CompactCheck, ComparesTheWholeBlock) {
  const Bytes d32(32, 0xD3), d20(20, 0xD2);
  const Bytes good256 = V15Block(256, 1, Concat({kSha256Prefix, d32}));
  const Bytes good1 = V15Block(256, 1, Concat({kSha1Prefix, d20}));
  // The block is taken by value, so each case changes its own copy and the good blocks stay
  // intact.
  auto mutate = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  // The offsets in the cases count from here. The separator is at 204 and the prefix starts at
  // 205, so sep256 + 1 + 18 - 4 = 219 is prefix byte 14, the last byte of the hash OID.
  const size_t sep256 = 256 - 52;  // separator before 19 + 32 bytes
  const size_t sep1 = 256 - 36;    // separator before 15 + 20 bytes
  // The two shortest blocks mark the padding limit: 2 header bytes, 8 of FF, the separator and 51
  // of DigestInfo make 62. With 61 bytes only 7 of FF remain.
  struct Case {
    const char* what;
    Bytes block;
    const Bytes* digest;
    int expected;
  } cases[] = {
      {"SHA-256 block", good256, &d32, 0},
      {"SHA-1 block", good1, &d20, 0},
      {"SHA-256 digest differs", mutate(good256, 255, 0xD4), &d32, -1},
      // The prefix names SHA-512 instead of SHA-256: same length, digest bytes unchanged.
      {"DigestInfo names another hash", mutate(good256, sep256 + 1 + 18 - 4, 0x03), &d32, -1},
      {"DigestInfo length byte changed", mutate(good256, sep256 + 2, 0x30), &d32, -1},
      {"SHA-1 digest with a foreign prefix", mutate(good1, sep1 + 5, 0x00), &d20, -1},
      {"block type 2", mutate(good256, 1, 0x02), &d32, -1},
      {"first byte not zero", mutate(good256, 0, 0x01), &d32, -1},
      {"zero inside the padding", mutate(good256, 100, 0x00), &d32, -1},
      {"separator not zero", mutate(good256, sep256, 0x01), &d32, -1},
      {"SHA-256 digest, SHA-1 block", good1, &d32, -1},
      {"minimum block: 8 bytes of FF", V15Block(62, 1, Concat({kSha256Prefix, d32})), &d32, 0},
      {"7 bytes of FF", V15Block(61, 1, Concat({kSha256Prefix, d32})), &d32, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Pkcs1V15CompactCheck(c.block.data(), c.block.size(), c.digest->data(), c.digest->size()),
        c.expected)
        << c.what;
  }
  const Bytes d48(48, 0xD5);
  // The function gets no hash code, so the digest length has to select the prefix. A length of 48
  // or 0 is refused even though the block itself is good.
  EXPECT_EQ(Pkcs1V15CompactCheck(good256.data(), 256, d48.data(), 48), -1);
  EXPECT_EQ(Pkcs1V15CompactCheck(good256.data(), 256, d32.data(), 0), -1);
}

TEST(Pkcs1V15CompactCheck, OpenSslSignaturesThroughTheRawKeyCall) {
  GuardedPool g;
  const RsaSigner& signer = Key2048();
  const Bytes msg = {'m', 's', 'g'};
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha1()}) {
    const Bytes digest = OpenSslDigest(md, msg);
    const Bytes sig = signer.SignV15(md, digest);
    EXPECT_EQ(VerifyLikeProtocol(g, signer.Modulus(), digest, sig, false), 0);
    Bytes other = digest;
    // One flipped bit in the expected digest is enough to fail, while signature and key stay the
    // same.
    other[0] ^= 1;
    EXPECT_EQ(VerifyLikeProtocol(g, signer.Modulus(), other, sig, false), -1);
  }
  // Checks the whole data area after the last call, not only the blocks, so nothing of the key or
  // signature may remain in space already given back.
  EXPECT_TRUE(g.DataAllZero());
}

TEST(DigestInfo, OnlyTheExactDerEncodingOfTheExpectedHash) {
  const Bytes d(32, 0x5A);
  const Bytes withNull = Concat({kSha256Prefix, d});
  // Without the NULL both lengths shrink by its two bytes: the outer one from 31 to 2f, the inner
  // one from 0d to 0b. This and the form with NULL are the two that pass.
  const Bytes withoutNull = Concat({FromHex("302f300b0609608648016503040201"), FromHex("0420"), d});
  // Where a case adds bytes inside the structure, the lengths around them are adjusted too, so
  // that the deviation itself is refused. The NULL with content, for example, raises 31 to 32 and
  // 0d to 0e.
  struct Case {
    const char* what;
    Bytes info;
    uint32_t code;
    int expected;
  } cases[] = {
      {"with NULL", withNull, DIGEST_SHA256, 0},
      {"without NULL", withoutNull, DIGEST_SHA256, 0},
      {"another hash expected", withNull, DIGEST_SHA512, -1},
      {"SHA-1 OID around a 32-byte digest", Concat({FromHex("302d300906052b0e03021a05000420"), d}),
       DIGEST_SHA256, -1},
      {"one trailing byte", Concat({withNull, Bytes{0x00}}), DIGEST_SHA256, -1},
      {"trailing byte counted in the outer length",
       Concat({FromHex("3032300d060960864801650304020105000420"), d, Bytes{0x00}}), DIGEST_SHA256,
       -1},
      {"long-form outer length", Concat({FromHex("308131300d060960864801650304020105000420"), d}),
       DIGEST_SHA256, -1},
      {"NULL with content", Concat({FromHex("3032300e06096086480165030402010501000420"), d}),
       DIGEST_SHA256, -1},
      {"extra parameter bytes", Concat({FromHex("3033300f0609608648016503040201050002000420"), d}),
       DIGEST_SHA256, -1},
      {"short digest", Concat({FromHex("3030300d06096086480165030402010500041f"), Bytes(31, 0x5A)}),
       DIGEST_SHA256, -1},
      {"digest differs", Concat({kSha256Prefix, Bytes(31, 0x5A), Bytes{0x5B}}), DIGEST_SHA256, -1},
      {"BER indefinite-length SEQUENCE",
       Concat({FromHex("3080300d060960864801650304020105000420"), d, FromHex("0000")}),
       DIGEST_SHA256, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DigestInfoCheck(c.info.data(), c.info.size(), c.code, d.data(), 32), c.expected)
        << c.what;
  }
  // The encoding is right for SHA-256, but a stated digest length of 20 does not fit that code.
  // Comparing just the first 20 bytes would wrongly pass.
  EXPECT_EQ(DigestInfoCheck(withNull.data(), withNull.size(), DIGEST_SHA256, d.data(), 20), -1);

  // The strict DigestInfo of every hash, MD5 too (md5WithRSAEncryption), names that hash only.
  const struct {
    const char* prefix;
    size_t size;
    uint32_t code;
  } hashes[] = {{"3021300906052b0e03021a05000414", 20, DIGEST_SHA1},
                {"3031300d060960864801650304020105000420", 32, DIGEST_SHA256},
                {"3041300d060960864801650304020205000430", 48, DIGEST_SHA384},
                {"3051300d060960864801650304020305000440", 64, DIGEST_SHA512},
                {"3020300c06082a864886f70d020505000410", 16, DIGEST_MD5}};
  for (const auto& h : hashes) {
    const Bytes digest(h.size, 0x11);
    const Bytes info = Concat({FromHex(h.prefix), digest});
    // Each encoding is tried against all five codes. The digests are filled with one value, so a
    // shorter one equals the start of a longer one, and only the algorithm and the lengths
    // separate them.
    for (const auto& other : hashes) {
      const Bytes otherDigest(other.size, 0x11);
      EXPECT_EQ(DigestInfoCheck(info.data(), info.size(), other.code, otherDigest.data(),
                                other.size),
                other.code == h.code ? 0 : -1)
          << h.prefix << " as code " << other.code;
    }
  }
  for (const auto& h : hashes) {
    const Bytes digest(h.size, 0x11);
    // The encoding cut short by one byte must fail under each code, including its own.
    EXPECT_EQ(DigestInfoCheck(withNull.data(), withNull.size() - 1, h.code, digest.data(), h.size),
              -1)
        << h.prefix;
  }
}

TEST(Pss, ProtocolParametersAndFailureCodes) {
  GuardedPool g;
  const RsaSigner& signer = Key2048();
  const Bytes msg = {'p', 's', 's'};
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha1()}) {
    const Bytes digest = OpenSslDigest(md, msg);
    // The raw-key call gets no salt length from its caller; signatures with an 8-byte salt are the
    // ones expected to pass.
    const Bytes sig = signer.SignPss(md, digest, 8);
    EXPECT_EQ(VerifyLikeProtocol(g, signer.Modulus(), digest, sig, true), 0);
    Bytes other = digest;
    other[3] ^= 0x80;
    EXPECT_EQ(VerifyLikeProtocol(g, signer.Modulus(), other, sig, true), -1);
  }

  // Blocks built on the test side, checked directly.
  const Bytes digest = OpenSslDigest(EVP_sha256(), msg);
  const Bytes salt = FromHex("0102030405060708");
  const Bytes good = PssEncode(EVP_sha256(), digest, 256, {salt, salt, 0});
  // Resets the pool before each check so that one case cannot use up room for the next. The
  // defaults describe a valid 2048-bit block with an 8-byte salt.
  auto check = [&](const Bytes& em, size_t sLen = 8, size_t modBits = 2048) {
    PoolReset(g.pool());
    return PssVerify(g.pool(), digest.data(), 32, em.data(), em.size(), sLen, modBits);
  };
  EXPECT_EQ(check(good), PSS_VALID);
  Bytes badTrailer = good;
  badTrailer[255] = 0xBD;
  EXPECT_EQ(check(badTrailer), PSS_MALFORMED);
  EXPECT_EQ(check(PssEncode(EVP_sha256(), digest, 256, {salt, salt, 0x01})), PSS_MALFORMED);
  // DB carries a salt ending in 08 while H was computed with 09. The structure is intact, so the
  // fault only shows when H is recomputed, and the code is a mismatch instead of malformed.
  EXPECT_EQ(check(PssEncode(EVP_sha256(), digest, 256, {salt, FromHex("0102030405060709"), 0})),
            PSS_DIGEST_MISMATCH);
  Bytes topBit = good;
  topBit[0] |= 0x80;
  // With 2048 modulus bits the encoding has 2047, so the highest bit of the first byte has to be
  // zero even before unmasking.
  EXPECT_EQ(check(topBit), PSS_MALFORMED);
  // A salt length of 9 puts the expected marker at DB offset 213, where this block has a zero; the
  // marker is at 214.
  EXPECT_EQ(check(good, 9), PSS_MALFORMED);  // the 01 separator is not where sLen puts it
  EXPECT_EQ(check(good, 8, 2056), PSS_INCONSISTENT_SIZES);  // emLen must be modBits / 8 rounded up
  // A salt of 223 bytes, a 32-byte hash, the marker and the trailer need 257 bytes, one more than
  // the block has.
  EXPECT_EQ(check(good, 256 - 32 - 1), PSS_INCONSISTENT_SIZES);
  // The length of the digest selects the hash, and 28 is not a supported one.
  EXPECT_EQ(PssVerify(g.pool(), digest.data(), 28, good.data(), 256, 8, 2048),
            PSS_UNSUPPORTED_HASH);
  EXPECT_EQ(PssVerify(nullptr, digest.data(), 32, good.data(), 256, 8, 2048), PSS_NO_MEMORY);

  // A 2049-bit modulus: the block has one more byte, which must be zero.
  const Bytes longer =
      Concat({Bytes{0x00}, PssEncode(EVP_sha256(), digest, 256, {salt, salt, 0}, false)});
  // Now the encoding has 2048 bits and fills 256 bytes with no leading bit to clear, while the
  // block is as long as the modulus, 257 bytes.
  EXPECT_EQ(check(longer, 8, 2049), PSS_VALID);
  Bytes longerBad = longer;
  longerBad[0] = 0x01;
  EXPECT_EQ(check(longerBad, 8, 2049), PSS_MALFORMED);
  EXPECT_TRUE(g.GuardsIntact());
}

TEST(Pss, Mgf1HashFollowsTheSeedLength) {
  GuardedPool g;
  const struct {
    size_t seedLength;
    const EVP_MD* md;
  } cases[] = {{20, EVP_sha1()}, {32, EVP_sha256()}, {48, EVP_sha384()}, {64, EVP_sha512()}};
  for (const auto& c : cases) {
    Bytes seed(c.seedLength);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7);
    // 333 is not a multiple of 20, 32, 48 or 64, so in each case the last hash output must be cut
    // without writing past the buffer.
    Bytes out(333);
    PoolReset(g.pool());
    ASSERT_EQ(Mgf1(g.pool(), seed.data(), seed.size(), out.data(), out.size()), PSS_VALID);
    EXPECT_EQ(out, TestMgf1(c.md, seed, out.size())) << c.seedLength;
    EXPECT_EQ(g.NonZeroBlockBytes(), 0u);
  }
  // A 16-byte seed has the length of an MD5 digest, which DigestInfoCheck accepts but the mask
  // function must refuse.
  Bytes seed(16), out(40);
  EXPECT_EQ(Mgf1(g.pool(), seed.data(), 16, out.data(), out.size()), PSS_UNSUPPORTED_HASH);
  seed.resize(32);
  EXPECT_EQ(Mgf1(nullptr, seed.data(), 32, out.data(), out.size()), PSS_NO_MEMORY);
}

TEST(RsaKeys, DerRsaPublicKeyForms) {
  GuardedPool g;
  const Bytes der = Key2048().PublicKeyDer();
  RsaPublicKey* key = RsaKeyFromDer(g.pool(), der.data(), der.size());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->KeyType, RSA_KEY_PUBLIC);
  EXPECT_EQ(RsaModulusSize(key), 256u);  // the INTEGER's leading 00 sign byte is harmless
  EXPECT_EQ(key->E.used, 1);
  EXPECT_EQ(key->E.dp[0], 65537u);
  RsaFreeKey(key);
  EXPECT_EQ(g.NonZeroBlockBytes(), 0u) << "key material left in the pool";

  // Every truncation fails, read from an exactly sized heap buffer.
  for (size_t n = 0; n < der.size(); ++n) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n == 0 ? 1 : n]);
    std::memcpy(exact.get(), der.data(), n);
    PoolReset(g.pool());
    EXPECT_EQ(RsaKeyFromDer(g.pool(), exact.get(), n), nullptr) << n;
  }
  // Bytes after the SEQUENCE make it another encoding of the key: refused.
  Bytes trailing = Concat({der, Bytes{0x00}});
  PoolReset(g.pool());
  EXPECT_EQ(RsaKeyFromDer(g.pool(), trailing.data(), trailing.size()), nullptr);

  // The DER framing around a small, policy-passing-in-form key (n = 3, e = 3) is refused on its
  // framing first; the numbers themselves are the policy's (tests/sigverify/key_policy_test.cpp).
  const struct {
    const char* what;
    const char* hex;
  } framings[] = {
      {"byte after the exponent", "300702010302010300"},
      {"third INTEGER", "3009020103020103020103"},
      {"SET instead of SEQUENCE", "3106020103020103"},
      {"BIT STRING modulus", "3006030103020103"},
      {"five length bytes", "30850000000006020103020103"},
      {"length 0xFF", "30ff020103020103"},
      {"length 0x80 (empty)", "3080"},
      {"missing exponent", "3003020103"},
      {"primitive SEQUENCE", "1006020103020103"},
      {"constructed INTEGER", "3006220103020103"},
      {"SEQUENCE in the high-tag form", "3f1006020103020103"},
      {"long-form lengths", "3082000a02820001030282000103"},
  };
  for (const auto& c : framings) {
    const Bytes bytes = FromHex(c.hex);
    PoolReset(g.pool());
    EXPECT_EQ(RsaKeyFromDer(g.pool(), bytes.data(), bytes.size()), nullptr) << c.what;
  }
  // The same 2048-bit key with long-form lengths that say more bytes than needed is another
  // encoding of it: refused (one key, one encoding).
  Bytes padded = der;
  ASSERT_EQ(padded[1], 0x82);
  padded.erase(padded.begin(), padded.begin() + 4);
  const Bytes head = {0x30, 0x83, 0x00, 0x01, 0x0A};
  padded.insert(padded.begin(), head.begin(), head.end());
  PoolReset(g.pool());
  EXPECT_EQ(RsaKeyFromDer(g.pool(), padded.data(), padded.size()), nullptr);

  EXPECT_EQ(RsaKeyFromDer(nullptr, der.data(), der.size()), nullptr);
  EXPECT_EQ(RsaKeyFromDer(g.pool(), nullptr, 10), nullptr);
  EXPECT_EQ(RsaKeyFromModulus(g.pool(), nullptr, 256), nullptr);
  EXPECT_EQ(RsaKeyFromModulus(g.pool(), der.data(), 0), nullptr);
  EXPECT_EQ(RsaKeyFromModulus(nullptr, der.data(), 10), nullptr);
  RsaFreeKey(nullptr);
}

// With 4096-bit keys the raw-key call refuses at once with EFI_INVALID_PARAMETER (an
// EFI_CERT_RSA2048 key is 2048 bits), the pool wiped and nothing outside it touched. The
// certificate path is then run in a pool that leaves less and less room, down to nothing: every
// allocation of the key, the block buffer and the big numbers must fail cleanly (a failed
// verification, no write outside the pool, everything wiped by the reset).
TEST(PoolLimits, Rsa4096InAPoolTooSmallFailsCleanly) {
  GuardedPool g;
  const RsaSigner& signer = Key4096();
  const Bytes msg = {'b', 'i', 'g'};
  const Bytes digest = OpenSslDigest(EVP_sha256(), msg);
  const Bytes sig = signer.SignV15(EVP_sha256(), digest);
  ASSERT_EQ(sig.size(), 512u);
  EXPECT_EQ(crypto_test::ProtocolVerifyPkcs1(g, signer.Modulus(), digest, sig, PKCS1_FLAG_V15),
            EFI_INVALID_PARAMETER);

  PoolReset(g.pool());
  ASSERT_EQ(VerifyLikeCertificate(g.pool(), signer.PublicKeyDer(), DIGEST_SHA256, digest, sig), 0);
  const size_t needed = g.pool()->HighWater - g.pool()->DataStart;
  RecordProperty("rsa4096_pool_bytes", static_cast<int>(needed));
  EXPECT_LT(needed, POOL_DATA_SIZE);

  size_t firstSuccess = 0;
  for (size_t room = 0; room < needed + 2048; room += 64) {
    OccupyAllBut(g.pool(), room);
    const int r =
        VerifyLikeCertificate(g.pool(), signer.PublicKeyDer(), DIGEST_SHA256, digest, sig);
    ASSERT_TRUE(g.GuardsIntact()) << room;
    // Every temporary was wiped and given back, on the failing paths too.
    ASSERT_EQ(g.NonZeroBlockBytes(), 0u) << room;
    if (r == 0 && firstSuccess == 0) firstSuccess = room;
    if (firstSuccess == 0) EXPECT_EQ(r, -1) << room;
    PoolReset(g.pool());
    ASSERT_TRUE(g.DataAllZero()) << room;
  }
  EXPECT_GT(firstSuccess, 0u);
  RecordProperty("rsa4096_room_needed", static_cast<int>(firstSuccess));
}

TEST(PoolLimits, Rsa2048AndPssFitAndFailCleanlyWhenSqueezed) {
  GuardedPool g;
  const RsaSigner& signer = Key2048();
  const Bytes digest = OpenSslDigest(EVP_sha256(), Bytes{'s'});
  const Bytes v15 = signer.SignV15(EVP_sha256(), digest);
  const Bytes pss = signer.SignPss(EVP_sha256(), digest, 8);
  for (size_t room = 0; room < 12000; room += 128) {
    OccupyAllBut(g.pool(), room);
    const int r1 =
        VerifyLikeCertificate(g.pool(), signer.PublicKeyDer(), DIGEST_SHA256, digest, v15);
    EXPECT_TRUE(r1 == 0 || r1 == -1);
    if (room == 0) EXPECT_EQ(r1, -1);
    // Squeezes the pool again for the PSS path, so both paths start from the same room; the
    // function resets the pool before filling it.
    OccupyAllBut(g.pool(), room);
    RsaPublicKey* key = RsaKeyFromModulus(g.pool(), signer.Modulus().data(), 256);
    if (key != nullptr) {
      // The block lies on the stack, so the limited room goes to the key, the big numbers and the
      // PSS work only.
      UINT8 out[256];
      UINTN k = 256;
      if (RsaPublicOperation(pss.data(), pss.size(), out, &k, key) == 0) {
        const int r2 = PssVerify(g.pool(), digest.data(), 32, out, k, 8, 2048);
        // The signature is genuine, so a shortage has to be reported as such. A malformed or
        // mismatch code here would mean that a failed allocation had been taken for a bad
        // signature.
        EXPECT_TRUE(r2 == PSS_VALID || r2 == PSS_NO_MEMORY) << r2;
      }
      RsaFreeKey(key);
    }
    ASSERT_EQ(g.NonZeroBlockBytes(), 0u) << room;
    ASSERT_TRUE(g.GuardsIntact()) << room;
    PoolReset(g.pool());
    ASSERT_TRUE(g.DataAllZero()) << room;
  }
  // With the whole pool the protocol's 2048-bit verification fits with room to spare.
  PoolReset(g.pool());
  EXPECT_EQ(VerifyLikeCertificate(g.pool(), signer.PublicKeyDer(), DIGEST_SHA256, digest, v15), 0);
  const size_t used = g.pool()->HighWater - g.pool()->DataStart;
  RecordProperty("rsa2048_pool_bytes", static_cast<int>(used));
  // Peak use since the reset must stay below half of the data area.
  EXPECT_LT(used, POOL_DATA_SIZE / 2);
}
