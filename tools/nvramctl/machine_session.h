// One run of the simulated machine over an image: the flash part is loaded from the image bytes,
// varstore_smm boots on it with the NVRAM HOB and the defaults image of the board description,
// and every request goes through the communication buffer of the non-SMM driver's client.
// The image bytes are what the flash holds at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/efi_status.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "tools/nvramctl/bring_up_report.h"
#include "tools/nvramctl/image_layout.h"

namespace nvramctl {

class MachineSession {
 public:
  // The image's bytes become the flash's cells: a caller that needs them no more moves them in,
  // which spares a copy of the whole flash at every start.
  MachineSession(host::LargeBuffer image, const ImageLayout& layout);
  MachineSession(const std::vector<uint8_t>& image, const ImageLayout& layout);
  ~MachineSession();

  // Powers the machine on (again) and runs the driver entries; the variable driver's status. The
  // first boot warns (standard error) about what bring-up met on the image as it was given.
  EFI_STATUS Boot();
  // Boot, throwing ToolError when the variable driver does not start.
  void BootOrThrow();
  bool driver_running() const { return driver_running_; }

  host::CommClient& client();
  // The SMM core of the booted machine, for SMM callers of the driver's protocols.
  host::SmmCore& smm();
  EFI_STATUS ReadyToLock();
  EFI_STATUS ExitBootServices();
  // Reset and boot; the variable driver's status.
  EFI_STATUS Reboot();
  // Power fails and comes back: the machine boots on what the flash holds.
  EFI_STATUS PowerCutAndReboot();

  // A cut at the nth flash program or erase from now, keeping keepBytes of that operation.
  void ArmPowerCut(uint64_t nth, uint64_t keepBytes);
  // True when the armed cut fired; the arm is dropped either way.
  bool DisarmPowerCut();

  std::vector<uint8_t> FlashBytes() const;
  // Program and erase operations the flash has been asked for since the session began: while it
  // stays the same, the flash holds the bytes it held.
  uint64_t FlashWriteOperations() const;
  // Erases the flash has seen since power-on: a reclaim erases the area it rewrites.
  uint64_t FlashErases() const;
  uint32_t area_size() const { return area_size_; }
  // Where the areas lie in the image, to read the records of FlashBytes().
  const ImageLayout& layout() const { return layout_; }

 private:
  AreaStates given_areas_;  // of the image as the command got it (read before it is moved in)
  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<host::CommClient> client_;
  uint32_t area_size_;
  ImageLayout layout_;
  bool driver_running_ = false;
  bool booted_once_ = false;
};

}  // namespace nvramctl
