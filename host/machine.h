// The simulated firmware machine. It owns the flash and the boot configuration; every boot
// builds a fresh Platform (SMRAM, SMM core, firmware tables, HOB list, firmware volume and the
// outside protocols), runs the registered driver entries in order, and can then signal
// ready-to-lock and exit-boot-services. Reset and power cut drop the platform and keep the flash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/counterpart/counterpart.h"
#include "host/firmware/firmware_core.h"
#include "host/firmware/firmware_volume.h"
#include "host/firmware/flash_access.h"
#include "host/firmware/hob_list.h"
#include "host/firmware/outside_services.h"
#include "host/firmware/status_code_recorder.h"
#include "host/flash/nor_flash.h"
#include "host/smm/smm_core.h"
#include "host/smm/smm_stack.h"
#include "host/smm/smram_arena.h"

namespace host {

struct PlatformKeyConfig {
  EFI_GUID key_type;
  std::vector<uint8_t> key;
};

struct RawFile {
  EFI_GUID name;
  std::vector<uint8_t> raw_section;
};

struct MachineConfig {
  // Flash: two NVRAM areas of nvram_size at the bottom of the part by default.
  uint64_t flash_base = 0xFF000000;
  size_t flash_size = 0x80000;
  std::string flash_file;  // empty: in memory
  // Content the flash starts with (from offset 0), e.g. a captured NVRAM image; none: erased.
  std::optional<std::vector<uint8_t>> flash_image;
  bool nvram_hob = true;
  uint64_t nvram_offset = 0;                      // primary area, from flash_base
  std::optional<uint64_t> spare_offset = 0x40000;  // none: no spare area
  uint32_t nvram_size = 0x40000;
  uint32_t nvram_flags = 0;
  // Other HOBs.
  std::optional<uint64_t> tick_frequency = 3000000000ull;
  std::optional<uint8_t> network_stack;
  std::optional<PlatformKeyConfig> platform_key;
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> extra_hobs;
  // SMRAM.
  SmramLayout smram;
  // Which services exist.
  bool flash_access = true;
  bool comm_buffer_validation = true;
  bool smm_status_code = true;
  bool smm_runtime_services_table = true;
  bool dxe_services = true;
  bool timing_report = true;
  bool platform_authorization = true;
  bool diagnostic_table = true;
  // Files of the one firmware volume.
  std::vector<RawFile> firmware_files;
  // The raw section of the defaults file (DefaultsImageFileGuid), when the firmware has one.
  std::optional<std::vector<uint8_t>> defaults_image;
  // The non-SMM variable driver runs before the SMM drivers and leaves its hand-off.
  bool counterpart = true;
};

// A flash of two NVRAM areas of areaSize bytes, the primary first, the spare right after it.
inline MachineConfig TwoAreaConfig(uint64_t areaSize) {
  MachineConfig config;
  config.flash_size = 2 * areaSize;
  config.nvram_size = static_cast<uint32_t>(areaSize);
  config.nvram_offset = 0;
  config.spare_offset = areaSize;
  return config;
}

// Everything that exists for one boot.
class Platform {
 public:
  Platform(const MachineConfig& config, NorFlash& flash);
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  SmramArena& smram() { return smram_; }
  SmmCore& smm() { return smm_; }
  FirmwareCore& firmware() { return firmware_; }
  FirmwareVolume& volume() { return volume_; }
  StatusCodeRecorder& status_codes() { return status_codes_; }
  FlashAccessService& flash_access() { return flash_access_; }
  CommBufferValidator& comm_validator() { return comm_validator_; }
  TimingReportRecorder& timing() { return timing_; }
  PlatformAuthorizationService& authorization() { return authorization_; }
  DiagnosticTable& diagnostics() { return diagnostics_; }
  HobListBuilder::HobList& hob_list() { return *hob_list_; }
  // The non-SMM variable driver of this boot; throws when the machine runs without it.
  Counterpart& counterpart();
  bool has_counterpart() const { return counterpart_ != nullptr; }
  EFI_SYSTEM_TABLE* system_table() { return firmware_.system_table(); }
  EFI_HANDLE NewImageHandle();
  // The SMM stack of this boot, made on first use and used from then on for SMIs.
  SmmStack& smm_stack();

 private:
  void BuildHobList(const MachineConfig& config);
  void InstallSmmServices(const MachineConfig& config);
  void InstallBootServices(const MachineConfig& config);
  void StartCounterpart(const MachineConfig& config, NorFlash& flash);

  SmramArena smram_;
  SmmCore smm_;
  FirmwareCore firmware_;
  FirmwareVolume volume_;
  StatusCodeRecorder status_codes_;
  FlashAccessService flash_access_;
  CommBufferValidator comm_validator_;
  TimingReportRecorder timing_;
  PlatformAuthorizationService authorization_;
  DiagnosticTable diagnostics_;
  std::unique_ptr<HobListBuilder::HobList> hob_list_;
  std::vector<EFI_HANDLE> image_handles_;
  std::unique_ptr<Counterpart> counterpart_;
  std::unique_ptr<SmmStack> smm_stack_;
};

struct DriverResult {
  std::string name;
  EFI_STATUS status;
  std::string problem;  // why an image was not loaded; empty otherwise
};

class Machine {
 public:
  explicit Machine(MachineConfig config = {});
  // An in-memory part whose cells are flashCells (of flash_size bytes; the config names neither a
  // flash file nor a flash image): the bytes become the part's without a copy.
  Machine(MachineConfig config, LargeBuffer flashCells);

  MachineConfig& config() { return config_; }
  NorFlash& flash() { return *flash_; }
  bool booted() const { return platform_ != nullptr; }
  Platform& platform();

  // Drivers run at every boot in the order added.
  void AddDriver(std::string name, EFI_IMAGE_ENTRY_POINT entry);
  // A driver as a PE32+ image file: loaded into each boot's SMRAM like an SMM core loads it,
  // its entry, SMIs and ready-to-lock run on the SMM stack.
  void AddImageDriver(std::string name, std::vector<uint8_t> image);
  // Runs on every boot after the platform is built and before the first driver.
  void AddBootHook(std::function<void(Platform&)> hook);
  // Runs when exit-boot-services is signalled, before the boot services go away.
  void AddExitBootServicesHook(std::function<void(Platform&)> hook);

  // A fresh platform (power restored), then every driver entry; returns each entry's status.
  std::vector<DriverResult> Boot();
  // Installs EFI_SMM_READY_TO_LOCK_PROTOCOL, so its notifications run, and locks SMRAM.
  EFI_STATUS SignalReadyToLock();
  // The hooks, then the counterpart's exit-boot-services SMI (function 5), then the boot
  // services go away.
  void SignalExitBootServices();
  // Drops the platform; the flash keeps its content and gets its power back.
  void Reset();
  // Power fails now: the flash stops answering and the platform is gone.
  void CutPower();

 private:
  MachineConfig config_;
  std::unique_ptr<NorFlash> flash_;
  std::unique_ptr<Platform> platform_;
  struct Driver {
    std::string name;
    EFI_IMAGE_ENTRY_POINT entry;  // null for an image
    std::vector<uint8_t> image;
  };
  DriverResult RunDriver(const Driver& driver);

  std::vector<Driver> drivers_;
  std::vector<std::function<void(Platform&)>> boot_hooks_;
  std::vector<std::function<void(Platform&)>> exit_hooks_;
};

}  // namespace host
