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

// Returns normally on EFI_SUCCESS; any other status leaves as a ToolError that carries it, so a
// caller can tell refusal from acceptance. Room and erase count are sampled before SetVariable
// because the write changes both.
void DryRunOnCopy(MachineSession& session, const Variable& request) {
  const std::string what = DescribeVariable(request.name, request.guid);
  const uint64_t roomBefore = RemainingAfterReclaim(session);
  const uint64_t erasesBefore = session.FlashErases();
  EFI_STATUS status = session.client().SetVariable(request.name, request.guid, request.attributes, request.data);
  if (status == EFI_SUCCESS) {
    // A reclaim is recognised by the flash erases it causes: a counter that moves from 12 to 14
    // across the call prints "fits after a reclaim", an unchanged one plain "fits".
    const bool reclaimed = session.FlashErases() != erasesBefore;
    std::printf("dry run: %s of %zu bytes: accepted, fits%s (%llu bytes of room before, %llu after); the image "
                "is unchanged\n",
                what.c_str(), request.data.size(), reclaimed ? " after a reclaim" : "",
                static_cast<unsigned long long>(roomBefore),
                static_cast<unsigned long long>(RemainingAfterReclaim(session)));
    return;
  }
  if (status == EFI_OUT_OF_RESOURCES) {
    // The service checks signature, timestamp and attributes before it looks for room.
    throw ToolError(status, "dry run: " + what + " of " + std::to_string(request.data.size()) +
                                " bytes: signature, timestamp and attributes accepted, but it does not fit, "
                                "not even after a reclaim (" + std::to_string(roomBefore) +
                                " bytes of room); the image is unchanged");
  }
  // ExplainRefusal may find no rule and give an empty text; the colon is then left out and the
  // status alone explains the refusal.
  std::string rule = ExplainRefusal(session, request, status);
  throw ToolError(status, "dry run: " + what + " would be refused" + (rule.empty() ? "" : ": " + rule) +
                              "; the image is unchanged");
}

}  // namespace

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
