// MD5 (RFC 1321), kept only for certificates signed with md5WithRSAEncryption.
#include "common/endian.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/hash_blocks.h"
#include "sigverify/secure_wipe.h"

namespace {

// How many bytes wait in Buffer is not stored but derived from BitCountLow, so the count and the
// buffer must change together, as Md5Update does.
struct Md5Context {
  UINT32 State[4];
  UINT32 BitCountLow;  // message length in bits, low and high words
  UINT32 BitCountHigh;
  UINT8 Buffer[64];
};

// Per-round shift amounts and the sine-derived constants of the standard.
constexpr int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr UINT32 kSines[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391};

// n must stay between 1 and 31, since a shift by 32 is undefined; kShifts holds 4 to 23.
inline UINT32 Rotl(UINT32 x, int n) { return (x << n) | (x >> (32 - n)); }

void Md5Init(Md5Context* ctx) {
  ctx->State[0] = 0x67452301;
  ctx->State[1] = 0xEFCDAB89;
  ctx->State[2] = 0x98BADCFE;
  ctx->State[3] = 0x10325476;
  ctx->BitCountLow = 0;
  ctx->BitCountHigh = 0;
}

// One block; `x` is the caller's scratch, wiped once per digest.
void Md5Block(Md5Context* ctx, const UINT8* block, UINT32* x) {
  for (int i = 0; i < 16; ++i) x[i] = ReadLe32(block + 4 * i);
  UINT32 a = ctx->State[0], b = ctx->State[1], c = ctx->State[2], d = ctx->State[3];
  for (int i = 0; i < 64; ++i) {
    UINT32 f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Masking with 15 is modulo 16, so each round of 16 steps reads each word once in a new
      // order: i = 16 gives 81 & 15 = 1, i = 17 gives 86 & 15 = 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // Computed before the registers move, because it needs the old a and b. The sums wrap modulo
    // 2^32, as MD5 requires.
    const UINT32 next = b + Rotl(a + f + kSines[i] + x[g], kShifts[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  ctx->State[0] += a;
  ctx->State[1] += b;
  ctx->State[2] += c;
  ctx->State[3] += d;
}

// Bits to bytes, modulo the block: after 70 bytes the count is 560, 560 >> 3 = 70, and 70 & 63 =
// 6. A carry into the high word does no harm, as 2^32 bits are whole blocks.
UINTN Md5Fill(const Md5Context* ctx) { return (ctx->BitCountLow >> 3) & 63; }

void Md5Update(Md5Context* ctx, const UINT8* data, UINTN length, UINT32* w) {
  // Must be read before AddToBitCount, which already counts the new bytes.
  const UINTN fill = Md5Fill(ctx);
  AddToBitCount(&ctx->BitCountLow, &ctx->BitCountHigh, length);
  AbsorbIntoBlocks<64>(ctx->Buffer, fill, data, length,
                       [ctx, w](const UINT8* blocks, UINTN count) {
                         for (UINTN i = 0; i < count; ++i) Md5Block(ctx, blocks + 64 * i, w);
                       });
}

void Md5Final(Md5Context* ctx, UINT8* digest, UINT32* w) {
  UINT8 lengthBytes[8];
  // The length is saved before padding, because Md5Update counts the padding bytes too.
  WriteLe32(lengthBytes, ctx->BitCountLow);
  WriteLe32(lengthBytes + 4, ctx->BitCountHigh);
  // With 3 bytes buffered this adds 53, reaching 56; with 56 buffered it adds 64 and spills into
  // another block. Either way 8 bytes remain for the length.
  Md5Update(ctx, kHashPadding<64>, PaddingLength<64, 8>(Md5Fill(ctx)), w);
  Md5Update(ctx, lengthBytes, 8, w);
  for (int i = 0; i < 4; ++i) WriteLe32(digest + 4 * i, ctx->State[i]);
}

}  // namespace

VOID Md5Digest(const UINT8* data, UINTN length, UINT8* digest) {
  if (digest == nullptr) return;
  Md5Context ctx;
  UINT32 schedule[16];
  Md5Init(&ctx);
  length &= 0xFFFFFFFFu;
  // Null or empty data skips the update, and Md5Final then yields the digest of the empty message.
  if (data != nullptr && length != 0) Md5Update(&ctx, data, length, schedule);
  Md5Final(&ctx, digest, schedule);
  // Both hold data derived from the message, and are wiped only after Md5Final has written the
  // digest.
  SecureWipe(&ctx, sizeof(ctx));
  SecureWipe(schedule, sizeof(schedule));
}
