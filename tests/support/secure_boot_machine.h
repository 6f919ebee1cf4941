// The machine of the secure boot tests: varstore_smm and sigverify_smm (in either load order, or
// the variable driver alone), the platform firmware that publishes the secure-boot mode variables
// before the SMM drivers load, and the communication client the operating system would use; with
// the mode table the operating system reads and a factory-programmed first boot. Everything
// reaches the variable service through the communication buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_status.h"
#include "common/guids.h"
#include "host/client_machine.h"
#include "host/driver_images.h"
#include "host/secure_boot_firmware.h"
#include "host/sigverify_driver.h"
#include "host/store_descriptor.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "store/store_ops.h"
#include "store/variable_store.h"
#include "tests/support/attributes.h"

namespace testsupport {

// ---- the mode table the operating system reads ----

enum class Mode : uint8_t { User = 0, Setup = 1, Audit = 2, Deployed = 3 };

struct ModeRow {
  uint8_t audit_mode;
  uint8_t deployed_mode;
  uint8_t setup_mode;
  uint8_t secure_boot;
};

inline ModeRow RowOf(Mode mode) {
  static constexpr ModeRow kRows[] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {1, 0, 1, 0}, {0, 1, 0, 1}};
  return kRows[static_cast<uint8_t>(mode)];
}

inline const char* ModeName(Mode mode) {
  static const char* kNames[] = {"User", "Setup", "Audit", "Deployed"};
  return kNames[static_cast<uint8_t>(mode)];
}

// Writes a variable record straight into the NVRAM area in service, as the factory programs an
// image before the first boot (used for DeploymentModeNv, which no caller may write), or as an
// older image left a record (with its authentication state `auth`).
inline void ProgramFactoryVariable(host::Machine& machine, const std::u16string& name,
                                   const EFI_GUID& guid, uint32_t attributes,
                                   const std::vector<uint8_t>& value,
                                   const VariableAuthInfo* auth = nullptr) {
  const host::MachineConfig& config = machine.config();
  constexpr uint32_t kHeaderSize = 0x48 + 0x18;  // volume header with its block map, file header
  constexpr size_t kStateOffset = 0x48 + 23;     // the State byte of the area's file header
  constexpr uint8_t kInService = 0xF0;
  uint64_t offset = config.nvram_offset;
  const uint8_t* flash = machine.flash().data();
  if (config.spare_offset && flash[*config.spare_offset + kStateOffset] == kInService &&
      flash[offset + kStateOffset] != kInService) {
    offset = *config.spare_offset;
  }
  std::vector<uint8_t> area(flash + offset, flash + offset + config.nvram_size);
  MemoryStoreOps ops;
  InitMemoryStoreOps(&ops, nullptr, nullptr);
  VariableStore store = host::StoreOver(area.data(), area.size(), kHeaderSize, STORE_NV, &ops.Ops);
  ScanStoreEnd(&store);
  ASSERT_EQ(WriteNewRecord(&store, {.Name = name.c_str(),
                                    .Guid = &guid,
                                    .Attributes = attributes,
                                    .Data = value.data(),
                                    .DataSize = value.size(),
                                    .AuthInfo = auth}),
            EFI_SUCCESS);
  machine.flash().Load(offset, area.data(), area.size());
}

// Where sigverify_smm loads: before the variable driver (which finds its protocol at start),
// after it (found through the protocol notification), or not at all.
enum class LoadOrder { VerifierFirst, VerifierLater, NoVerifier };

class SecureBootMachine : public host::ClientMachine {
 public:
  // Both drivers, the verifier after the variable driver, with the firmware's mode variables.
  explicit SecureBootMachine(host::MachineConfig config = {})
      : SecureBootMachine(LoadOrder::VerifierLater, true, std::move(config)) {}
  // publish: the firmware publishes the mode variables before the drivers load.
  explicit SecureBootMachine(LoadOrder order, bool publish = true, host::MachineConfig config = {})
      : ClientMachine(std::move(config)) {
    if (publish) host::AddSecureBootFirmware(machine());
    if (order == LoadOrder::VerifierFirst) host::AddSigverifyDriver(machine());
    host::AddVarstoreDriver(machine());  // linked in, or the image when NVRAM_DRIVER_IMAGES says
    if (order == LoadOrder::VerifierLater) host::AddSigverifyDriver(machine());
  }

