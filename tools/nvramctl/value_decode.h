// The decoders of `show` and `get --decode`: the boot manager's variables and signature lists.
#pragma once

#include <string>

#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

// The decoded text of the value (ends with a newline); throws ToolError when the tool has no
// decoder for the variable or the value does not parse.
std::string DecodeValue(const Variable& v);

}  // namespace nvramctl
