// The stack SMM code runs on. A real SMM entry switches to a stack in SMRAM before any handler
// runs; the simulated one does the same for the driver images: their entry points, the SMI
// dispatch and the ready-to-lock notification run on a painted stack of its own, and after each
// run the deepest byte touched is read back and kept as the high-water mark of what ran (an
// SMI function code, an entry point). What the simulated SMM core's services use while a driver
// calls them is on that stack too, as it is in firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/efi_status.h"

namespace host {

class SmmStack {
 public:
  explicit SmmStack(size_t bytes = size_t{512} << 10);  // whole pages
  ~SmmStack();
  SmmStack(const SmmStack&) = delete;
  SmmStack& operator=(const SmmStack&) = delete;

  // Runs `code` on this stack (nested runs stay on it) and records how deep it went under
  // `label` in the process-wide marks.
  EFI_STATUS Run(const std::string& label, const std::function<EFI_STATUS()>& code);

  // The deepest use seen per label in this process, in bytes.
  static const std::map<std::string, size_t>& HighWaterMarks();

 private:
  size_t DeepestUse() const;
  void Repaint(size_t used);

  uint8_t* region_ = nullptr;  // guard page, then the stack
  size_t bytes_ = 0;
  uint8_t* bottom_ = nullptr;
  uint8_t* top_ = nullptr;
  int depth_ = 0;
};

}  // namespace host