  // Boots; every driver must start (a fatal failure of the test otherwise). The variable
  // driver's entry status.
  EFI_STATUS Boot() {
    EFI_STATUS varstore = EFI_NOT_STARTED;
    for (const host::DriverResult& r : TryBoot()) {
      RequireStarted(r);
      if (r.name == "varstore_smm") varstore = r.status;
    }
    return varstore;
  }
  // Boots; every driver's entry status, in the order the drivers run.
  std::vector<host::DriverResult> TryBoot() { return ClientMachine::Boot(); }
  EFI_STATUS Reboot() {
    Reset();
    return Boot();
  }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 const std::vector<uint8_t>& data) {
    return client().SetVariable(name, guid, attributes, data);
  }
  host::VariableValue Read(const std::u16string& name, const EFI_GUID& guid) {
    return client().GetVariable(name, guid, kLargestValue);
  }
  // The value, or nothing when the read fails.
  std::optional<std::vector<uint8_t>> Get(const std::u16string& name, const EFI_GUID& guid) {
    host::VariableValue v = Read(name, guid);
    if (v.status != EFI_SUCCESS) return std::nullopt;
    return v.data;
  }
  // The value of a one-byte variable, or nothing when it is missing or of another size.
  std::optional<uint8_t> Byte(const std::u16string& name,
                              const EFI_GUID& guid = EFI_GLOBAL_VARIABLE) {
    std::optional<std::vector<uint8_t>> v = Get(name, guid);
    if (!v || v->size() != 1) return std::nullopt;
    return v->front();
  }
  // The first boot of a platform shipped in Setup mode: the area is formatted by a first start,
  // then the factory stores DeploymentModeNv = Setup.
  void BootFactorySetupMode() {
    Boot();
    Reset();
    ProgramFactoryVariable(machine(), u"DeploymentModeNv", DeploymentModeNvGuid, 7,
                           {static_cast<uint8_t>(Mode::Setup)});
    Boot();
  }

  // The mode variables, the persistent mode and PK agree with the mode; SecureBoot reads what
  // the firmware set at this boot (no transition writes it).
  void ExpectMode(Mode mode, uint8_t secureBoot, const std::string& where) {
    SCOPED_TRACE(where + " (expected mode " + ModeName(mode) + ")");
    ModeRow row = RowOf(mode);
    EXPECT_EQ(Byte(u"SetupMode"), row.setup_mode);
    EXPECT_EQ(Byte(u"AuditMode"), row.audit_mode);
    EXPECT_EQ(Byte(u"DeployedMode"), row.deployed_mode);
    EXPECT_EQ(Byte(u"SecureBoot"), secureBoot);
    std::optional<std::vector<uint8_t>> persistent = Get(u"DeploymentModeNv", DeploymentModeNvGuid);
    bool pkExpected = mode == Mode::User || mode == Mode::Deployed;
    if (persistent) {
      EXPECT_EQ(*persistent, std::vector<uint8_t>{static_cast<uint8_t>(mode)});
    } else {
      EXPECT_EQ(mode, pkExpected ? Mode::User : Mode::Setup)
          << "without DeploymentModeNv the platform is in User mode with PK, Setup mode without";
    }
    host::VariableValue pk = Read(u"PK", EFI_GLOBAL_VARIABLE);
    const char* status = StatusName(pk.status);
    EXPECT_EQ(pk.status == EFI_SUCCESS, pkExpected)
        << "PK reads " << (status != nullptr ? status : std::to_string(pk.status));
    if (pk.status == EFI_SUCCESS) {
      EXPECT_EQ(pk.attributes, kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
    }
  }

  // Programs the flash has seen; programs and erases.
  uint64_t FlashPrograms() { return flash().counters().programs; }
  uint64_t FlashWrites() { return flash().counters().programs + flash().counters().erases; }

 private:
  static constexpr size_t kLargestValue = 0x40000;

  static void RequireStarted(const host::DriverResult& r) {
    ASSERT_EQ(r.status, EFI_SUCCESS) << r.name << " did not start";
  }
};

}  // namespace testsupport
