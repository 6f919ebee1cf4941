// SHA-1 (FIPS 180-4): the message padding and the portable compression. The schedule runs four
// words at a time on SSE2 (part of x86-64 itself) and hands the rounds W + K in memory; the rounds
// are unrolled in groups of five with the working variables in locals (the names rotate instead
// of the values moving) and each stage's function fixed at compile time.
#include "common/endian.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/hash_blocks.h"
#include "sigverify/secure_wipe.h"
#include "sigverify/sha_blocks.h"
#include "sigverify/sha_lanes.h"

namespace {

struct Sha1Context {
  UINT32 State[5];
  UINT32 BitCountLow;  // message length in bits, low and high words
  UINT32 BitCountHigh;
  UINT8 Buffer[64];
};

inline UINT32 Rotl(UINT32 x, int n) { return (x << n) | (x >> (32 - n)); }

// The four stages of twenty rounds. Each function is written so that b, the newest input, enters
// through one operation only.
struct ChooseStage {
  static UINT32 F(UINT32 b, UINT32 c, UINT32 d) { return d ^ (b & (c ^ d)); }
};
struct ParityStage {
  static UINT32 F(UINT32 b, UINT32 c, UINT32 d) { return b ^ (c ^ d); }
};
// Majority as the sum of two disjoint masks: where c and d agree, and where b decides.
struct MajorityStage {
  static UINT32 F(UINT32 b, UINT32 c, UINT32 d) { return (c & d) + (b & (c ^ d)); }
};

constexpr UINT32 kStageConstants[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
constexpr int kScheduleGroups = 20;  // of four words each

// W[t..t+3] from W[t-16..t-1] in x0..x3, W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). The
// last lane needs W[t] itself, which is the first lane's result: it enters rotated once more.
__attribute__((always_inline)) inline __m128i FirstRecurrence(__m128i x0, __m128i x1, __m128i x2,
                                                              __m128i x3) {
  const __m128i w14 =
      _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x0), _mm_castsi128_pd(x1), 1));
  const __m128i w3 = _mm_srli_si128(x3, 4);
  const __m128i partial = _mm_xor_si128(_mm_xor_si128(x0, w14), _mm_xor_si128(x2, w3));
  return _mm_xor_si128(RotlLanes(partial, 1), RotlLanes(_mm_slli_si128(partial, 12), 2));
}

// From t = 32 on the same words follow W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]) (the
// recurrence applied to itself), which needs no word of its own group: a shorter chain.
__attribute__((always_inline)) inline __m128i SecondRecurrence(__m128i x32, __m128i x28,
                                                               __m128i x16, __m128i x8,
                                                               __m128i x4) {
  const __m128i w6 =
      _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x8), _mm_castsi128_pd(x4), 1));
  return RotlLanes(_mm_xor_si128(_mm_xor_si128(w6, x16), _mm_xor_si128(x28, x32)), 2);
}

// wk[4G..4G+3] = W + K of schedule group G; groups from 4 on expand the ring x of the last eight
// groups in place.
__attribute__((always_inline)) inline void ScheduleGroup(int g, __m128i* x, UINT32* wk) {
  if (g >= 8) {
    x[g & 7] = SecondRecurrence(x[g & 7], x[(g + 1) & 7], x[(g + 4) & 7], x[(g + 6) & 7],
                                x[(g + 7) & 7]);
  } else if (g >= 4) {
    x[g] = FirstRecurrence(x[g - 4], x[g - 3], x[g - 2], x[g - 1]);
  }
  StoreScheduleWords(wk, 4 * g, _mm_add_epi32(x[g & 7], _mm_set1_epi32(kStageConstants[g / 5])));
}

// The schedule runs about ten rounds ahead: round t % 4 == 2 computes group t / 4 + 3. Far enough
// for the words to be stored and loaded again in time, near enough that its vector work does not
// crowd out the rounds' (measured: issued sixteen rounds ahead it costs a tenth more). An image
// built for size computes it all before the rounds.
__attribute__((always_inline)) inline void ScheduleAhead([[maybe_unused]] int t,
                                                         [[maybe_unused]] __m128i* x,
                                                         [[maybe_unused]] UINT32* wk) {
#ifndef SIGVERIFY_COMPACT_HASHES
  if (t % 4 == 2 && t / 4 + 3 < kScheduleGroups) ScheduleGroup(t / 4 + 3, x, wk);
#endif
}

// Round t on the working variables as named for it: e becomes the new a, b the new c. The
// newest value, a, enters last: the rest does not wait for the previous round.
template <typename Stage>
__attribute__((always_inline)) inline void Round(int t, UINT32 a, UINT32& b, UINT32 c, UINT32 d,
                                                 UINT32& e, __m128i* x, UINT32* wk) {
  ScheduleAhead(t, x, wk);
  UINT32 early = e + wk[t] + Stage::F(b, c, d);
  // Left free, the compiler reassociates the sum and puts Rotl(a, 5) first on the chain.
  __asm__("" : "+r"(early));
  e = early + Rotl(a, 5);
  b = Rotl(b, 30);
}

