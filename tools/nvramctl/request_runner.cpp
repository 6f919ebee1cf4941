#include "tools/nvramctl/request_runner.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/refusal_rules.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

constexpr uint64_t kMinimumDataCapacity = 0x10000;

// The largest buffer a get or next line may ask for: the tool builds the whole communication buffer
// in memory, so a larger one is that line's EFI_OUT_OF_RESOURCES instead of an allocation that
// could take the machine's memory or abort the run.
constexpr uint64_t kLargestRequestBuffer = uint64_t{1} << 30;

void RefuseUnallocatableSize(const ScriptCommand& c) {
  if ((c.op == ScriptOp::kGet || c.op == ScriptOp::kNext) && c.size && *c.size > kLargestRequestBuffer) {
    throw ToolError(EFI_OUT_OF_RESOURCES, "SIZE " + std::to_string(*c.size) +
                                              " is more than the tool can allocate for one request (at most " +
                                              std::to_string(kLargestRequestBuffer) + " bytes)");
  }
}

// The operations excluded here act on the machine rather than ask the variable driver, so a script
// can still reboot after a boot that left the driver stopped.
bool IsServiceRequest(ScriptOp op) {
  return op != ScriptOp::kReadyToLock && op != ScriptOp::kExitBootServices && op != ScriptOp::kReboot &&
         op != ScriptOp::kPowerCutAfter;
}

}  // namespace

// The larger of the variable area and 64 KiB: an area of 0x8000 bytes gives 0x10000, one of
// 0x40000 gives 0x40000.
uint64_t DefaultDataCapacity(const MachineSession& session) {
  return std::max<uint64_t>(session.area_size(), kMinimumDataCapacity);
}

host::VariableValue ReadValue(MachineSession& session, const std::u16string& name, const EFI_GUID& guid) {
  constexpr uint64_t kFirstTry = 0x1000;
  host::VariableValue v = session.client().GetVariable(name, guid, kFirstTry);
  if (v.status == EFI_BUFFER_TOO_SMALL && v.data_size > kFirstTry && v.data_size <= DefaultDataCapacity(session)) {
    v = session.client().GetVariable(name, guid, v.data_size);
  }
  return v;
}

EFI_STATUS RequestRunner::Execute(const ScriptCommand& c, nlohmann::ordered_json& answer) {
  // After a boot whose variable driver did not start, no handler would answer: say so instead of
  // echoing back the request.
  if (IsServiceRequest(c.op) && !session_.driver_running()) return EFI_NOT_STARTED;
  host::CommClient& client = session_.client();
  switch (c.op) {
    case ScriptOp::kSet:
      return client.SetVariable(c.name, c.guid, c.attributes, c.data);
    case ScriptOp::kDelete:
      return client.SetVariable(c.name, c.guid, 0, {});
    case ScriptOp::kGet: {
      host::VariableValue v = client.GetVariable(c.name, c.guid, c.size.value_or(DefaultDataCapacity(session_)));
      answer["attributes"] = v.attributes;
      answer["size"] = v.data_size;
      // Size and attributes are reported whatever the status; the data is given only on success
      // and is otherwise an empty string.
      answer["data"] = v.status == EFI_SUCCESS ? HexText(v.data) : "";
      return v.status;
    }
    case ScriptOp::kNext: {
      host::NextName n = client.GetNextVariableName(c.name, c.guid, c.size.value_or(kDefaultNameCapacity));
      answer["name"] = n.status == EFI_SUCCESS ? NameToText(n.name) : "";
      answer["guid"] = n.status == EFI_SUCCESS ? GuidText(n.guid) : "";
      answer["size"] = n.name_size;
      return n.status;
    }
    case ScriptOp::kQuery: {
      host::VariableInfo q = client.QueryVariableInfo(c.attributes);
      answer["maximum_storage"] = q.maximum_storage;
      answer["remaining_storage"] = q.remaining_storage;
      answer["maximum_variable_size"] = q.maximum_variable;
      return q.status;
    }
    case ScriptOp::kLock:
      return client.RequestVariableLock(c.name, c.guid);
    case ScriptOp::kSmi: {
      host::RawRequest request(c.data);
      EFI_STATUS status = client.Raw(request);
      answer["buffer"] = HexText(request.bytes);
      // A buffer too short for the status field gets no answer from the handler.
      return request.bytes.size() < sizeof(EFI_STATUS) ? EFI_NO_RESPONSE : status;
    }
    case ScriptOp::kReadyToLock:
      return session_.ReadyToLock();
    case ScriptOp::kExitBootServices:
      return session_.ExitBootServices();
    case ScriptOp::kReboot:
      return session_.Reboot();
    // Run answers this operation before it would call Execute; the case keeps the switch complete.
    case ScriptOp::kPowerCutAfter:
      return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

nlohmann::ordered_json RequestRunner::LineError(nlohmann::ordered_json answer, EFI_STATUS error,
                                              const std::string& message, EFI_STATUS* status) {
  // A cut armed for this command is dropped with it: it made no flash write.
  session_.DisarmPowerCut();
  answer["status"] = StatusText(error);
  answer["error"] = message;
  *status = error;
  return answer;
}

nlohmann::ordered_json RequestRunner::Run(const ScriptCommand& c, EFI_STATUS* status) {
  nlohmann::ordered_json answer;
  answer["line"] = c.line;
  answer["op"] = ScriptOpName(c.op);
  if (c.op == ScriptOp::kPowerCutAfter) {
    armed_ = c;
    answer["status"] = StatusText(EFI_SUCCESS);
    *status = EFI_SUCCESS;
    return answer;
  }
  std::optional<ScriptCommand> arm = std::move(armed_);
  armed_.reset();
  if (arm) session_.ArmPowerCut(arm->count, arm->keep_bytes);
  nlohmann::ordered_json outputs;
  EFI_STATUS result = EFI_SUCCESS;
  try {
    RefuseUnallocatableSize(c);
    result = Execute(c, outputs);
  } catch (const ToolError& e) {
    return LineError(std::move(answer), e.status(), e.what(), status);
  } catch (const std::bad_alloc&) {
    return LineError(std::move(answer), EFI_OUT_OF_RESOURCES, "out of memory for this request", status);
  } catch (const std::length_error&) {
    return LineError(std::move(answer), EFI_OUT_OF_RESOURCES, "out of memory for this request", status);
  }
  if (arm && session_.DisarmPowerCut()) {
    // The command stopped at the cut: whatever it answered after the flash died is not its
    // answer. The machine comes back on the flash as the cut left it.
    EFI_STATUS boot = session_.PowerCutAndReboot();
    answer["status"] = StatusText(kPowerCutStatus);
    answer["reboot_status"] = StatusText(boot);
    *status = kPowerCutStatus;
    return answer;
  }
  answer["status"] = StatusText(result);
  for (auto& [key, value] : outputs.items()) answer[key] = value;
  if ((c.op == ScriptOp::kSet || c.op == ScriptOp::kDelete) && EFI_ERROR(result)) {
    Variable request{c.name, c.guid, c.op == ScriptOp::kSet ? c.attributes : 0,
                     c.op == ScriptOp::kSet ? c.data : std::vector<uint8_t>{}};
    std::string rule = ExplainRefusal(session_, request, result);
    if (!rule.empty()) answer["rule"] = rule;
  }
  *status = result;
  return answer;
}

}  // namespace nvramctl
