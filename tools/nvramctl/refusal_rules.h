// Why the variable service refused a write, in one phrase: worked out by the tool from the request
// and the service's own answers (GetVariable, QueryVariableInfo), after the refusal. The service
// answers only a status; the user needs to know which rule it applied.
#pragma once

#include <string>

#include "common/efi_status.h"
#include "tools/nvramctl/machine_session.h"
#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

// The rule behind `status` for the refused `request`; empty when the tool cannot tell.
std::string ExplainRefusal(MachineSession& session, const Variable& request, EFI_STATUS status);

}  // namespace nvramctl
