// `defaults build`: a defaults image (the raw section of the firmware's defaults file) from a text
// or JSON description. The image is a bare record area holding the variables StdDefaults and
// MfgDefaults under the defaults GUID; the value of each is itself a record area holding the
// default variables.
//
// Text description, one variable per line in the script field syntax:
//     [std]                      # or [StdDefaults]; [mfg] or [MfgDefaults]
//     Lang global NV|BS|RT 656e67
//     Timeout global 7 @timeout.bin
// JSON description:
//     {"std": [{"name": "Lang", "guid": "global", "attributes": "NV|BS|RT", "data": "656e67"}],
//      "mfg": [...]}
// where "attributes" is a number or letters, and the value is "data" (hex), "text" (ASCII),
// "ucs2" (UCS-2 text) or "file" (a path).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "host/defaults_image.h"

namespace nvramctl {

using DefaultVariable = host::DefaultVariable;

struct DefaultsDescription {
  std::vector<DefaultVariable> std_defaults;
  std::vector<DefaultVariable> mfg_defaults;
  bool has_mfg = false;
};

// Reads a description file (JSON when it starts with '{'); throws ToolError naming the line or key.
DefaultsDescription ReadDefaultsDescription(const std::string& path);
DefaultsDescription ParseDefaultsText(const std::string& text);
DefaultsDescription ParseDefaultsJson(const std::string& text);

// The defaults image (built by host/defaults_image with the store's own record writer).
std::vector<uint8_t> BuildDefaultsImage(const DefaultsDescription& description);

}  // namespace nvramctl
