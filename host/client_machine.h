// A machine together with the communication client of the non-SMM variable driver, the way the
// operating system reaches the SMM drivers. A client belongs to one boot's SMM core: each boot
// gets a fresh one, and a reset drops it with the platform it talked to.
#pragma once

#include <memory>
#include <vector>

#include "host/counterpart/comm_client.h"
#include "host/machine.h"

namespace host {

class ClientMachine {
 public:
  explicit ClientMachine(MachineConfig config = {});

  Machine& machine() { return machine_; }
  Platform& platform() { return machine_.platform(); }
  NorFlash& flash() { return machine_.flash(); }
  // The client of the current boot.
  CommClient& client() { return *client_; }

  // Boots with a fresh client; every driver entry's status, in the order the drivers run.
  std::vector<DriverResult> Boot();
  // Drops the client and the platform; the flash keeps its content.
  void Reset();

 private:
  Machine machine_;
  std::unique_ptr<CommClient> client_;
};

}  // namespace host