// Rounds t to t + 4, after which the names are back where they started.
template <typename Stage>
__attribute__((always_inline)) inline void FiveRounds(int t, UINT32& a, UINT32& b, UINT32& c,
                                                      UINT32& d, UINT32& e, __m128i* x,
                                                      UINT32* wk) {
  Round<Stage>(t, a, b, c, d, e, x, wk);
  Round<Stage>(t + 1, e, a, b, c, d, x, wk);
  Round<Stage>(t + 2, d, e, a, b, c, x, wk);
  Round<Stage>(t + 3, c, d, e, a, b, x, wk);
  Round<Stage>(t + 4, b, c, d, e, a, x, wk);
}

// The twenty rounds of one stage, starting at round T: unrolled at compile time, or in an image
// built for size a loop over one group of five.
template <typename Stage, int T>
__attribute__((always_inline)) inline void Stage20(UINT32& a, UINT32& b, UINT32& c, UINT32& d,
                                                   UINT32& e, __m128i* x, UINT32* wk) {
#ifdef SIGVERIFY_COMPACT_HASHES
  for (int t = T; t < T + 20; t += 5) FiveRounds<Stage>(t, a, b, c, d, e, x, wk);
#else
  FiveRounds<Stage>(T, a, b, c, d, e, x, wk);
  FiveRounds<Stage>(T + 5, a, b, c, d, e, x, wk);
  FiveRounds<Stage>(T + 10, a, b, c, d, e, x, wk);
  FiveRounds<Stage>(T + 15, a, b, c, d, e, x, wk);
#endif
}

void Sha1Init(Sha1Context* ctx) {
  ctx->State[0] = 0x67452301;
  ctx->State[1] = 0xEFCDAB89;
  ctx->State[2] = 0x98BADCFE;
  ctx->State[3] = 0x10325476;
  ctx->State[4] = 0xC3D2E1F0;
  ctx->BitCountLow = 0;
  ctx->BitCountHigh = 0;
}

UINTN Sha1Fill(const Sha1Context* ctx) { return (ctx->BitCountLow >> 3) & 63; }

void Sha1Update(ShaEngine engine, Sha1Context* ctx, const UINT8* data, UINTN length) {
  const UINTN fill = Sha1Fill(ctx);
  AddToBitCount(&ctx->BitCountLow, &ctx->BitCountHigh, length);
  AbsorbIntoBlocks<64>(ctx->Buffer, fill, data, length,
                       [engine, ctx](const UINT8* blocks, UINTN count) {
                         if (engine == ShaEngine::ShaInstructions) {
                           Sha1BlocksShaInstructions(ctx->State, blocks, count);
                         } else {
                           Sha1BlocksPortable(ctx->State, blocks, count);
                         }
                       });
}

void Sha1Final(ShaEngine engine, Sha1Context* ctx, UINT8* digest) {
  UINT8 lengthBytes[8];
  WriteBe32(lengthBytes, ctx->BitCountHigh);
  WriteBe32(lengthBytes + 4, ctx->BitCountLow);
  Sha1Update(engine, ctx, kHashPadding<64>, PaddingLength<64, 8>(Sha1Fill(ctx)));
  Sha1Update(engine, ctx, lengthBytes, 8);
  for (int i = 0; i < 5; ++i) WriteBe32(digest + 4 * i, ctx->State[i]);
}

}  // namespace

SHA_WRITTEN_ORDER VOID Sha1BlocksPortable(UINT32* state, const UINT8* blocks, UINTN count) {
  UINT32 wk[4 * kScheduleGroups];
  UINT32 h0 = state[0], h1 = state[1], h2 = state[2], h3 = state[3], h4 = state[4];
  UINT32 a = h0, b = h1, c = h2, d = h3, e = h4;
  for (; count != 0; --count, blocks += 64) {
    __m128i x[8];
    for (int i = 0; i < 4; ++i) x[i] = LoadBigEndianWords(blocks + 16 * i);
#ifdef SIGVERIFY_COMPACT_HASHES
    for (int g = 0; g < kScheduleGroups; ++g) ScheduleGroup(g, x, wk);
#else
    for (int g = 0; g < 4; ++g) ScheduleGroup(g, x, wk);
#endif
    Stage20<ChooseStage, 0>(a, b, c, d, e, x, wk);
    Stage20<ParityStage, 20>(a, b, c, d, e, x, wk);
    Stage20<MajorityStage, 40>(a, b, c, d, e, x, wk);
    Stage20<ParityStage, 60>(a, b, c, d, e, x, wk);
    a = h0 += a;
    b = h1 += b;
    c = h2 += c;
    d = h3 += d;
    e = h4 += e;
  }
  state[0] = h0;
  state[1] = h1;
  state[2] = h2;
  state[3] = h3;
  state[4] = h4;
  SecureWipe(wk, sizeof(wk));
}

VOID Sha1DigestWith(ShaEngine engine, UINTN count, const UINT8* const* addresses,
                    const UINTN* lengths, UINT8* digest) {
  if (digest == nullptr) return;
  Sha1Context ctx;
  Sha1Init(&ctx);
  ForEachFragment(count, addresses, lengths,
                  [&](const UINT8* data, UINTN length) { Sha1Update(engine, &ctx, data, length); });
  Sha1Final(engine, &ctx, digest);
  SecureWipe(&ctx, sizeof(ctx));
}

VOID Sha1Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest) {
  Sha1DigestWith(ShaEngine::Portable, count, addresses, lengths, digest);
}
