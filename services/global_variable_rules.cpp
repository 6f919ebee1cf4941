#include "services/global_variable_rules.h"

#include "common/ucs2.h"

namespace {

constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;
constexpr UINT32 kNvBsRtTimeAuth = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

}  // namespace

const GlobalVariableRule GlobalVariableTable[] = {
    {u"LangCodes", kBsRt},
    {u"Lang", kNvBsRt},
    {u"Timeout", kNvBsRt},
    {u"PlatformLangCodes", kBsRt},
    {u"PlatformLang", kNvBsRt},
    {u"ConIn", kNvBsRt},
    {u"ConOut", kNvBsRt},
    {u"ErrOut", kNvBsRt},
    {u"ConInDev", kBsRt},
    {u"ConOutDev", kBsRt},
    {u"ErrOutDev", kBsRt},
    {u"BootOrder", kNvBsRt},
    {u"BootNext", kNvBsRt},
    {u"BootCurrent", kBsRt},
    {u"BootOptionSupport", kBsRt},
    {u"DriverOrder", kNvBsRt},
    {u"SysPrepOrder", kNvBsRt},
    {u"HwErrRecSupport", kNvBsRt},
    {u"OsIndicationsSupported", kBsRt},
    {u"OsIndications", kNvBsRt},
    {u"SetupMode", kBsRt},
    {u"KEK", kNvBsRtTimeAuth},
    {u"PK", kNvBsRtTimeAuth},
    {u"SignatureSupport", kBsRt},
    {u"SecureBoot", kBsRt},
    {u"KEKDefault", kBsRt},
    {u"PKDefault", kBsRt},
    {u"dbDefault", kBsRt},
    {u"dbxDefault", kBsRt},
    {u"dbtDefault", kBsRt},
    {u"VendorKeys", kBsRt},
    {u"dbrDefault", kBsRt},
    {u"OsRecoveryOrder", kNvBsRtTimeAuth},
    {u"AuditMode", kBsRt},
    {u"DeployedMode", kBsRt},
};

const GlobalVariableRule GlobalVariablePatterns[] = {
    {u"Boot", kNvBsRt},
    {u"Driver", kNvBsRt},
    {u"Key", kNvBsRt},
    {u"SysPrep", kNvBsRt},
    {u"PlatformRecovery", kBsRt},
};

// The tables are declared without a bound so that a missing or extra row fails here.
static_assert(sizeof(GlobalVariableTable) / sizeof(GlobalVariableTable[0]) == kGlobalVariableCount);
static_assert(sizeof(GlobalVariablePatterns) / sizeof(GlobalVariablePatterns[0]) ==
              kGlobalVariablePatternCount);

namespace {

bool IsHexDigit(CHAR16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

bool AllHexDigits(const CHAR16* digits, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    if (!IsHexDigit(digits[i])) return false;
  }
  return true;
}

// True when the first `length` code units of the two strings are equal.
bool PrefixEquals(const CHAR16* name, const CHAR16* prefix, UINTN length) {
  for (UINTN i = 0; i < length; ++i) {
    if (name[i] != prefix[i]) return false;
  }
  return true;
}

bool InGlobalVariableTable(const CHAR16* name, UINT32 attributes) {
  // A row with the right name but other attributes does not end the search: a later row with
  // the same name could still match.
  for (const GlobalVariableRule& rule : GlobalVariableTable) {
    if (rule.Attributes == attributes && StrCmp16(rule.Name, name) == 0) return true;
  }
  return false;
}

}  // namespace

bool CheckGlobalVariable(const CHAR16* name, UINT32 attributes) {
  if (name == nullptr) return false;
  if (InGlobalVariableTable(name, attributes)) return true;

  const UINTN length = StrLen16(name);
  if (length <= kPatternDigitCount) return false;
  const UINTN prefixLength = length - kPatternDigitCount;
  for (const GlobalVariableRule& pattern : GlobalVariablePatterns) {
    if (StrLen16(pattern.Name) != prefixLength) continue;
    if (pattern.Attributes != attributes || !PrefixEquals(name, pattern.Name, prefixLength)) continue;
    // The first pattern whose prefix and attributes fit decides on its own.
    return AllHexDigits(name + prefixLength, kPatternDigitCount);
  }
  return false;
}
