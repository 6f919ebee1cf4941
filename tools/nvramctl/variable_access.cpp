/*
 * Puts the communication-buffer client behind calls that either succeed or throw. Reads come back
 * as Variable values, and a failed service call becomes a ToolError that keeps the UEFI status and
 * names the variable through DescribeVariable. A refused write is also passed to ExplainRefusal,
 * on the same session, to find the rule behind it.
 */
#include "tools/nvramctl/variable_access.h"

#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/refusal_rules.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

std::string DescribeVariable(const std::u16string& name, const EFI_GUID& guid) {
  return "\"" + NameToText(name) + "\" " + GuidDisplayName(guid);
}

void ServiceFailed(EFI_STATUS status, const std::string& what) { throw ToolError(status, what + " failed"); }

std::vector<Variable> ReadAllVariables(MachineSession& session) {
  std::vector<Variable> out;
  host::CommClient& client = session.client();
  for (const host::NextName& n : client.AllNames()) {
    host::VariableValue v = ReadValue(session, n.name, n.guid);
    // One failed read ends the whole enumeration, so a caller gets the complete list or an
    // exception.
    if (v.status != EFI_SUCCESS) ServiceFailed(v.status, "reading " + DescribeVariable(n.name, n.guid));
    out.push_back({n.name, n.guid, v.attributes, v.data});
  }
  return out;
}

void SetVariableOrExplain(MachineSession& session, const Variable& request, const std::string& what) {
  // What the variable held before the write: the refused write changed nothing, so the rule is
  // worked out from the request and the service's answers now.
  EFI_STATUS status = session.client().SetVariable(request.name, request.guid, request.attributes, request.data);
  if (status == EFI_SUCCESS) return;
  std::string rule = ExplainRefusal(session, request, status);
  // When no rule was found the message simply ends after "failed".
  throw ToolError(status, what + DescribeVariable(request.name, request.guid) + " failed" +
                              (rule.empty() ? "" : ": " + rule));
}

}  // namespace nvramctl
