// SHA-1 (FIPS 180-4).
#include "common/endian.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/hash_blocks.h"
#include "sigverify/secure_wipe.h"

namespace {

struct Sha1Context {
  UINT32 State[5];
  UINT32 BitCountLow;  // message length in bits, low and high words
  UINT32 BitCountHigh;
  UINT8 Buffer[64];
};

inline UINT32 Rotl(UINT32 x, int n) { return (x << n) | (x >> (32 - n)); }

void Sha1Init(Sha1Context* ctx) {
  ctx->State[0] = 0x67452301;
  ctx->State[1] = 0xEFCDAB89;
  ctx->State[2] = 0x98BADCFE;
  ctx->State[3] = 0x10325476;
  ctx->State[4] = 0xC3D2E1F0;
  ctx->BitCountLow = 0;
  ctx->BitCountHigh = 0;
}

// Round function and constant of round t.
inline UINT32 Sha1F(int t, UINT32 b, UINT32 c, UINT32 d) {
  if (t < 20) return d ^ (b & (c ^ d));
  if (t < 40 || t >= 60) return b ^ c ^ d;
  return (b & c) | (d & (b | c));
}
inline UINT32 Sha1K(int t) {
  return t < 20 ? 0x5A827999 : t < 40 ? 0x6ED9EBA1 : t < 60 ? 0x8F1BBCDC : 0xCA62C1D6;
}

// One 64-byte block; `w` is the caller's 16-word message-schedule ring, wiped once per digest.
// The schedule is expanded in the ring as the rounds go (a full 80-word array invites the
// vectorizer into overlapping loads and stores, which made it several times slower).
void Sha1Block(Sha1Context* ctx, const UINT8* block, UINT32* w) {
  UINT32 a = ctx->State[0], b = ctx->State[1], c = ctx->State[2], d = ctx->State[3],
         e = ctx->State[4];
  for (int t = 0; t < 80; ++t) {
    if (t < 16) {
      w[t] = ReadBe32(block + 4 * t);
    } else {
      w[t & 15] = Rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    }
    const UINT32 temp = Rotl(a, 5) + Sha1F(t, b, c, d) + e + Sha1K(t) + w[t & 15];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  ctx->State[0] += a;
  ctx->State[1] += b;
  ctx->State[2] += c;
  ctx->State[3] += d;
  ctx->State[4] += e;
}

UINTN Sha1Fill(const Sha1Context* ctx) { return (ctx->BitCountLow >> 3) & 63; }

void Sha1Update(Sha1Context* ctx, const UINT8* data, UINTN length, UINT32* w) {
  const UINTN fill = Sha1Fill(ctx);
  AddToBitCount(&ctx->BitCountLow, &ctx->BitCountHigh, length);
  AbsorbIntoBlocks<64>(ctx->Buffer, fill, data, length,
                       [ctx, w](const UINT8* block) { Sha1Block(ctx, block, w); });
}

void Sha1Final(Sha1Context* ctx, UINT8* digest, UINT32* w) {
  UINT8 lengthBytes[8];
  WriteBe32(lengthBytes, ctx->BitCountHigh);
  WriteBe32(lengthBytes + 4, ctx->BitCountLow);
  Sha1Update(ctx, kHashPadding<64>, PaddingLength<64, 8>(Sha1Fill(ctx)), w);
  Sha1Update(ctx, lengthBytes, 8, w);
  for (int i = 0; i < 5; ++i) WriteBe32(digest + 4 * i, ctx->State[i]);
}

}  // namespace

VOID Sha1Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest) {
  if (digest == nullptr) return;
  Sha1Context ctx;
  UINT32 schedule[16];
  Sha1Init(&ctx);
  ForEachFragment(count, addresses, lengths, [&](const UINT8* data, UINTN length) {
    Sha1Update(&ctx, data, length, schedule);
  });
  Sha1Final(&ctx, digest, schedule);
  SecureWipe(&ctx, sizeof(ctx));
  SecureWipe(schedule, sizeof(schedule));
}
