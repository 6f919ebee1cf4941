// Which variables may be written under EFI_GLOBAL_VARIABLE, and with which attributes.
#pragma once

#include "common/efi_types.h"

struct GlobalVariableRule {
  const CHAR16* Name;
  UINT32 Attributes;
};

constexpr UINTN kGlobalVariableCount = 35;
constexpr UINTN kGlobalVariablePatternCount = 5;
// The numbered names (Boot####, ...) end in this many hexadecimal digits.
constexpr UINTN kPatternDigitCount = 4;

// Whole names with the exact attribute value each must carry.
extern const GlobalVariableRule GlobalVariableTable[];
// Numbered names: the prefix as Name (the four digits are not part of it), with its attributes.
extern const GlobalVariableRule GlobalVariablePatterns[];

// True when the global variable `name` may be written with `attributes`. The caller has already
// removed EFI_VARIABLE_APPEND_WRITE. A NULL name is never allowed.
bool CheckGlobalVariable(const CHAR16* name, UINT32 attributes);
