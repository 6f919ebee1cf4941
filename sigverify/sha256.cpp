// SHA-256 (FIPS 180-4).
#include "common/endian.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/hash_blocks.h"
#include "sigverify/secure_wipe.h"

namespace {

struct Sha256Context {
  UINT64 BitCount;
  UINT32 State[8];
  UINT32 Fill;  // bytes waiting in Buffer
  UINT8 Buffer[64];
};
static_assert(sizeof(Sha256Context) == 112);

constexpr UINT32 kRoundConstants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

inline UINT32 Rotr(UINT32 x, int n) { return (x >> n) | (x << (32 - n)); }

void Sha256Init(Sha256Context* ctx) {
  static constexpr UINT32 kInitial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  ctx->BitCount = 0;
  for (int i = 0; i < 8; ++i) ctx->State[i] = kInitial[i];
  ctx->Fill = 0;
}

// One block; `w` is the caller's 16-word message-schedule ring, wiped once per digest. The
// schedule is expanded in the ring as the rounds go, which keeps the vectorizer out of it.
void Sha256Block(Sha256Context* ctx, const UINT8* block, UINT32* w) {
  UINT32 v[8];
  for (int i = 0; i < 8; ++i) v[i] = ctx->State[i];
  for (int t = 0; t < 64; ++t) {
    if (t < 16) {
      w[t] = ReadBe32(block + 4 * t);
    } else {
      const UINT32 w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const UINT32 s0 = Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3);
      const UINT32 s1 = Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10);
      w[t & 15] += s0 + w[(t - 7) & 15] + s1;
    }
    const UINT32 s1 = Rotr(v[4], 6) ^ Rotr(v[4], 11) ^ Rotr(v[4], 25);
    const UINT32 ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const UINT32 t1 = v[7] + s1 + ch + kRoundConstants[t] + w[t & 15];
    const UINT32 s0 = Rotr(v[0], 2) ^ Rotr(v[0], 13) ^ Rotr(v[0], 22);
    const UINT32 maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    v[7] = v[6];
    v[6] = v[5];
    v[5] = v[4];
    v[4] = v[3] + t1;
    v[3] = v[2];
    v[2] = v[1];
    v[1] = v[0];
    v[0] = t1 + s0 + maj;
  }
  for (int i = 0; i < 8; ++i) ctx->State[i] += v[i];
}

void Sha256Update(Sha256Context* ctx, const UINT8* data, UINTN length, UINT32* w) {
  ctx->BitCount += static_cast<UINT64>(length) << 3;
  ctx->Fill = static_cast<UINT32>(
      AbsorbIntoBlocks<64>(ctx->Buffer, ctx->Fill, data, length,
                           [ctx, w](const UINT8* block) { Sha256Block(ctx, block, w); }));
}

void Sha256Final(Sha256Context* ctx, UINT8* digest, UINT32* w) {
  UINT8 lengthBytes[8];
  WriteBe64(lengthBytes, ctx->BitCount);
  Sha256Update(ctx, kHashPadding<64>, PaddingLength<64, 8>(ctx->Fill), w);
  Sha256Update(ctx, lengthBytes, 8, w);
  for (int i = 0; i < 8; ++i) WriteBe32(digest + 4 * i, ctx->State[i]);
}

}  // namespace

VOID Sha256Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest) {
  if (digest == nullptr) return;
  Sha256Context ctx;
  UINT32 schedule[16];
  Sha256Init(&ctx);
  ForEachFragment(count, addresses, lengths, [&](const UINT8* data, UINTN length) {
    Sha256Update(&ctx, data, length, schedule);
  });
  Sha256Final(&ctx, digest, schedule);
  SecureWipe(&ctx, sizeof(ctx));
  SecureWipe(schedule, sizeof(schedule));
}
