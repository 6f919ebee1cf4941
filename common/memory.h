// Memory primitives of the drivers. In firmware the platform provides memcpy/memset/memmove/memcmp;
// these are the only outside symbols driver code may need.
#pragma once

#include "common/efi_types.h"

inline void CopyMem(void* dst, const void* src, UINTN size) {
  if (size != 0) __builtin_memmove(dst, src, size);
}
inline void SetMem(void* dst, UINTN size, UINT8 value) {
  if (size != 0) __builtin_memset(dst, value, size);
}
inline void ZeroMem(void* dst, UINTN size) { SetMem(dst, size, 0); }
inline int CompareMem(const void* a, const void* b, UINTN size) {
  return size == 0 ? 0 : __builtin_memcmp(a, b, size);
}

// Compares in time independent of where the first difference lies; for digests and keys matched
// against a caller's bytes. True when equal.
inline bool ConstantTimeEqual(const void* a, const void* b, UINTN size) {
  const volatile UINT8* x = static_cast<const volatile UINT8*>(a);
  const volatile UINT8* y = static_cast<const volatile UINT8*>(b);
  UINT8 diff = 0;
  for (UINTN i = 0; i < size; ++i) diff |= static_cast<UINT8>(x[i] ^ y[i]);
  return diff == 0;
}

// Clearing of working memory that held secrets or digests: the compiler may not drop the stores
// even though the memory is not read again.
inline void SecureWipe(void* p, UINTN size) {
  ZeroMem(p, size);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Overflow-safe helpers for sizes that come from outside.
inline bool AddOverflows(UINTN a, UINTN b, UINTN* sum) { return __builtin_add_overflow(a, b, sum); }
inline bool MulOverflows(UINTN a, UINTN b, UINTN* product) {
  return __builtin_mul_overflow(a, b, product);
}
