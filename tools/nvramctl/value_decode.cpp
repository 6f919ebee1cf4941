/*
 * Tries the boot variable decoder first, then signature lists, and throws for a variable that
 * neither takes, so a caller never gets empty text in place of an error.
 */
#include "tools/nvramctl/value_decode.h"

#include "tools/nvramctl/boot_decode.h"
#include "tools/nvramctl/signature_list_decode.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

std::string DecodeValue(const Variable& v) {
  if (std::optional<std::string> line = DecodeBootVariable(v)) return *line + "\n";
  if (HoldsSignatureLists(v)) return DecodeSignatureLists(v.data);
  throw ToolError(EFI_UNSUPPORTED, "no decoder for " + DescribeVariable(v.name, v.guid) + " (see it with get --hexdump)");
}

}  // namespace nvramctl
