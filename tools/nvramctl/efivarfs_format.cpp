/*
 * Converts variables to efivarfs file names and contents and back, with name checks in both
 * directions. Writing throws for a name that cannot be a file name, while parsing returns nullopt,
 * so a caller can pass over foreign files. The byte functions mirror each other over the same
 * 4-byte prefix.
 */
#include "tools/nvramctl/efivarfs_format.h"

#include <algorithm>

#include "common/guid.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/utf_text.h"

namespace nvramctl {

namespace {

constexpr size_t kGuidTextLength = 36;
constexpr size_t kAttributePrefix = 4;

std::string LowerGuidText(const EFI_GUID& guid) {
  char text[kGuidTextLength + 1];
  FormatGuid(guid, text);
  return ToLower(text);
}

}  // namespace

std::string EfivarfsFileName(const std::u16string& name, const EFI_GUID& guid) {
  std::optional<std::string> text = Ucs2ToUtf8(name);
  std::string shown = Ucs2ForDisplay(name);
  if (!text) BadInput("the name \"" + shown + "\" holds a lone surrogate and has no efivarfs file name");
  // A slash would be taken as a directory separator, and the dot names are refused before the GUID
  // is appended.
  if (text->find('/') != std::string::npos || *text == "." || *text == "..") {
    BadInput("the name \"" + shown + "\" cannot be an efivarfs file name");
  }
  return *text + "-" + LowerGuidText(guid);
}

std::optional<EfivarfsName> ParseEfivarfsFileName(const std::string& fileName) {
  if (fileName.size() < kGuidTextLength + 1) return std::nullopt;
  size_t dash = fileName.size() - kGuidTextLength - 1;
  if (fileName[dash] != '-') return std::nullopt;
  EfivarfsName out{};
  if (!ParseGuid(fileName.substr(dash + 1).c_str(), &out.guid)) return std::nullopt;
  try {
    out.name = Utf8ToUcs2(fileName.substr(0, dash), "the file name");
  } catch (const ToolError&) {
    return std::nullopt;
  }
  // The string may hold a NUL, which no directory entry can, so such text names no variable.
  if (out.name.find(u'\0') != std::u16string::npos) return std::nullopt;
  return out;
}

std::vector<uint8_t> EfivarfsFileBytes(uint32_t attributes, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes(kAttributePrefix + data.size());
  for (size_t i = 0; i < kAttributePrefix; ++i) bytes[i] = static_cast<uint8_t>(attributes >> (8 * i));
  std::copy(data.begin(), data.end(), bytes.begin() + kAttributePrefix);
  return bytes;
}

std::optional<EfivarfsContent> ParseEfivarfsFileBytes(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kAttributePrefix) return std::nullopt;
  EfivarfsContent out{};
  // The cast comes before the shift: a byte promotes to signed int, where 0x80 << 24 would not
  // fit. out starts zeroed, which |= relies on.
  for (size_t i = 0; i < kAttributePrefix; ++i) out.attributes |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  out.data.assign(bytes.begin() + kAttributePrefix, bytes.end());
  return out;
}

}  // namespace nvramctl
