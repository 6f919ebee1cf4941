/*
 * Turns command-line text into vendor GUIDs and attribute masks, and turns both back into text.
 * One alias table serves both directions: parsing searches it by name, display searches it by GUID
 * value. Attribute letters work the same way through a table of their own. Text that fits no
 * accepted form ends in BadInput, so a caller that gets a value back can use it.
 */
#include "tools/nvramctl/guid_alias.h"

#include "common/guid.h"
#include "common/guids.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

// AT is the time-based authenticated write, AW the append write; AU names the old count-based
// authenticated write, which nothing should set but an image may still carry.
const BitName kAttributeLetters[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
    {"AU", EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
    {"AT", EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    {"AW", EFI_VARIABLE_APPEND_WRITE},
};

// The alias table holds pointers, so the "zero" entry needs an object with static storage to point
// at.
constexpr EFI_GUID kZeroGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Text meant as a registry-form GUID rather than an alias: hex digits and dashes only, with a
// dash or a decimal digit among them (no alias is all hex letters).
bool LooksLikeGuid(const std::string& text) {
  // "db" is all hex letters, so it counts as a mistyped alias, while "12ab" counts as a broken
  // GUID. This only picks the error message; it accepts nothing.
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF-{}") != std::string::npos) return false;
  return text.find_first_of("0123456789-") != std::string::npos;
}

}  // namespace

// Keep aliases in lower case: ParseGuidText lowers its input before comparing, so an entry with a
// capital could not match. If two entries had the same GUID, GuidDisplayName would show the first.
const std::vector<GuidAlias>& GuidAliases() {
  static const std::vector<GuidAlias> aliases = {
      {"global", &EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE"},
      {"security", &EFI_IMAGE_SECURITY_DATABASE_GUID, "EFI_IMAGE_SECURITY_DATABASE_GUID (db, dbx, dbt, dbr)"},
      {"hardware-error", &EFI_HARDWARE_ERROR_VARIABLE, "EFI_HARDWARE_ERROR_VARIABLE"},
      {"tls-ca", &EFI_TLS_CA_CERTIFICATE_GUID, "EFI_TLS_CA_CERTIFICATE_GUID"},
      {"mor", &MEMORY_ONLY_RESET_CONTROL_GUID, "MemoryOverwriteRequestControl"},
      {"mor-lock", &MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID, "MemoryOverwriteRequestControlLock"},
      {"defaults", &DefaultsGuid, "StdDefaults and MfgDefaults"},
      {"variable-smm", &VariableSmmGuid, "the SMM variable service (NvramMailBox)"},
      {"secure-boot-setup", &SecureBootSetupGuid, "SecureBootSetup"},
      {"deployment-mode-nv", &DeploymentModeNvGuid, "DeploymentModeNv"},
      {"vendor-keys-nv", &VendorKeysNvGuid, "VendorKeysNv"},
      {"setup", &SetupVariableGuid, "Setup"},
      {"setup-state", &SetupStateGuid, "InSetup"},
      {"sol-state", &SolStateGuid, "InSol"},
      {"network-stack", &NetworkStackVarGuid, "network stack switch"},
      {"dmi-array", &DmiArrayGuid, "DmiArray"},
      {"platform-global", &PlatformGlobalVariableGuid, "platform variables (FPDT_Variable, MemoryTypeInformation)"},
      {"bsod-flag", &BsodFlagGuid, "crash capture flag"},
      {"forensic-dump", &ForensicDumpGuid, "crash forensic capture"},
      {"preserve-any-name", &PreserveAnyNameGuid, "variables kept under any name by a defaults load"},
      {"shim", &kShimLockGuid, "shim's MOK variables (MokList, MokListX, MokNew, SbatLevel)"},
      {"zero", &kZeroGuid, "the all-zero GUID (next \"\" zero starts an enumeration)"},
  };
  return aliases;
}

EFI_GUID ParseGuidText(const std::string& text) {
  std::string lower = ToLower(text);
  for (const GuidAlias& a : GuidAliases()) {
    if (lower == a.alias) return *a.guid;
  }
  std::string bare = text;
  // Braces come off only as a pair around text of exactly GUID length; a lone brace stays and
  // makes the parse fail.
  if (bare.size() == kGuidTextLength + 2 && bare.front() == '{' && bare.back() == '}') {
    bare = bare.substr(1, kGuidTextLength);
  }
  EFI_GUID guid{};
  if (ParseGuid(bare.c_str(), &guid)) return guid;
  // The second test catches a full-length GUID with a stray letter, such as a 'G' among the
  // digits, which LooksLikeGuid turns down.
  if (LooksLikeGuid(bare) || (bare.size() == kGuidTextLength && bare.find('-') != std::string::npos)) {
    BadInput("malformed GUID '" + text + "': a GUID is 8-4-4-4-12 hex digits, e.g. " + GuidText(EFI_GLOBAL_VARIABLE));
  }
  BadInput("unknown GUID alias '" + text + "' (see 'nvramctl guids')");
}

std::string GuidText(const EFI_GUID& guid) {
  char text[kGuidTextLength + 1];
  FormatGuid(guid, text);
  return text;
}

// ParseGuidText accepts either result, so displayed names can be typed back in.
std::string GuidDisplayName(const EFI_GUID& guid) {
  for (const GuidAlias& a : GuidAliases()) {
    if (GuidEquals(a.guid, &guid)) return a.alias;
  }
  return GuidText(guid);
}

uint32_t ParseAttributes(const std::string& text) {
  if (text.empty()) BadInput("empty attributes");
  uint64_t number = 0;
  // Numbers are tried before letters, and bits without a letter pass through unchanged: "7" gives
  // the same mask as "NV|BS|RT".
  if (ParseUnsigned(text, &number)) {
    // Without this check 0x100000000 would be cut down to 0 by the cast.
    if (number > 0xFFFFFFFFu) BadInput("attributes '" + text + "' do not fit 32 bits");
    return static_cast<uint32_t>(number);
  }
  uint32_t attributes = 0;
  std::string unknown;
  if (!ParseBitNames(text, kAttributeLetters, &attributes, &unknown)) {
    BadInput("unknown attribute '" + unknown + "' in '" + text + "' (NV BS RT HR AT AW AU)");
  }
  return attributes;
}

std::string AttributesText(uint32_t attributes) {
  return BitNamesText(attributes, kAttributeLetters, "|", "0");
}

}  // namespace nvramctl
