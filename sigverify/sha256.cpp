// SHA-256 (FIPS 180-4): the message padding and the portable compression, unrolled at compile
// time with the working variables in locals (the names rotate instead of the values moving) and
// the message schedule four words at a time on SSE2, which every x86-64 processor has.
#include "common/endian.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/hash_blocks.h"
#include "sigverify/secure_wipe.h"
#include "sigverify/sha_blocks.h"
#include "sigverify/sha_lanes.h"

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
// Both sit on the rounds' critical path: three independent rotations, then two XORs.
inline UINT32 BigSigma0(UINT32 x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
inline UINT32 BigSigma1(UINT32 x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
inline UINT32 Choose(UINT32 x, UINT32 y, UINT32 z) { return z ^ (x & (y ^ z)); }

// The schedule in vector lanes; the rounds stay scalar.
__attribute__((always_inline)) inline __m128i RotrLanes(__m128i x, int n) {
  return RotlLanes(x, 32 - n);
}
inline __m128i SmallSigma0Lanes(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(RotrLanes(x, 7), RotrLanes(x, 18)), _mm_srli_epi32(x, 3));
}
inline __m128i SmallSigma1Lanes(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(RotrLanes(x, 17), RotrLanes(x, 19)), _mm_srli_epi32(x, 10));
}

// W[t..t+3] from x0..x3 = W[t-16..t-1]. σ1 of the first two lanes takes W[t-2], W[t-1]; the
// last two need W[t], W[t+1], so they get theirs in a second step.
__attribute__((always_inline)) inline __m128i NextScheduleWords(__m128i x0, __m128i x1, __m128i x2,
                                                                __m128i x3) {
  const __m128i w15 = _mm_or_si128(_mm_srli_si128(x0, 4), _mm_slli_si128(x1, 12));
  const __m128i w7 = _mm_or_si128(_mm_srli_si128(x2, 4), _mm_slli_si128(x3, 12));
  __m128i w = _mm_add_epi32(_mm_add_epi32(x0, SmallSigma0Lanes(w15)), w7);
  w = _mm_add_epi32(w, SmallSigma1Lanes(_mm_srli_si128(x3, 8)));
  return _mm_add_epi32(w, SmallSigma1Lanes(_mm_slli_si128(w, 8)));
}

// wk[4G..4G+3] = W + K of schedule group G; groups from 4 on expand the ring x in place.
__attribute__((always_inline)) inline void ScheduleGroup(int g, __m128i* x, UINT32* wk) {
  if (g >= 4) {
    x[g & 3] = NextScheduleWords(x[g & 3], x[(g + 1) & 3], x[(g + 2) & 3], x[(g + 3) & 3]);
  }
  const __m128i k =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * g));
  StoreScheduleWords(wk, 4 * g, _mm_add_epi32(x[g & 3], k));
}

// Round t on the working variables as named for it: h becomes the new a, d the new e.
// Majority(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next round's b ^ c,
// carried in `bc`.
__attribute__((always_inline)) inline void Round(int t, UINT32 a, UINT32 b, UINT32& d, UINT32 e,
                                                 UINT32 f, UINT32 g, UINT32& h, UINT32& bc,
                                                 const UINT32* wk) {
  // The new e is d + (h + wk + Ch) + Σ1(e), Σ1 added last: the chain from e to the next e then
  // runs through Σ1 and one addition.
  const UINT32 early = h + wk[t] + Choose(e, f, g);
  const UINT32 sigma1 = BigSigma1(e);
  d = (d + early) + sigma1;
  const UINT32 ab = a ^ b;
  h = (early + sigma1) + (BigSigma0(a) + (b ^ (ab & bc)));
  bc = ab;
}

// Rounds t to t + 7, after which the names are back where they started. The schedule runs two
// groups (eight rounds) ahead of the rounds: far enough for its words to be stored and loaded
// again in time, near enough that its vector work does not crowd out the rounds' (measured:
// issued sixteen rounds ahead it costs a sixth more).
__attribute__((always_inline)) inline void EightRounds(int t, UINT32& a, UINT32& b, UINT32& c,
                                                       UINT32& d, UINT32& e, UINT32& f, UINT32& g,
                                                       UINT32& h, UINT32& bc, __m128i* x,
                                                       UINT32* wk) {
  if (t >= 8 && t / 4 + 2 < 16) ScheduleGroup(t / 4 + 2, x, wk);
  Round(t, a, b, d, e, f, g, h, bc, wk);
  Round(t + 1, h, a, c, d, e, f, g, bc, wk);
  Round(t + 2, g, h, b, c, d, e, f, bc, wk);
  Round(t + 3, f, g, a, b, c, d, e, bc, wk);
  if (t >= 8 && t / 4 + 3 < 16) ScheduleGroup(t / 4 + 3, x, wk);
  Round(t + 4, e, f, h, a, b, c, d, bc, wk);
  Round(t + 5, d, e, g, h, a, b, c, bc, wk);
  Round(t + 6, c, d, f, g, h, a, b, bc, wk);
  Round(t + 7, b, c, e, f, g, h, a, bc, wk);
}

// All 64 rounds unrolled at compile time (round numbers constant, so the indices and the
// schedule tests fold away); an image built for size loops over one group of eight instead.
template <int T>
__attribute__((always_inline)) inline void Rounds(UINT32& a, UINT32& b, UINT32& c, UINT32& d,
                                                  UINT32& e, UINT32& f, UINT32& g, UINT32& h,
                                                  UINT32& bc, __m128i* x, UINT32* wk) {
#ifdef SIGVERIFY_COMPACT_HASHES
  for (int t = T; t < 64; t += 8) EightRounds(t, a, b, c, d, e, f, g, h, bc, x, wk);
#else
  EightRounds(T, a, b, c, d, e, f, g, h, bc, x, wk);
  if constexpr (T + 8 < 64) Rounds<T + 8>(a, b, c, d, e, f, g, h, bc, x, wk);
#endif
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

SHA_WRITTEN_ORDER VOID Sha256BlocksPortable(UINT32* state, const UINT8* blocks, UINTN count) {
  UINT32 wk[64];
  UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
  UINT32 e = state[4], f = state[5], g = state[6], h = state[7];
  for (; count != 0; --count, blocks += 64) {
    __m128i x[4];
    for (int i = 0; i < 4; ++i) x[i] = LoadBigEndianWords(blocks + 16 * i);
    for (int g = 0; g < 4; ++g) ScheduleGroup(g, x, wk);
    UINT32 bc = b ^ c;
    Rounds<0>(a, b, c, d, e, f, g, h, bc, x, wk);
    a = state[0] += a;
    b = state[1] += b;
    c = state[2] += c;
    d = state[3] += d;
    e = state[4] += e;
    f = state[5] += f;
    g = state[6] += g;
    h = state[7] += h;
  }
  SecureWipe(wk, sizeof(wk));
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
