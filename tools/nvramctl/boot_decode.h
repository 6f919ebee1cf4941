// The boot manager's variables as efibootmgr -v shows them: load options (Boot####, Driver####,
// SysPrep####, PlatformRecovery####) with the device path as libefivar formats it, the orders
// (BootOrder, DriverOrder, SysPrepOrder), BootNext and BootCurrent, and Timeout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

// "Boot0001* Description\tHD(...)/File(...)" plus the optional data's printable bytes, as
// efibootmgr -v prints one option; `label` is the variable's name. Throws ToolError when the value
// is no valid load option.
std::string LoadOptionLine(const std::string& label, const std::vector<uint8_t>& value);
// "BootOrder: 0001,0000", "BootNext: 0001", "Timeout: 5 seconds"; nullopt when `v` is none of
// the boot manager's variables the tool decodes.
std::optional<std::string> DecodeBootVariable(const Variable& v);
// What efibootmgr -v prints for these variables: BootNext, BootCurrent, Timeout, BootOrder, then
// every Boot#### in number order.
std::string BootManagerOverview(const std::vector<Variable>& variables);

// The number of a "Boot####"-style name with the given prefix; nullopt for any other name.
std::optional<uint16_t> OptionNumber(const std::u16string& name, const std::u16string& prefix);
// A list of 16-bit option numbers ("0001,0000") from a BootOrder-style value and back.
std::vector<uint16_t> OrderFromValue(const std::vector<uint8_t>& value);
std::vector<uint8_t> OrderValue(const std::vector<uint16_t>& order);
std::string OrderText(const std::vector<uint16_t>& order);

}  // namespace nvramctl
