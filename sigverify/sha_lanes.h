// SSE2 helpers of the SHA-1 and SHA-256 message schedules, which run four 32-bit words at a time
// in vector lanes while the rounds stay scalar. SSE2 is part of x86-64 itself, so the portable
// compressions use these on every processor.
#pragma once

#include <emmintrin.h>

#include "common/efi_types.h"

__attribute__((always_inline)) inline __m128i RotlLanes(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// Four big-endian words of a block into lanes (SSE2 has no byte shuffle: swap the halves of each
// word, then the bytes of each half).
__attribute__((always_inline)) inline __m128i LoadBigEndianWords(const UINT8* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i halves = _mm_or_si128(_mm_slli_epi32(x, 16), _mm_srli_epi32(x, 16));
  const __m128i lowBytes = _mm_set1_epi32(0x00FF00FF);
  return _mm_or_si128(_mm_slli_epi32(_mm_and_si128(halves, lowBytes), 8),
                      _mm_and_si128(_mm_srli_epi32(halves, 8), lowBytes));
}

// Stores four words W + K of the schedule `wk` at wk[at..at+3], which the scalar rounds read from
// memory. Left to itself the compiler would move each word out of the vector registers one by
// one, which costs more than the loads; the empty asm keeps the words in memory (it names the
// array's start, so that no pointer per group is kept in a register).
__attribute__((always_inline)) inline void StoreScheduleWords(UINT32* wk, int at, __m128i words) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(wk + at), words);
  __asm__ volatile("" : : "r"(wk) : "memory");
}
