// Vendor GUIDs by registry text or well-known alias, and variable attributes by number or by
// letters (NV|BS|RT|HR|AT|AW).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/efi_types.h"

namespace nvramctl {

// shim's vendor GUID (SHIM_LOCK_GUID): MokList, MokListX, MokNew, SbatLevel and their RT mirrors.
inline constexpr EFI_GUID kShimLockGuid = {0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};

struct GuidAlias {
  const char* alias;
  const EFI_GUID* guid;
  const char* meaning;
};

const std::vector<GuidAlias>& GuidAliases();

// Registry form (either case, optional braces) or an alias; throws ToolError naming the text.
EFI_GUID ParseGuidText(const std::string& text);
// Upper-case registry form.
std::string GuidText(const EFI_GUID& guid);
// The alias of a GUID, or its registry form when it has none.
std::string GuidDisplayName(const EFI_GUID& guid);

// A number (decimal or 0x hex) or letters joined by '|' or ','; throws on anything else.
uint32_t ParseAttributes(const std::string& text);
// "NV|BS|RT" style; "0" for none; unknown bits are added as hex.
std::string AttributesText(uint32_t attributes);

}  // namespace nvramctl
