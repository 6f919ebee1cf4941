// The part of the non-SMM firmware that publishes the secure boot mode before the SMM variable
// driver loads: it reads the mode the stored state gives (PK's presence and DeploymentModeNv, as
// the variable driver reads them: no PK and no persistent mode is Setup) and the vendor-keys
// state (VendorKeysNv, missing: 1) from its copy of the main store and writes SetupMode,
// AuditMode, DeployedMode, SecureBoot and VendorKeys (BS|RT) into its volatile store, which the
// variable driver imports at its entry.
#pragma once

#include <cstdint>

#include "host/machine.h"

namespace host {

// The values this firmware publishes for a mode (indexed 0 User, 1 Setup, 2 Audit, 3 Deployed;
// any other byte publishes the User row).
struct PublishedModeVariables {
  uint8_t setup_mode;
  uint8_t audit_mode;
  uint8_t deployed_mode;
  uint8_t secure_boot;
};
PublishedModeVariables ModeVariablesFor(uint8_t mode);

// Adds the publication as a boot hook (it runs before every driver entry of every boot).
void AddSecureBootFirmware(Machine& machine);

}  // namespace host
