#include "host/machine.h"

#include <stdexcept>

#include "common/guids.h"
#include "host/counterpart/comm_client.h"
#include "host/pe_loader.h"
#include "store/flash_store.h"
#include "store/record_format.h"

namespace host {

namespace {

// The start of the area at offset in the flash, or null when the area does not fit in the part.
const uint8_t* AreaAt(const MachineConfig& config, const NorFlash& flash, uint64_t offset) {
  if (offset + config.nvram_size > flash.size()) return nullptr;
  return flash.data() + offset;
}

UINT8 StateOf(const MachineConfig& config, const uint8_t* area) {
  return area == nullptr ? kAreaStateNone : AreaState(area, config.nvram_size);
}

// The area the non-SMM driver reads its copy of the main store from: the primary unless the
// store's own choice goes to a usable spare; null when the chosen area lies outside the part.
const uint8_t* AreaInService(const MachineConfig& config, const NorFlash& flash) {
  const uint8_t* primary = AreaAt(config, flash, config.nvram_offset);
  if (!config.spare_offset) return primary;
  const uint8_t* spare = AreaAt(config, flash, *config.spare_offset);
  bool spareUsable = false;
  if (!ChooseArea(StateOf(config, primary), StateOf(config, spare), &spareUsable) && spareUsable) {
    return spare;
  }
  return primary;
}

}  // namespace

Platform::Platform(const MachineConfig& config, NorFlash& flash)
    : smram_(config.smram),
      smm_(smram_),
      volume_(firmware_),
      flash_access_(flash, config.flash_base),
      comm_validator_(smram_) {
  for (const RawFile& f : config.firmware_files) volume_.AddRawFile(f.name, f.raw_section);
  if (config.defaults_image) volume_.AddRawFile(DefaultsImageFileGuid, *config.defaults_image);
  firmware_.AddMemorySpace(config.flash_base, config.flash_size, EfiGcdMemoryTypeMemoryMappedIo);
  BuildHobList(config);
  InstallSmmServices(config);
  InstallBootServices(config);
  // Comes last, so the counterpart is constructed against a firmware whose HOB list, tables and
  // protocols are already in place.
  if (config.counterpart) StartCounterpart(config, flash);
}

// The counterpart's copy of the main store is what it read from the area in service (header and
// all); without an NVRAM description the main store lives in memory only and has no header.
void Platform::StartCounterpart(const MachineConfig& config, NorFlash& flash) {
  LargeBuffer image;
  uint32_t header = 0;
  if (config.nvram_hob) {
    // Only the area in service is copied: the other one is judged where it lies in the flash.
    const uint8_t* area = AreaInService(config, flash);
    if (area != nullptr) {
      image = LargeBuffer::CopyOf({area, config.nvram_size});
    } else {
      image = LargeBuffer::Filled(config.nvram_size, 0xFF);
    }
    UINTN length = VolumeHeaderLength(image.data(), image.size());
    header = static_cast<uint32_t>(length == 0 ? kFormattedAreaHeaderSize
                                               : length + kFfsFileHeaderSize);
  } else {
    image = LargeBuffer::Filled(kMemoryOnlyStoreSize, 0xFF);
  }
  counterpart_ = std::make_unique<Counterpart>(firmware_, std::move(image), header);
}

Counterpart& Platform::counterpart() {
  if (!counterpart_) throw std::logic_error("host: the machine runs without the counterpart");
  return *counterpart_;
}

void Platform::BuildHobList(const MachineConfig& config) {
  HobListBuilder builder;
  if (config.nvram_hob) {
    NvramHobFields nvram;
    // The configuration holds offsets and the HOB holds addresses. By default the primary is at
    // 0xFF000000 and the spare at 0xFF000000 + 0x40000 = 0xFF040000; without a spare its address
    // is 0.
    nvram.nvram_address = config.flash_base + config.nvram_offset;
    nvram.spare_address = config.spare_offset ? config.flash_base + *config.spare_offset : 0;
    nvram.nvram_size = config.nvram_size;
    nvram.nvram_flags = config.nvram_flags;
    builder.AddNvramHob(nvram);
  }
  if (config.tick_frequency) builder.AddTickFrequencyHob(*config.tick_frequency);
  if (config.network_stack) builder.AddNetworkStackHob(*config.network_stack);
  if (config.platform_key) {
    builder.AddPlatformKeyHob(config.platform_key->key_type, config.platform_key->key);
  }
  for (const auto& [guid, data] : config.extra_hobs) builder.AddGuidHob(guid, data);
  // The configuration table is given a pointer obtained from this list, so the list is kept in a
  // member for as long as the platform lives.
  hob_list_ = builder.Build();
  firmware_.SetConfigurationTable(EFI_HOB_LIST_GUID, hob_list_->first());
  if (config.dxe_services) {
    firmware_.SetConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID, firmware_.dxe_services());
  }
}

