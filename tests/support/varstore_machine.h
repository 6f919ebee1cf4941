// A machine that boots varstore_smm and talks to it only the way the operating system does:
// through the communication buffer of the non-SMM driver, with a fresh client at every boot.
#pragma once

#include <functional>
#include <utility>

#include "common/efi_status.h"
#include "host/client_machine.h"
#include "host/driver_images.h"

namespace testsupport {

class VarstoreMachine : public host::ClientMachine {
 public:
  explicit VarstoreMachine(host::MachineConfig config = {}) : ClientMachine(std::move(config)) {
    host::AddVarstoreDriver(machine());
  }
  host::Counterpart& counterpart() { return platform().counterpart(); }
  const host::MachineConfig& config() { return machine().config(); }

  // Boots and returns the status of the variable driver's entry.
  EFI_STATUS Boot() { return ClientMachine::Boot().at(0).status; }
  // Runs before the variable driver at every boot (the counterpart's own writes, for example).
  void BeforeEntry(std::function<void(host::Platform&)> hook) {
    machine().AddBootHook(std::move(hook));
  }
};

}  // namespace testsupport
