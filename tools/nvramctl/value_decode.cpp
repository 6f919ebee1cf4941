/*
 * Turns a variable's value into readable text by trying the known kinds in a fixed order: boot
 * variables, signature lists, then the SBAT level. The first kind that matches decides. A variable
 * that matches none ends in a ToolError with EFI_UNSUPPORTED.
 */
#include "tools/nvramctl/value_decode.h"

#include "common/guid.h"
#include "tools/nvramctl/boot_decode.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/signature_list_decode.h"
#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/value_views.h"

namespace nvramctl {

namespace {

// shim's SBAT revocation level: text lines "sbat,1,2021030218" (component, generation[, date]).
bool IsSbatLevel(const Variable& v) {
  return GuidEquals(&v.guid, &kShimLockGuid) && (v.name == u"SbatLevel" || v.name == u"SbatLevelRT");
}

std::string DecodeSbatLevel(const Variable& v) {
  std::vector<uint8_t> text = v.data;
  while (!text.empty() && text.back() == 0) text.pop_back();  // some writers keep a terminator
  std::string out = ValueAsUtf8(text);
  // Adds a closing newline only when the text lacks one; empty text, as from a value of nothing
  // but NULs, stays empty.
  return out.empty() || out.back() == '\n' ? out : out + "\n";
}

}  // namespace

std::string DecodeValue(const Variable& v) {
  if (std::optional<std::string> line = DecodeBootVariable(v)) return *line + "\n";
  if (HoldsSignatureLists(v)) return DecodeSignatureLists(v.data);
  if (IsSbatLevel(v)) return DecodeSbatLevel(v);
  throw ToolError(EFI_UNSUPPORTED, "no decoder for " + DescribeVariable(v.name, v.guid) + " (see it with get --hexdump)");
}

}  // namespace nvramctl
