/*
 * Boots a simulated machine on an image so that commands can talk to the variable driver in it.
 * The constructor describes the flash and registers the firmware and drivers, but nothing runs
 * until Boot, which also creates the client; asking for the client or the SMM core earlier throws.
 * Each boot builds a new platform, so the client is dropped before every restart and made again
 * afterwards.
 */
#include "tools/nvramctl/machine_session.h"

#include "host/driver_images.h"
#include "host/secure_boot_firmware.h"
#include "varstore/driver_entry.h"
// The signature-verification driver joins the boot once it is part of the build, so signed writes
// reach a real verifier.
#if __has_include("sigverify/driver_entry.h")
#include "sigverify/driver_entry.h"
// Ties the registration in the constructor to the header's presence, so a build without that
// driver still compiles.
#define NVRAMCTL_WITH_SIGVERIFY 1
#endif
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

// Used both to register the driver and to pick out its result in Boot, so the two cannot drift
// apart.
constexpr const char* kVarstoreDriver = "varstore_smm";

host::MachineConfig ConfigFor(size_t flashSize, const ImageLayout& layout) {
  host::MachineConfig config;
  config.flash_size = flashSize;
  config.nvram_offset = layout.primary_offset();
  // Without a spare area, spare_offset() equals the image size, one past the last byte, so it must
  // not be passed on.
  config.spare_offset = layout.spare ? std::optional<uint64_t>(layout.spare_offset()) : std::nullopt;
  config.nvram_size = layout.area_size;
  config.nvram_flags = layout.nvram_flags;
  config.defaults_image = layout.defaults_image;
  config.smram.mark_fresh = false;  // see SmramLayout
  config.smram.huge_pages = true;
  return config;
}

}  // namespace

MachineSession::MachineSession(const std::vector<uint8_t>& image, const ImageLayout& layout)
    : MachineSession(host::LargeBuffer::CopyOf(image), layout) {}

// The area states are read in the initializer list because the body moves the image into the
// machine. Boot later compares them with what the driver reported.
MachineSession::MachineSession(host::LargeBuffer image, const ImageLayout& layout)
    : given_areas_(ReadAreaStates(image, layout)), area_size_(layout.area_size), layout_(layout) {
  // Must come before the move in the next statement, since it needs the image's size.
  host::MachineConfig config = ConfigFor(image.size(), layout);
  machine_ = std::make_unique<host::Machine>(std::move(config), std::move(image));
  // The platform firmware publishes SetupMode, AuditMode, DeployedMode, SecureBoot and VendorKeys
  // from the persistent mode before the SMM drivers load, as on a real board.
  host::AddSecureBootFirmware(*machine_);
#ifdef NVRAMCTL_WITH_SIGVERIFY
  host::AddDriverFrom(*machine_, "sigverify_smm", SigverifyEntry);
#endif
  host::AddDriverFrom(*machine_, kVarstoreDriver, VarstoreSmmEntry);
}

// The client was built on the machine's SMM core, so it goes first.
MachineSession::~MachineSession() {
  client_.reset();
  machine_.reset();
}

EFI_STATUS MachineSession::Boot() {
  client_.reset();
  // Stays an error if the results have no entry for the variable driver. Other drivers' failures
  // do not change the returned status.
  EFI_STATUS status = EFI_NOT_STARTED;
  for (const host::DriverResult& r : machine_->Boot()) {
    if (r.name == kVarstoreDriver) status = r.status;
  }
  driver_running_ = !EFI_ERROR(status);
  // Only the first boot starts from the image as given; later ones may find flash the driver has
  // already changed, so given_areas_ would no longer describe it.
  if (!booted_once_) {
    booted_once_ = true;
    // Each boot builds a new platform, so its recorder holds this boot's reports alone.
    WarnAboutBringUp(BringUpFindings(given_areas_, machine_->platform().status_codes().reports()));
  }
  client_ = std::make_unique<host::CommClient>(machine_->platform().smm());
  return status;
}

void MachineSession::BootOrThrow() {
  EFI_STATUS status = Boot();
  if (EFI_ERROR(status)) throw ToolError(status, "the variable driver did not start on the image");
}

host::SmmCore& MachineSession::smm() {
  if (!machine_->booted()) throw ToolError(EFI_NOT_STARTED, "the machine is not booted");
  return machine_->platform().smm();
}

host::CommClient& MachineSession::client() {
  if (!client_) throw ToolError(EFI_NOT_STARTED, "the machine is not booted");
  return *client_;
}

EFI_STATUS MachineSession::ReadyToLock() { return machine_->SignalReadyToLock(); }

EFI_STATUS MachineSession::ExitBootServices() {
  machine_->SignalExitBootServices();
  return EFI_SUCCESS;
}

EFI_STATUS MachineSession::Reboot() {
  client_.reset();
  machine_->Reset();
  return Boot();
}

EFI_STATUS MachineSession::PowerCutAndReboot() {
  client_.reset();
  machine_->CutPower();
  // Drops the armed cut so that it does not carry over into the next boot.
  machine_->flash().ClearInjection();
  return Boot();
}

void MachineSession::ArmPowerCut(uint64_t nth, uint64_t keepBytes) {
  machine_->flash().CutPowerAtOperation(nth, keepBytes, host::kFlashWrites);
}

bool MachineSession::DisarmPowerCut() {
  // Read before clearing, so the caller learns whether the cut really happened.
  bool fired = machine_->flash().injection_fired();
  machine_->flash().ClearInjection();
  return fired;
}

// Returns a copy, so later flash writes do not alter it.
std::vector<uint8_t> MachineSession::FlashBytes() const {
  const host::NorFlash& flash = machine_->flash();
  return std::vector<uint8_t>(flash.data(), flash.data() + flash.size());
}

uint64_t MachineSession::FlashErases() const { return machine_->flash().counters().erases; }

// Counts programs and erases together: three programs and one erase give 4, where FlashErases
// gives 1.
uint64_t MachineSession::FlashWriteOperations() const {
  const host::FlashCounters& counters = machine_->flash().counters();
  return counters.programs + counters.erases;
}

}  // namespace nvramctl
