// A dry run is the real write on a copy of the flash: the service itself decides about signature,
// timestamp, attributes and room, and the copy is dropped afterwards.
#include <cstdio>

#include "tools/nvramctl/image_file.h"
#include "tools/nvramctl/machine_session.h"
#include "tools/nvramctl/refusal_rules.h"
#include "tools/nvramctl/secureboot_commands.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

constexpr uint32_t kNonVolatileQuery = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// A failed query reads as 0 bytes of room. The figure goes into messages alone; whether the write
// is accepted depends on the status of SetVariable.
uint64_t RemainingAfterReclaim(MachineSession& session) {
  host::VariableInfo q = session.client().QueryVariableInfo(kNonVolatileQuery);
  return q.status == EFI_SUCCESS ? q.remaining_storage : 0;
}

void DryRunOnCopy(MachineSession& session, const Variable& request) {
  const std::string what = DescribeVariable(request.name, request.guid);
  const WriteVerdict verdict = TryWrite(session, request);
  if (verdict.status == EFI_SUCCESS) {
    std::printf("dry run: %s of %zu bytes: %s; the image is unchanged\n", what.c_str(), request.data.size(),
                verdict.Text().c_str());
    return;
  }
  if (verdict.status == EFI_OUT_OF_RESOURCES) {
    throw ToolError(verdict.status, "dry run: " + what + " of " + std::to_string(request.data.size()) + " bytes: " +
                                        verdict.Text() + "; the image is unchanged");
  }
  throw ToolError(verdict.status, "dry run: " + what + " would be refused" +
                                      (verdict.rule.empty() ? "" : ": " + verdict.rule) + "; the image is unchanged");
}

}  // namespace

WriteVerdict TryWrite(MachineSession& session, const Variable& request) {
  WriteVerdict verdict;
  verdict.room_before = RemainingAfterReclaim(session);
  const uint64_t erasesBefore = session.FlashErases();
  verdict.status = session.client().SetVariable(request.name, request.guid, request.attributes, request.data);
  verdict.reclaimed = session.FlashErases() != erasesBefore;
  verdict.room_after = RemainingAfterReclaim(session);
  if (verdict.status != EFI_SUCCESS && verdict.status != EFI_OUT_OF_RESOURCES) {
    verdict.rule = ExplainRefusal(session, request, verdict.status);
  }
  return verdict;
}

std::string WriteVerdict::Text() const {
  if (status == EFI_SUCCESS) {
    return std::string("accepted, fits") + (reclaimed ? " after a reclaim" : "") + " (" +
           std::to_string(room_before) + " bytes of room before, " + std::to_string(room_after) + " after)";
  }
  if (status == EFI_OUT_OF_RESOURCES) {
    // The service checks signature, timestamp and attributes before it looks for room.
    return "signature, timestamp and attributes accepted, but it does not fit, not even after a reclaim (" +
           std::to_string(room_before) + " bytes of room)";
  }
  return "refused with " + StatusText(status) + (rule.empty() ? "" : ": " + rule);
}

// The session works on the bytes loaded into memory, and nothing here writes them back to
// imagePath. BootOrThrow has to come before body, which talks to the booted variable service. The
// image is declared first and so outlives the session.
void OnImageCopy(const std::string& imagePath, const std::function<void(MachineSession&)>& body) {
  ImageFile image = LoadImageFile(imagePath);
  MachineSession session(image.bytes, image.layout);
  session.BootOrThrow();
  body(session);
}

// The lambda may hold request by reference because OnImageCopy runs it before returning and does
// not keep it.
void DryRunWrite(const std::string& imagePath, const Variable& request) {
  OnImageCopy(imagePath, [&](MachineSession& session) { DryRunOnCopy(session, request); });
}

}  // namespace nvramctl
