/*
 * Turns a variable into its efivarfs file name and file content, and a file name back into a name
 * and GUID. Names cross between UCS-2 and text through NameToText and NameFromText, and a name
 * that fails there makes parsing return nullopt.
 */
#include "tools/nvramctl/efivarfs_entry.h"

#include "common/endian.h"
#include "common/guid.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

std::string EfivarfsFileName(const std::u16string& name, const EFI_GUID& guid) {
  return NameToText(name) + "-" + ToLower(GuidText(guid));
}

std::optional<EfivarfsKey> ParseEfivarfsFileName(const std::string& file) {
  // The GUID is the last 36 characters, after a dash; the name is everything before it.
  if (file.size() < kGuidTextLength + 1) return std::nullopt;
  // Counted from the end because a name may hold dashes itself: for Boot0001 with its GUID, 45 -
  // 36 - 1 gives 8.
  size_t dash = file.size() - kGuidTextLength - 1;
  if (file[dash] != '-') return std::nullopt;
  EfivarfsKey key{};
  if (!ParseGuid(file.c_str() + dash + 1, &key.guid)) return std::nullopt;
  try {
    key.name = NameFromText(file.substr(0, dash));
  } catch (const ToolError&) {
    return std::nullopt;
  }
  return key;
}

std::vector<uint8_t> EfivarfsContent(uint32_t attributes, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> content(kEfivarfsAttributeBytes + data.size());
  WriteLe32(content.data(), attributes);
  std::copy(data.begin(), data.end(), content.begin() + kEfivarfsAttributeBytes);
  return content;
}

}  // namespace nvramctl
