// Runs one parsed command on the machine and answers it as one JSON object: `line`, `op`,
// `status`, and the outputs of the call. Shared by `run` and the single variable commands.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/nvramctl/machine_session.h"
#include "tools/nvramctl/script_parse.h"

namespace nvramctl {

class RequestRunner {
 public:
  explicit RequestRunner(MachineSession& session) : session_(session) {}

  // Runs the command; a power-cut-after arms the next command instead. The answer's "status" is
  // the UEFI name (or POWER_CUT); *status gets the value. A command the tool cannot carry out
  // (a SIZE it cannot allocate) is answered with its status and an "error" text instead.
  nlohmann::ordered_json Run(const ScriptCommand& command, EFI_STATUS* status);

 private:
  EFI_STATUS Execute(const ScriptCommand& command, nlohmann::ordered_json& answer);
  // The answer of a line the tool could not carry out (a buffer it cannot allocate): the status
  // and an "error" text; the run goes on.
  nlohmann::ordered_json LineError(nlohmann::ordered_json answer, EFI_STATUS error, const std::string& message,
                                   EFI_STATUS* status);

  MachineSession& session_;
  std::optional<ScriptCommand> armed_;
};

// Default buffer sizes when a get or next names none: large enough for anything the image holds.
uint64_t DefaultDataCapacity(const MachineSession& session);
// A variable's whole value, asked first with a buffer that fits most values and again with the size
// the service answered when it does not: a buffer of the area's size is built (and zeroed) only for
// a value that needs it.
host::VariableValue ReadValue(MachineSession& session, const std::u16string& name, const EFI_GUID& guid);
constexpr uint64_t kDefaultNameCapacity = 0x10000;

}  // namespace nvramctl
