#include "host/client_machine.h"

#include <utility>

namespace host {

ClientMachine::ClientMachine(MachineConfig config) : machine_(std::move(config)) {}

std::vector<DriverResult> ClientMachine::Boot() {
  client_.reset();  // it talks to the SMM core the boot replaces
  std::vector<DriverResult> results = machine_.Boot();
  client_ = std::make_unique<CommClient>(machine_.platform().smm());
  return results;
}

void ClientMachine::Reset() {
  client_.reset();
  machine_.Reset();
}

}  // namespace host
