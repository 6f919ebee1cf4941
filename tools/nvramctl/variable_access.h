// What the variable commands share: a variable with its value, reading every variable of a boot,
// naming a variable in messages, and a SetVariable whose refusal says which rule refused it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "tools/nvramctl/machine_session.h"

namespace nvramctl {

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
  // A time-based authenticated variable's timestamp (UTC, to the second), when it has one: what
  // an export carries and an import writes with.
  std::optional<EFI_TIME> time = std::nullopt;
};

// Every variable the enumeration lists, with its value, in enumeration order.
std::vector<Variable> ReadAllVariables(MachineSession& session);
// `"Name" alias-or-GUID`, as messages name a variable.
std::string DescribeVariable(const std::u16string& name, const EFI_GUID& guid);
[[noreturn]] void ServiceFailed(EFI_STATUS status, const std::string& what);

// SetVariable through the communication buffer. On a refusal throws ToolError with the status,
// `what` and the variable, and then, on the same line, the rule that refused the write.
void SetVariableOrExplain(MachineSession& session, const Variable& request, const std::string& what);

}  // namespace nvramctl
