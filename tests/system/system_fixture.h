// A machine that boots varstore_smm and talks to it only the way the operating system does:
// through the communication buffer of the non-SMM driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/guids.h"
#include "host/counterpart/comm_client.h"
#include "host/driver_images.h"
#include "host/machine.h"
#include "varstore/driver_entry.h"

namespace system_test {

inline constexpr EFI_GUID kVendor = {0x5A1E5A1E, 0x0001, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kOtherVendor = {0x5A1E5A1E, 0x0002, 0x4ABC, {8, 7, 6, 5, 4, 3, 2, 1}};
inline constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

class VarstoreMachine {
 public:
  explicit VarstoreMachine(host::MachineConfig config = {}) : machine_(std::move(config)) {
    host::AddVarstoreDriver(machine_);
  }
  host::Machine& machine() { return machine_; }
  host::Platform& platform() { return machine_.platform(); }
  host::Counterpart& counterpart() { return machine_.platform().counterpart(); }
  host::CommClient& client() { return *client_; }

  // Boots and returns the status of the variable driver's entry.
  EFI_STATUS Boot() {
    client_.reset();
    EFI_STATUS status = machine_.Boot().at(0).status;
    client_ = std::make_unique<host::CommClient>(machine_.platform().smm());
    return status;
  }
  void Reset() {
    client_.reset();
    machine_.Reset();
  }
  // Runs before the variable driver at every boot (the counterpart's own writes, for example).
  void BeforeEntry(std::function<void(host::Platform&)> hook) {
    machine_.AddBootHook(std::move(hook));
  }

 private:
  host::Machine machine_;
  std::unique_ptr<host::CommClient> client_;
};

}  // namespace system_test
