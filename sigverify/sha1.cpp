// SHA-1 (FIPS 180-4): the message padding and the portable compression, unrolled in groups of
// five rounds with the working variables in locals (the names rotate instead of the values
// moving) and each stage's function and constant fixed at compile time.
#include "common/endian.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/hash_blocks.h"
#include "sigverify/secure_wipe.h"
#include "sigverify/sha_blocks.h"

namespace {

struct Sha1Context {
  UINT32 State[5];
  UINT32 BitCountLow;  // message length in bits, low and high words
  UINT32 BitCountHigh;
  UINT8 Buffer[64];
};

inline UINT32 Rotl(UINT32 x, int n) { return (x << n) | (x >> (32 - n)); }

// The four stages of twenty rounds: function and constant.
struct ChooseStage {
  static constexpr UINT32 K = 0x5A827999;
  static UINT32 F(UINT32 b, UINT32 c, UINT32 d) { return d ^ (b & (c ^ d)); }
};
struct ParityStage {
  static constexpr UINT32 K = 0x6ED9EBA1;
  static UINT32 F(UINT32 b, UINT32 c, UINT32 d) { return b ^ c ^ d; }
};
struct MajorityStage {
  static constexpr UINT32 K = 0x8F1BBCDC;
  static UINT32 F(UINT32 b, UINT32 c, UINT32 d) { return (b & c) | (d & (b | c)); }
};
struct LastParityStage {
  static constexpr UINT32 K = 0xCA62C1D6;
  static UINT32 F(UINT32 b, UINT32 c, UINT32 d) { return b ^ c ^ d; }
};

// Schedule word W[t] in the 16-word ring; from t = 16 on it is expanded in place.
__attribute__((always_inline)) inline UINT32 ScheduleWord(int t, UINT32* w) {
  if (t >= 16) {
    w[t & 15] = Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
  }
  return w[t & 15];
}

// Round t on the working variables as named for it: e becomes the new a, b the new c.
template <typename Stage>
__attribute__((always_inline)) inline void Round(int t, UINT32 a, UINT32& b, UINT32 c, UINT32 d,
                                                 UINT32& e, UINT32* w) {
  // The newest value, a, enters last: the rest does not wait for the previous round.
  e += ScheduleWord(t, w) + Stage::K + Stage::F(b, c, d);
  e += Rotl(a, 5);
  b = Rotl(b, 30);
}

// Rounds t to t + 4, after which the names are back where they started.
template <typename Stage>
__attribute__((always_inline)) inline void FiveRounds(int t, UINT32& a, UINT32& b, UINT32& c,
                                                      UINT32& d, UINT32& e, UINT32* w) {
  Round<Stage>(t, a, b, c, d, e, w);
  Round<Stage>(t + 1, e, a, b, c, d, w);
  Round<Stage>(t + 2, d, e, a, b, c, w);
  Round<Stage>(t + 3, c, d, e, a, b, w);
  Round<Stage>(t + 4, b, c, d, e, a, w);
}

// The twenty rounds of one stage, starting at round T: unrolled at compile time, or in an image
// built for size a loop over one group of five.
template <typename Stage, int T>
__attribute__((always_inline)) inline void Stage20(UINT32& a, UINT32& b, UINT32& c, UINT32& d,
                                                   UINT32& e, UINT32* w) {
#ifdef SIGVERIFY_COMPACT_HASHES
  for (int t = T; t < T + 20; t += 5) FiveRounds<Stage>(t, a, b, c, d, e, w);
#else
  FiveRounds<Stage>(T, a, b, c, d, e, w);
  FiveRounds<Stage>(T + 5, a, b, c, d, e, w);
  FiveRounds<Stage>(T + 10, a, b, c, d, e, w);
  FiveRounds<Stage>(T + 15, a, b, c, d, e, w);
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

VOID Sha1BlocksPortable(UINT32* state, const UINT8* blocks, UINTN count) {
  UINT32 w[16];
  UINT32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (; count != 0; --count, blocks += 64) {
    for (int i = 0; i < 16; ++i) w[i] = ReadBe32(blocks + 4 * i);
    Stage20<ChooseStage, 0>(a, b, c, d, e, w);
    Stage20<ParityStage, 20>(a, b, c, d, e, w);
    Stage20<MajorityStage, 40>(a, b, c, d, e, w);
    Stage20<LastParityStage, 60>(a, b, c, d, e, w);
    a = state[0] += a;
    b = state[1] += b;
    c = state[2] += c;
    d = state[3] += d;
    e = state[4] += e;
  }
  SecureWipe(w, sizeof(w));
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
