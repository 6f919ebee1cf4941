/*
 * Measures and compares NUL-terminated 16-bit strings, through CHAR16 pointers or, for names at
 * any alignment, through byte-wise loads.
 */
#include "common/ucs2.h"

#include "common/endian.h"

UINTN StrLen16(const CHAR16* s) {
  UINTN n = 0;
  while (s[n] != 0) ++n;
  return n;
}

UINTN StrSize16(const CHAR16* s) { return (StrLen16(s) + 1) * sizeof(CHAR16); }

int StrCmp16(const CHAR16* a, const CHAR16* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(*a) - static_cast<int>(*b);
}

UINT16 NameCodeUnit(const void* name, UINTN index) {
  return ReadLe16(static_cast<const UINT8*>(name) + index * 2);
}

UINTN NameSizeWithin(const void* p, UINTN limit) {
  // Only whole code units are examined, so an odd last byte is ignored: a limit of 5 checks
  // offsets 0 and 2.
  for (UINTN off = 0; off + 2 <= limit; off += 2) {
    if (ReadLe16(static_cast<const UINT8*>(p) + off) == 0) return off + 2;
  }
  return 0;
}

bool NamesEqual(const void* a, const void* b) {
  for (UINTN i = 0;; ++i) {
    UINT16 x = NameCodeUnit(a, i);
    if (x != NameCodeUnit(b, i)) return false;
    // Both units are equal here, so a zero means both names ended together.
    if (x == 0) return true;
  }
}
