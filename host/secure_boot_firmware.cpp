#include "host/secure_boot_firmware.h"

#include <vector>

#include "auth/secure_boot_state.h"
#include "common/guids.h"

namespace host {
namespace {

constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

uint8_t FirstByteOr(const std::optional<std::vector<uint8_t>>& value, uint8_t fallback) {
  return value && !value->empty() ? value->front() : fallback;
}

void Publish(Platform& platform) {
  if (!platform.has_counterpart()) return;
  Counterpart& c = platform.counterpart();
  // The mode the stored state reads as, by the variable driver's own rule: PK's presence and the
  // persistent byte (a platform without PK is in Setup mode).
  const std::optional<std::vector<uint8_t>> stored =
      c.ReadMain(u"DeploymentModeNv", DeploymentModeNvGuid);
  const bool pk = c.ReadMain(u"PK", EFI_GLOBAL_VARIABLE).has_value();
  const uint8_t mode = static_cast<uint8_t>(ModeFromStoredState(
      pk, stored && !stored->empty() ? stored->data() : nullptr));
  const uint8_t vendorKeys = FirstByteOr(c.ReadMain(u"VendorKeysNv", VendorKeysNvGuid), 1);
  const PublishedModeVariables v = ModeVariablesFor(mode);
  const std::pair<const char16_t*, uint8_t> published[] = {
      {u"SetupMode", v.setup_mode},   {u"AuditMode", v.audit_mode},
      {u"DeployedMode", v.deployed_mode}, {u"SecureBoot", v.secure_boot},
      {u"VendorKeys", vendorKeys},
  };
  for (const auto& [name, value] : published) {
    c.WriteVolatile(name, EFI_GLOBAL_VARIABLE, kBsRt, {value});
  }
}

}  // namespace

PublishedModeVariables ModeVariablesFor(uint8_t mode) {
  switch (mode) {
    case 1:
      return {1, 0, 0, 0};
    case 2:
      return {1, 1, 0, 0};
    case 3:
      return {0, 0, 1, 1};
    default:
      return {0, 0, 0, 1};
  }
}

void AddSecureBootFirmware(Machine& machine) { machine.AddBootHook(Publish); }

}  // namespace host
