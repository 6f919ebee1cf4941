// The whole-machine tests: varstore_smm reached only through the communication buffer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/guids.h"
#include "tests/support/attributes.h"
#include "tests/support/varstore_machine.h"
#include "varstore/driver_entry.h"

namespace system_test {

// kVendor and kOtherVendor differ in their second field and in the order of the last eight bytes.
// A variable is identified by name and GUID together, so one name used under both vendors makes
// two separate variables.
inline constexpr EFI_GUID kVendor = {0x5A1E5A1E, 0x0001, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kOtherVendor = {0x5A1E5A1E, 0x0002, 0x4ABC, {8, 7, 6, 5, 4, 3, 2, 1}};
inline constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

using testsupport::VarstoreMachine;

}  // namespace system_test
