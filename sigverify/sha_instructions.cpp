// SHA-1 and SHA-256 compression on the x86 SHA extensions (SHA1RNDS4, SHA1NEXTE, SHA1MSG1/2,
// SHA256RNDS2, SHA256MSG1/2), and the CPUID check that decides whether the service may use them.
// Only these functions are compiled for the extensions; the driver entry runs the check once and
// keeps the answer in the service's state.
#include <immintrin.h>

#include "sigverify/hash.h"
#include "sigverify/sha_blocks.h"

#define SHA_EXTENSIONS __attribute__((target("sha,sse4.1,ssse3")))

namespace {

struct CpuidResult {
  UINT32 Eax, Ebx, Ecx, Edx;
};

CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf) {
  CpuidResult r;
  __asm__ volatile("cpuid"
                   : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx)
                   : "a"(leaf), "c"(subleaf));
  return r;
}

constexpr UINT32 kLeaf1EcxSsse3 = 1u << 9;
constexpr UINT32 kLeaf1EcxSse41 = 1u << 19;
constexpr UINT32 kLeaf7EbxSha = 1u << 29;

// Four schedule words, loaded big-endian.
SHA_EXTENSIONS __attribute__((always_inline)) inline __m128i LoadWords(const UINT8* p,
                                                                       __m128i byteOrder) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteOrder);
}

// SHA-1 schedule group g >= 4 from the four before it, in the ring m[g & 3].
SHA_EXTENSIONS __attribute__((always_inline)) inline void Sha1NextGroup(__m128i* m, int g) {
  const __m128i partial =
      _mm_xor_si128(_mm_sha1msg1_epu32(m[g & 3], m[(g + 1) & 3]), m[(g + 2) & 3]);
  m[g & 3] = _mm_sha1msg2_epu32(partial, m[(g + 3) & 3]);
}

// SHA-1 rounds 4G to 4G + 3, stage function G / 5. Before group 0 `e` holds E in its top lane;
// after every group it holds A B C D of that group's start, from which SHA1NEXTE derives the E
// of the next group. The groups unroll at compile time so that the schedule stays in registers.
template <int G>
SHA_EXTENSIONS __attribute__((always_inline)) inline void Sha1Groups(__m128i* abcd, __m128i* e,
                                                                     __m128i* m) {
  if constexpr (G >= 4) Sha1NextGroup(m, G);
  const __m128i wPlusE = G == 0 ? _mm_add_epi32(*e, m[0]) : _mm_sha1nexte_epu32(*e, m[G & 3]);
  *e = *abcd;
  *abcd = _mm_sha1rnds4_epu32(*abcd, wPlusE, G / 5);
  if constexpr (G + 1 < 20) Sha1Groups<G + 1>(abcd, e, m);
}

// SHA-256: the schedule group g >= 4 from the four before it, in the ring m[g & 3].
SHA_EXTENSIONS __attribute__((always_inline)) inline void Sha256NextGroup(__m128i* m, int g) {
  const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]),
                                        _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
  m[g & 3] = _mm_sha256msg2_epu32(partial, m[(g + 3) & 3]);
}

// SHA-256 rounds 4G to 4G + 3: two SHA256RNDS2, after which A B E F is back in `abef`.
template <int G>
SHA_EXTENSIONS __attribute__((always_inline)) inline void Sha256Groups(__m128i* abef, __m128i* cdgh,
                                                                       __m128i* m) {
  if constexpr (G >= 4) Sha256NextGroup(m, G);
  const __m128i wk = _mm_add_epi32(
      m[G & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * G)));
  *cdgh = _mm_sha256rnds2_epu32(*cdgh, *abef, wk);
  *abef = _mm_sha256rnds2_epu32(*abef, *cdgh, _mm_shuffle_epi32(wk, 0x0E));
  if constexpr (G + 1 < 16) Sha256Groups<G + 1>(abef, cdgh, m);
}

}  // namespace

ShaEngine DetectShaEngine() {
  if (Cpuid(0, 0).Eax < 7) return ShaEngine::Portable;
  const CpuidResult leaf1 = Cpuid(1, 0);
  const CpuidResult leaf7 = Cpuid(7, 0);
  const bool vectorBase = (leaf1.Ecx & kLeaf1EcxSsse3) != 0 && (leaf1.Ecx & kLeaf1EcxSse41) != 0;
  return vectorBase && (leaf7.Ebx & kLeaf7EbxSha) != 0 ? ShaEngine::ShaInstructions
                                                       : ShaEngine::Portable;
}

// State as the instructions hold it: A B C D in one register (A in the top lane), E in the top
// lane of another. Message words also go top lane first.
SHA_EXTENSIONS VOID Sha1BlocksShaInstructions(UINT32* state, const UINT8* blocks, UINTN count) {
  const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i eSaved = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count != 0; --count, blocks += 64) {
    const __m128i abcdSaved = abcd;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) m[i] = LoadWords(blocks + 16 * i, byteOrder);
    __m128i e = eSaved;
    Sha1Groups<0>(&abcd, &e, m);
    eSaved = _mm_sha1nexte_epu32(e, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<UINT32>(_mm_extract_epi32(eSaved, 3));
}

// State as SHA256RNDS2 takes it: A B E F in one register and C D G H in the other (A, C in the
// top lanes). Each RNDS2 runs two rounds and leaves the new A B E F in its destination, so the
// two registers trade roles every two rounds.
SHA_EXTENSIONS VOID Sha256BlocksShaInstructions(UINT32* state, const UINT8* blocks, UINTN count) {
  const __m128i byteOrder = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
  // Lanes named from the lowest up.
  const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);     // lanes f e b a
  __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);  // lanes h g d c
  for (; count != 0; --count, blocks += 64) {
    const __m128i abefSaved = abef;
    const __m128i cdghSaved = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) m[i] = LoadWords(blocks + 16 * i, byteOrder);
    Sha256Groups<0>(&abef, &cdgh, m);
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }
  const __m128i abefLanes = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i ghcdLanes = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abefLanes, ghcdLanes, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(ghcdLanes, abefLanes, 8));
}
