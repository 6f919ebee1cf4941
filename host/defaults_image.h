// Defaults images for tests and tools: bare record areas built with the host's own record encoder
// (host/nvar_encoder.h), and the firmware's defaults image that holds StdDefaults and MfgDefaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_types.h"

namespace host {

struct DefaultVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// Attributes the defaults variables carry in the main store and in the firmware image.
inline constexpr uint32_t kDefaultsVariableAttributes = EFI_VARIABLE_NON_VOLATILE |
                                                        EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                        EFI_VARIABLE_RUNTIME_ACCESS;

// A record area (no header) holding the variables in order, exactly large enough for them, its
// GUID table at the top.
std::vector<uint8_t> BuildRecordArea(const std::vector<DefaultVariable>& variables);

// The raw section of the firmware's defaults file: a record area holding "StdDefaults" (and
// "MfgDefaults" when given) under DefaultsGuid, each the record area of its variables.
std::vector<uint8_t> BuildDefaultsImage(
    const std::vector<DefaultVariable>& standard,
    const std::optional<std::vector<DefaultVariable>>& manufacturing = std::nullopt);

}  // namespace host
