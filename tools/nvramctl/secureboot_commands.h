// What the secure-boot commands share with the variable commands: a write tried on a copy of the
// image's flash, which says whether the service would take it and whether it fits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

// Boots the machine on a copy of the image's flash; whatever the body writes is dropped.
void OnImageCopy(const std::string& imagePath, const std::function<void(MachineSession&)>& body);

// What the service made of a write: its status, whether it rewrote the store to make room, the
// room after a reclaim before and after it, and for a refusal the rule that refused it.
struct WriteVerdict {
  EFI_STATUS status = EFI_SUCCESS;
  bool reclaimed = false;
  uint64_t room_before = 0;
  uint64_t room_after = 0;
  std::string rule;
  // "accepted, fits ...", "... accepted, but it does not fit ...", "refused with STATUS: rule".
  std::string Text() const;
};

// Sends the write on the booted session (a copy the caller drops) and says what became of it.
WriteVerdict TryWrite(MachineSession& session, const Variable& request);

// Boots a copy of the image, sends the write and reports on standard output; the image file is
// never written. Throws ToolError with the service's status when the write would fail.
void DryRunWrite(const std::string& imagePath, const Variable& request);

}  // namespace nvramctl
