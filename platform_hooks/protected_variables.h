// Firmware-internal variables that the operating system must not see or write while it is
// served through the SMI path at runtime (the hidden-variable hooks decide when that applies).
#pragma once

#include "common/efi_types.h"

struct ProtectedVariable {
  const CHAR16* Name;
  EFI_GUID VendorGuid;
};

constexpr UINTN kProtectedVariableCount = 62;

// The board's fixed list, in its original order; a few pairs repeat, which changes nothing.
extern const ProtectedVariable ProtectedVariableTable[];

// True when some entry has exactly this name (whole string of UCS-2 code units) and this GUID.
// A NULL name or GUID is never protected. Either may be unaligned.
bool IsProtectedVariable(const CHAR16* name, const EFI_GUID* guid);
