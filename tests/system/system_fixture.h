// A machine that boots varstore_smm and talks to it only the way the operating system does:
// through the communication buffer of the non-SMM driver.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/guids.h"
#include "host/client_machine.h"
#include "host/driver_images.h"
#include "tests/support/attributes.h"
#include "varstore/driver_entry.h"

namespace system_test {

inline constexpr EFI_GUID kVendor = {0x5A1E5A1E, 0x0001, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kOtherVendor = {0x5A1E5A1E, 0x0002, 0x4ABC, {8, 7, 6, 5, 4, 3, 2, 1}};
inline constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

class VarstoreMachine : public host::ClientMachine {
 public:
  explicit VarstoreMachine(host::MachineConfig config = {}) : ClientMachine(std::move(config)) {
    host::AddVarstoreDriver(machine());
  }
  host::Counterpart& counterpart() { return platform().counterpart(); }

  // Boots and returns the status of the variable driver's entry.
  EFI_STATUS Boot() { return ClientMachine::Boot().at(0).status; }
  // Runs before the variable driver at every boot (the counterpart's own writes, for example).
  void BeforeEntry(std::function<void(host::Platform&)> hook) {
    machine().AddBootHook(std::move(hook));
  }
};

}  // namespace system_test
