// SHA-256 (FIPS 180-4): the message padding and the portable compression, sixteen rounds at a
// time with the working variables in locals (the names rotate instead of the values moving).
#include "common/endian.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/hash_blocks.h"
#include "sigverify/secure_wipe.h"
#include "sigverify/sha_blocks.h"

const UINT32 kSha256RoundConstants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

namespace {

struct Sha256Context {
  UINT64 BitCount;
  UINT32 State[8];
  UINT32 Fill;  // bytes waiting in Buffer
  UINT8 Buffer[64];
};
static_assert(sizeof(Sha256Context) == 112);

inline UINT32 Rotr(UINT32 x, int n) { return (x >> n) | (x << (32 - n)); }
inline UINT32 BigSigma0(UINT32 x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
inline UINT32 BigSigma1(UINT32 x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
inline UINT32 SmallSigma0(UINT32 x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
inline UINT32 SmallSigma1(UINT32 x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }
inline UINT32 Choose(UINT32 x, UINT32 y, UINT32 z) { return z ^ (x & (y ^ z)); }
inline UINT32 Majority(UINT32 x, UINT32 y, UINT32 z) { return (x & y) | (z & (x | y)); }

// One round on the working variables as named for it: h becomes the new a, d the new e.
__attribute__((always_inline)) inline void Round(UINT32 a, UINT32 b, UINT32 c, UINT32& d,
                                                 UINT32 e, UINT32 f, UINT32 g, UINT32& h,
                                                 UINT32 kw) {
  h += BigSigma1(e) + Choose(e, f, g) + kw;
  d += h;
  h += BigSigma0(a) + Majority(a, b, c);
}

// Schedule words W[t..t+15] from the previous sixteen, in place in the ring.
__attribute__((always_inline)) inline void ExpandSchedule(UINT32* w) {
  for (int i = 0; i < 16; ++i) {
    w[i] += SmallSigma1(w[(i + 14) & 15]) + w[(i + 9) & 15] + SmallSigma0(w[(i + 1) & 15]);
  }
}

void Sha256Init(Sha256Context* ctx) {
  static constexpr UINT32 kInitial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  ctx->BitCount = 0;
  for (int i = 0; i < 8; ++i) ctx->State[i] = kInitial[i];
  ctx->Fill = 0;
}

VOID CompressWith(ShaEngine engine, UINT32* state, const UINT8* blocks, UINTN count) {
  if (engine == ShaEngine::ShaInstructions) {
    Sha256BlocksShaInstructions(state, blocks, count);
  } else {
    Sha256BlocksPortable(state, blocks, count);
  }
}

void Sha256Update(ShaEngine engine, Sha256Context* ctx, const UINT8* data, UINTN length) {
  ctx->BitCount += static_cast<UINT64>(length) << 3;
  ctx->Fill = static_cast<UINT32>(AbsorbIntoBlocks<64>(
      ctx->Buffer, ctx->Fill, data, length, [engine, ctx](const UINT8* blocks, UINTN count) {
        CompressWith(engine, ctx->State, blocks, count);
      }));
}

void Sha256Final(ShaEngine engine, Sha256Context* ctx, UINT8* digest) {
  UINT8 lengthBytes[8];
  WriteBe64(lengthBytes, ctx->BitCount);
  Sha256Update(engine, ctx, kHashPadding<64>, PaddingLength<64, 8>(ctx->Fill));
  Sha256Update(engine, ctx, lengthBytes, 8);
  for (int i = 0; i < 8; ++i) WriteBe32(digest + 4 * i, ctx->State[i]);
}

}  // namespace

VOID Sha256BlocksPortable(UINT32* state, const UINT8* blocks, UINTN count) {
  UINT32 w[16];
  UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
  UINT32 e = state[4], f = state[5], g = state[6], h = state[7];
  for (; count != 0; --count, blocks += 64) {
    for (int i = 0; i < 16; ++i) w[i] = ReadBe32(blocks + 4 * i);
    for (int t = 0; t < 64; t += 16) {
      if (t != 0) ExpandSchedule(w);
      const UINT32* k = kSha256RoundConstants + t;
      Round(a, b, c, d, e, f, g, h, k[0] + w[0]);
      Round(h, a, b, c, d, e, f, g, k[1] + w[1]);
      Round(g, h, a, b, c, d, e, f, k[2] + w[2]);
      Round(f, g, h, a, b, c, d, e, k[3] + w[3]);
      Round(e, f, g, h, a, b, c, d, k[4] + w[4]);
      Round(d, e, f, g, h, a, b, c, k[5] + w[5]);
      Round(c, d, e, f, g, h, a, b, k[6] + w[6]);
      Round(b, c, d, e, f, g, h, a, k[7] + w[7]);
      Round(a, b, c, d, e, f, g, h, k[8] + w[8]);
      Round(h, a, b, c, d, e, f, g, k[9] + w[9]);
      Round(g, h, a, b, c, d, e, f, k[10] + w[10]);
      Round(f, g, h, a, b, c, d, e, k[11] + w[11]);
      Round(e, f, g, h, a, b, c, d, k[12] + w[12]);
      Round(d, e, f, g, h, a, b, c, k[13] + w[13]);
      Round(c, d, e, f, g, h, a, b, k[14] + w[14]);
      Round(b, c, d, e, f, g, h, a, k[15] + w[15]);
    }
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

VOID Sha256DigestWith(ShaEngine engine, UINTN count, const UINT8* const* addresses,
                      const UINTN* lengths, UINT8* digest) {
  if (digest == nullptr) return;
  Sha256Context ctx;
  Sha256Init(&ctx);
  ForEachFragment(count, addresses, lengths, [&](const UINT8* data, UINTN length) {
    Sha256Update(engine, &ctx, data, length);
  });
  Sha256Final(engine, &ctx, digest);
  SecureWipe(&ctx, sizeof(ctx));
}

VOID Sha256Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest) {
  Sha256DigestWith(ShaEngine::Portable, count, addresses, lengths, digest);
}