void Platform::InstallSmmServices(const MachineConfig& config) {
  // The null handle makes each protocol land on a new handle of its own. A failure throws out of
  // the Platform constructor, which leaves the machine unbooted.
  auto install = [this](const EFI_GUID& guid, void* interface) {
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(smm_.protocols().Install(&handle, &guid, interface))) {
      throw std::logic_error("host: SMM protocol installation failed");
    }
  };
  if (config.smm_runtime_services_table) {
    smm_.SetConfigurationTable(SmmRuntimeServicesTableGuid, firmware_.smm_runtime_services());
  }
  if (config.flash_access) install(FlashAccessProtocolGuid, flash_access_.protocol());
  if (config.comm_buffer_validation) {
    install(CommBufferValidationProtocolGuid, comm_validator_.protocol());
  }
  if (config.smm_status_code) install(EFI_SMM_STATUS_CODE_PROTOCOL_GUID, status_codes_.protocol());
  if (config.timing_report) install(TimingReportProtocolGuid, timing_.protocol());
  if (config.platform_authorization) {
    install(PlatformAuthorizationProtocolGuid, authorization_.protocol());
  }
  if (config.diagnostic_table) install(DiagnosticServicesTableGuid, diagnostics_.table());
}

void Platform::InstallBootServices(const MachineConfig& config) {
  auto install = [this](const EFI_GUID& guid, void* interface) {
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(firmware_.protocols().Install(&handle, &guid, interface))) {
      throw std::logic_error("host: boot protocol installation failed");
    }
  };
  install(EFI_SMM_BASE2_PROTOCOL_GUID, smm_.base2());
  install(EFI_SMM_ACCESS2_PROTOCOL_GUID, smm_.access2());
  install(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, volume_.protocol());
  // The same authorization_ object stands behind this GUID and the one in the SMM database, so
  // both sides reach one set of state.
  if (config.platform_authorization) {
    install(PlatformAuthorizationDxeProtocolGuid, authorization_.protocol());
  }
}

SmmStack& Platform::smm_stack() {
  if (!smm_stack_) {
    smm_stack_ = std::make_unique<SmmStack>();
    // Registering the stack with the SMM core is what lets SignalReadyToLock find it. With
    // function drivers alone, and no other caller of this method, the core has no stack and the
    // notifications run on the caller's.
    smm_.set_stack(smm_stack_.get());
  }
  return *smm_stack_;
}

EFI_HANDLE Platform::NewImageHandle() {
  EFI_HANDLE handle = nullptr;
  // Every image handle carries one marker protocol so the handle is a real database handle.
  static constexpr EFI_GUID kImageMarker = {0x6B1D4E0C, 0x52A1, 0x4C0E,
                                            {0x9E, 0x31, 0x0D, 0x6B, 0x2A, 0x77, 0x10, 0x01}};
  firmware_.protocols().Install(&handle, &kImageMarker, nullptr);
  image_handles_.push_back(handle);
  return handle;
}

// The flash is created once, here, and outlives each platform. Later changes through config()
// reach the next Boot, but a new flash_size does not resize the part. A flash image shorter than
// the part covers just its start: 0x40000 bytes in the default 0x80000 part fill the primary area.
Machine::Machine(MachineConfig config) : config_(std::move(config)) {
  flash_ = config_.flash_file.empty()
               ? std::make_unique<NorFlash>(config_.flash_size)
               : std::make_unique<NorFlash>(config_.flash_size, config_.flash_file);
  if (config_.flash_image) {
    if (config_.flash_image->size() > config_.flash_size) {
      throw std::invalid_argument("host: the flash image is larger than the flash part");
    }
    flash_->Load(0, config_.flash_image->data(), config_.flash_image->size());
  }
}

