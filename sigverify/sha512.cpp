// SHA-512 and SHA-384 (FIPS 180-4). SHA-384 is SHA-512 with its own initial values, cut to 48
// bytes.
#include "common/endian.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/hash_blocks.h"
#include "sigverify/secure_wipe.h"

namespace {

struct Sha512Context {
  UINT64 BitCount;  // the upper 64 bits of the 128-bit length are always zero here
  UINT64 State[8];
  UINT32 Fill;  // bytes waiting in Buffer
  UINT8 Buffer[128];
};

constexpr UINT64 kRoundConstants[80] = {
    0x428A2F98D728AE22, 0x7137449123EF65CD, 0xB5C0FBCFEC4D3B2F, 0xE9B5DBA58189DBBC,
    0x3956C25BF348B538, 0x59F111F1B605D019, 0x923F82A4AF194F9B, 0xAB1C5ED5DA6D8118,
    0xD807AA98A3030242, 0x12835B0145706FBE, 0x243185BE4EE4B28C, 0x550C7DC3D5FFB4E2,
    0x72BE5D74F27B896F, 0x80DEB1FE3B1696B1, 0x9BDC06A725C71235, 0xC19BF174CF692694,
    0xE49B69C19EF14AD2, 0xEFBE4786384F25E3, 0x0FC19DC68B8CD5B5, 0x240CA1CC77AC9C65,
    0x2DE92C6F592B0275, 0x4A7484AA6EA6E483, 0x5CB0A9DCBD41FBD4, 0x76F988DA831153B5,
    0x983E5152EE66DFAB, 0xA831C66D2DB43210, 0xB00327C898FB213F, 0xBF597FC7BEEF0EE4,
    0xC6E00BF33DA88FC2, 0xD5A79147930AA725, 0x06CA6351E003826F, 0x142929670A0E6E70,
    0x27B70A8546D22FFC, 0x2E1B21385C26C926, 0x4D2C6DFC5AC42AED, 0x53380D139D95B3DF,
    0x650A73548BAF63DE, 0x766A0ABB3C77B2A8, 0x81C2C92E47EDAEE6, 0x92722C851482353B,
    0xA2BFE8A14CF10364, 0xA81A664BBC423001, 0xC24B8B70D0F89791, 0xC76C51A30654BE30,
    0xD192E819D6EF5218, 0xD69906245565A910, 0xF40E35855771202A, 0x106AA07032BBD1B8,
    0x19A4C116B8D2D0C8, 0x1E376C085141AB53, 0x2748774CDF8EEB99, 0x34B0BCB5E19B48A8,
    0x391C0CB3C5C95A63, 0x4ED8AA4AE3418ACB, 0x5B9CCA4F7763E373, 0x682E6FF3D6B2B8A3,
    0x748F82EE5DEFB2FC, 0x78A5636F43172F60, 0x84C87814A1F0AB72, 0x8CC702081A6439EC,
    0x90BEFFFA23631E28, 0xA4506CEBDE82BDE9, 0xBEF9A3F7B2C67915, 0xC67178F2E372532B,
    0xCA273ECEEA26619C, 0xD186B8C721C0C207, 0xEADA7DD6CDE0EB1E, 0xF57D4F7FEE6ED178,
    0x06F067AA72176FBA, 0x0A637DC5A2C898A6, 0x113F9804BEF90DAE, 0x1B710B35131C471B,
    0x28DB77F523047D84, 0x32CAAB7B40C72493, 0x3C9EBE0A15C9BEBC, 0x431D67C49C100D4C,
    0x4CC5D4BECB3E42B6, 0x597F299CFC657E2A, 0x5FCB6FAB3AD6FAEC, 0x6C44198C4A475817};

constexpr UINT64 kSha512Initial[8] = {0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B,
                                      0xA54FF53A5F1D36F1, 0x510E527FADE682D1, 0x9B05688C2B3E6C1F,
                                      0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};
constexpr UINT64 kSha384Initial[8] = {0xCBBB9D5DC1059ED8, 0x629A292A367CD507, 0x9159015A3070DD17,
                                      0x152FECD8F70E5939, 0x67332667FFC00B31, 0x8EB44A8768581511,
                                      0xDB0C2E0D64F98FA7, 0x47B5481DBEFA4FA4};

inline UINT64 Rotr(UINT64 x, int n) { return (x >> n) | (x << (64 - n)); }
inline UINT64 BigSigma0(UINT64 x) { return Rotr(x, 28) ^ Rotr(x, 34) ^ Rotr(x, 39); }
inline UINT64 BigSigma1(UINT64 x) { return Rotr(x, 14) ^ Rotr(x, 18) ^ Rotr(x, 41); }
inline UINT64 SmallSigma0(UINT64 x) { return Rotr(x, 1) ^ Rotr(x, 8) ^ (x >> 7); }
inline UINT64 SmallSigma1(UINT64 x) { return Rotr(x, 19) ^ Rotr(x, 61) ^ (x >> 6); }
inline UINT64 Choose(UINT64 x, UINT64 y, UINT64 z) { return z ^ (x & (y ^ z)); }

// Schedule word W[t] in the 16-word ring; from t = 16 on it is expanded in place.
__attribute__((always_inline)) inline UINT64 ScheduleWord(int t, UINT64* w) {
  if (t >= 16) {
    w[t & 15] += SmallSigma1(w[(t + 14) & 15]) + w[(t + 9) & 15] + SmallSigma0(w[(t + 1) & 15]);
  }
  return w[t & 15];
}

// Round t on the working variables as named for it: h becomes the new a, d the new e.
// Majority(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next round's b ^ c,
// carried in `bc`.
__attribute__((always_inline)) inline void Round(int t, UINT64 a, UINT64 b, UINT64& d, UINT64 e,
                                                 UINT64 f, UINT64 g, UINT64& h, UINT64& bc,
                                                 UINT64* w) {
  h += kRoundConstants[t] + ScheduleWord(t, w) + Choose(e, f, g) + BigSigma1(e);
  d += h;
  const UINT64 ab = a ^ b;
  h += BigSigma0(a) + (b ^ (ab & bc));
  bc = ab;
}

// Rounds t to t + 7, after which the names are back where they started.
__attribute__((always_inline)) inline void EightRounds(int t, UINT64& a, UINT64& b, UINT64& c,
                                                       UINT64& d, UINT64& e, UINT64& f, UINT64& g,
                                                       UINT64& h, UINT64& bc, UINT64* w) {
  Round(t, a, b, d, e, f, g, h, bc, w);
  Round(t + 1, h, a, c, d, e, f, g, bc, w);
  Round(t + 2, g, h, b, c, d, e, f, bc, w);
  Round(t + 3, f, g, a, b, c, d, e, bc, w);
  Round(t + 4, e, f, h, a, b, c, d, bc, w);
  Round(t + 5, d, e, g, h, a, b, c, bc, w);
  Round(t + 6, c, d, f, g, h, a, b, bc, w);
  Round(t + 7, b, c, e, f, g, h, a, bc, w);
}

// All 80 rounds unrolled at compile time (round numbers constant, so the ring indices and the
// schedule test fold away); an image built for size loops over one group of eight instead.
template <int T>
__attribute__((always_inline)) inline void Rounds(UINT64& a, UINT64& b, UINT64& c, UINT64& d,
                                                  UINT64& e, UINT64& f, UINT64& g, UINT64& h,
                                                  UINT64& bc, UINT64* w) {
#ifdef SIGVERIFY_COMPACT_HASHES
  for (int t = T; t < 80; t += 8) EightRounds(t, a, b, c, d, e, f, g, h, bc, w);
#else
  EightRounds(T, a, b, c, d, e, f, g, h, bc, w);
  if constexpr (T + 8 < 80) Rounds<T + 8>(a, b, c, d, e, f, g, h, bc, w);
#endif
}

void Sha512Init(Sha512Context* ctx, const UINT64* initial) {
  ctx->BitCount = 0;
  for (int i = 0; i < 8; ++i) ctx->State[i] = initial[i];
  ctx->Fill = 0;
}

// `count` blocks, unrolled at compile time with the working variables in locals (the names
// rotate instead of the values moving) and the schedule in a 16-word ring.
SHA_WRITTEN_ORDER void Sha512Blocks(UINT64* state, const UINT8* blocks, UINTN count) {
  UINT64 w[16];
  UINT64 a = state[0], b = state[1], c = state[2], d = state[3];
  UINT64 e = state[4], f = state[5], g = state[6], h = state[7];
  for (; count != 0; --count, blocks += 128) {
    for (int i = 0; i < 16; ++i) w[i] = ReadBe64(blocks + 8 * i);
    UINT64 bc = b ^ c;
    Rounds<0>(a, b, c, d, e, f, g, h, bc, w);
    a = state[0] += a;
    b = state[1] += b;
    c = state[2] += c;
    d = state[3] += d;
    e = state[4] += e;
    f = state[5] += f;
    g = state[6] += g;
    h = state[7] += h;
  }
  SecureWipe(w, sizeof(w));
}

void Sha512Update(Sha512Context* ctx, const UINT8* data, UINTN length) {
  ctx->BitCount += static_cast<UINT64>(length) << 3;
  ctx->Fill = static_cast<UINT32>(AbsorbIntoBlocks<128>(
      ctx->Buffer, ctx->Fill, data, length,
      [ctx](const UINT8* blocks, UINTN count) { Sha512Blocks(ctx->State, blocks, count); }));
}

// Writes the first `size` bytes of the final chaining words.
void Sha512Final(Sha512Context* ctx, UINT8* digest, UINTN size) {
  UINT8 lengthBytes[16] = {};
  WriteBe64(lengthBytes + 8, ctx->BitCount);
  Sha512Update(ctx, kHashPadding<128>, PaddingLength<128, 16>(ctx->Fill));
  Sha512Update(ctx, lengthBytes, 16);
  UINT8 full[SHA512_DIGEST_SIZE];
  for (int i = 0; i < 8; ++i) WriteBe64(full + 8 * i, ctx->State[i]);
  CopyMem(digest, full, size);
  SecureWipe(full, sizeof(full));
}

void Sha512Family(const UINT64* initial, UINTN size, UINTN count, const UINT8* const* addresses,
                  const UINTN* lengths, UINT8* digest) {
  if (digest == nullptr) return;
  Sha512Context ctx;
  Sha512Init(&ctx, initial);
  ForEachFragment(count, addresses, lengths,
                  [&](const UINT8* data, UINTN length) { Sha512Update(&ctx, data, length); });
  Sha512Final(&ctx, digest, size);
  SecureWipe(&ctx, sizeof(ctx));
}

}  // namespace

VOID Sha512Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest) {
  Sha512Family(kSha512Initial, SHA512_DIGEST_SIZE, count, addresses, lengths, digest);
}

VOID Sha384Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest) {
  Sha512Family(kSha384Initial, SHA384_DIGEST_SIZE, count, addresses, lengths, digest);
}
