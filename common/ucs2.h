// UCS-2 helpers for variable names: NUL-terminated strings of 16-bit code units, sizes in bytes
// counting the terminator. Names inside packed records may be unaligned, so the byte-pointer forms
// read code units with little-endian loads.
#pragma once

#include "common/efi_types.h"
#include "common/memory.h"

UINTN StrLen16(const CHAR16* s);
UINTN StrSize16(const CHAR16* s);  // bytes, terminator included
int StrCmp16(const CHAR16* a, const CHAR16* b);

// Size in bytes (terminator included) of the name at p, looking at most limit bytes; 0 when no
// terminator lies within the limit.
UINTN NameSizeWithin(const void* p, UINTN limit);
// True when the two NUL-terminated names at a and b (any alignment) are the same string.
bool NamesEqual(const void* a, const void* b);
UINT16 NameCodeUnit(const void* name, UINTN index);


// A writable copy of a name the driver itself spells out. The services take a variable's name as
// CHAR16*, so code that names a variable of its own passes one of these; the copy is sized by the
// literal, so no name can outgrow the buffer it is copied into.
template <UINTN N>
struct OwnName {
  explicit OwnName(const CHAR16 (&literal)[N]) { CopyMem(Text, literal, sizeof(Text)); }
  CHAR16 Text[N];
};
