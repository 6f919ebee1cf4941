// The one error type of the tool: a UEFI status and a message naming the problem. Every command
// reports it on one line and exits non-zero.
#pragma once

#include <stdexcept>
#include <string>

#include "common/efi_status.h"

namespace nvramctl {

class ToolError : public std::runtime_error {
 public:
  ToolError(EFI_STATUS status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  EFI_STATUS status() const { return status_; }

 private:
  EFI_STATUS status_;
};

// Bad input from the command line, a script or a description file.
[[noreturn]] inline void BadInput(const std::string& message) {
  throw ToolError(EFI_INVALID_PARAMETER, message);
}

// The answer of a `run` command that a power cut stopped. Not a UEFI status: a value no service
// returns, named "POWER_CUT".
constexpr EFI_STATUS kPowerCutStatus = 0x7FFFFFFFFFFFFFFFull;

// "EFI_NOT_FOUND", "POWER_CUT", or the value in hex for a status without a name.
std::string StatusText(EFI_STATUS status);
// StatusFromName, and "POWER_CUT".
bool StatusFromText(const std::string& text, EFI_STATUS* status);

}  // namespace nvramctl