Machine::Machine(MachineConfig config, LargeBuffer flashCells) : config_(std::move(config)) {
  if (!config_.flash_file.empty() || config_.flash_image || flashCells.size() != config_.flash_size) {
    throw std::invalid_argument("host: the flash cells must be the whole in-memory part");
  }
  flash_ = std::make_unique<NorFlash>(std::move(flashCells));
}

Platform& Machine::platform() {
  if (!platform_) throw std::logic_error("host: the machine is not booted");
  return *platform_;
}

// The entry must not be null, because RunDriver takes a null entry to mean an image driver.
void Machine::AddDriver(std::string name, EFI_IMAGE_ENTRY_POINT entry) {
  drivers_.push_back({std::move(name), entry, {}});
}

void Machine::AddImageDriver(std::string name, std::vector<uint8_t> image) {
  drivers_.push_back({std::move(name), nullptr, std::move(image)});
}

// Runs one driver under a new image handle. A function entry is called directly on the current
// stack. An image is loaded into this boot's SMRAM first, and if that fails the load status and
// the reason become the driver's result.
DriverResult Machine::RunDriver(const Driver& driver) {
  EFI_HANDLE handle = platform_->NewImageHandle();
  EFI_SYSTEM_TABLE* system = platform_->system_table();
  if (driver.entry != nullptr) return {driver.name, driver.entry(handle, system), {}};
  LoadedImage loaded;
  std::string problem;
  EFI_STATUS status = LoadPeImage(platform_->smram(), driver.image, &loaded, &problem);
  if (EFI_ERROR(status)) return {driver.name, status, problem};
  status = platform_->smm_stack().Run("entry point of " + driver.name,
                                      [&] { return loaded.entry(handle, system); });
  return {driver.name, status, {}};
}

void Machine::AddBootHook(std::function<void(Platform&)> hook) {
  boot_hooks_.push_back(std::move(hook));
}

void Machine::AddExitBootServicesHook(std::function<void(Platform&)> hook) {
  exit_hooks_.push_back(std::move(hook));
}

std::vector<DriverResult> Machine::Boot() {
  // The old platform goes first; the assignment below would otherwise construct the new one while
  // the old one's host objects were still alive. Power returns before construction because the
  // counterpart's start reads the flash.
  platform_.reset();
  flash_->RestorePower();
  platform_ = std::make_unique<Platform>(config_, *flash_);
  for (auto& hook : boot_hooks_) hook(*platform_);
  std::vector<DriverResult> results;
  // A driver that returns an error does not stop the ones after it; the caller has to look at each
  // result.
  for (const auto& driver : drivers_) results.push_back(RunDriver(driver));
  return results;
}

EFI_STATUS Machine::SignalReadyToLock() {
  EFI_HANDLE handle = nullptr;
  auto install = [&] {
    return platform().smm().protocols().Install(&handle, &EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID,
                                                nullptr);
  };
  // The notifications run in SMM: on the SMM stack when the drivers are images.
  SmmStack* stack = platform().smm().stack();
  EFI_STATUS status = stack != nullptr ? stack->Run("ready-to-lock notification", install) : install();
  // Set after the installation has returned, so notification handlers still see SMRAM unlocked. It
  // is set whatever status the installation gave.
  platform().smm().access2()->LockState = TRUE;
  return status;
}

void Machine::SignalExitBootServices() {
  Platform& p = platform();
  for (auto& hook : exit_hooks_) hook(p);
  // The non-SMM variable driver tells the SMM side through the variable SMI.
  if (p.has_counterpart()) CommClient(p.smm()).ExitBootServices();
  p.firmware().ExitBootServices();
}

void Machine::Reset() {
  platform_.reset();
  flash_->RestorePower();
}

void Machine::CutPower() {
  // Power goes before the platform, so its teardown already faces a dead flash. The next Boot or
  // Reset restores it.
  flash_->CutPower();
  platform_.reset();
}

}  // namespace host
