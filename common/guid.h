// EFI_GUID comparison and the registry text form (8BE4DF61-93CA-11D2-AA0D-00E098032B8C).
#pragma once

#include "common/efi_types.h"

constexpr UINTN kGuidTextLength = 36;

// GUIDs compare as 16 raw bytes; either side may be unaligned.
bool GuidEquals(const void* a, const void* b);

// Writes the upper-case registry form and a NUL into out (at least 37 bytes).
void FormatGuid(const EFI_GUID& guid, char* out);

// Parses exactly the registry form (either case, no braces, nothing after it).
bool ParseGuid(const char* text, EFI_GUID* guid);
