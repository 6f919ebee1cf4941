// Clearing of working memory that held secrets or digests: the compiler may not drop the stores
// even though the memory is not read again.
#pragma once

#include "common/memory.h"

inline void SecureWipe(void* p, UINTN size) {
  ZeroMem(p, size);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
