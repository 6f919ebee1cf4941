// The platform's secure boot mode: the eight transitions between User, Setup, Audit and
// Deployed, the persistent copy of the mode, the driver's own removal of PK, the override that
// lets unsigned key updates in, and the three SetVariable hooks through which the mode reacts to
// writes.
#pragma once

#include "auth/secure_boot_state.h"
#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"

// Writes DeploymentModeNv (NV|BS|RT, one byte); CurrentMode follows only a successful write.
[[nodiscard]] EFI_STATUS SaveDeploymentMode(ServiceContext* context, UINT32 newMode);

// One of the eight transitions from CurrentMode. Steps run in order and a failing step ends the
// transition with its status (steps already done stay done), except that a failed removal of PK
// on the way to Audit puts the persistent mode back to User. The persistent byte and PK change in
// an order whose every intermediate reads (ModeFromStoredState) as the old mode or the new one.
//   EFI_INVALID_PARAMETER  CurrentMode is no mode, or no transition leads to newMode
//   EFI_NOT_FOUND          a mode variable (or PK, on the way from User to Audit) is missing
//   EFI_WRITE_PROTECTED    a mode variable lies where it cannot be changed in place
//   any status of the DeploymentModeNv write or of the PK removal
[[nodiscard]] EFI_STATUS SwitchSecureBootMode(ServiceContext* context, UINT32 newMode);

// The transition a PK write leads to. PK is already written and that write is the answer: a mode
// variable that does not exist is skipped with the status code below, not reported as
// EFI_NOT_FOUND; other failures are returned as by SwitchSecureBootMode.
[[nodiscard]] EFI_STATUS FollowPkWrite(ServiceContext* context, UINT32 newMode);
constexpr UINT32 kStatusCodeErrorMinor = 0x40000002;  // EFI_ERROR_CODE + EFI_ERROR_MINOR
constexpr UINT32 kStatusValueModeVariableMissing = 0x03108003;

// After the stores and the non-SMM driver's volatile variables are in: the mode is the one the
// stored state reads as (ModeFromStoredState: PK's presence and DeploymentModeNv, so a platform
// without PK starts in Setup mode). A stored byte that reads as another mode (a power cut inside a
// transition, a byte that names no mode) is rewritten; a missing one stays missing. SetupMode,
// AuditMode, DeployedMode and SecureBoot are set to the mode's row.
void ReconcileSecureBootMode(ServiceContext* context);

// The empty EFI_VARIABLE_AUTHENTICATION_2 (timestamp, no certificate data) of the driver's own
// unsigned deletion.
constexpr UINTN kEmptyAuthDescriptorSize = 40;
void BuildEmptyAuthDescriptor(const ServiceContext* context,
                              UINT8 (&descriptor)[kEmptyAuthDescriptorSize]);

// Deletes a global variable through the full SetVariable path without a signature (the driver
// removes PK this way on the way to Audit). A missing variable is EFI_SUCCESS.
[[nodiscard]] EFI_STATUS DeleteVariableUnsigned(ServiceContext* context, const CHAR16* name);

// PK exists under the global GUID and carries an authenticated-write attribute.
bool IsPkEnrolled(ServiceContext* context);

// Unsigned key updates are allowed: before runtime, when a platform authorization check passes
// and SecureBootSetup asks for it, or during the driver's own removal of PK.
bool SecureBootOverrideActive(ServiceContext* context);

// Refreshes SecureBootSetupCopy from SecureBootSetup (nothing at runtime).
void ReadSecureBootSetup(ServiceContext* context);

// Asks PlatformAuthorizationProtocol whether a physically present operator authorised the
// change; false at runtime or without the protocol.
bool PlatformAuthorizationCheck(ServiceContext* context);
using PlatformAuthorizationCheckFunction = bool (*)(ServiceContext* context);
extern const PlatformAuthorizationCheckFunction PlatformAuthorizationChecks[];
// PlatformAuthorizationChecks in order until one passes.
bool AnyPlatformAuthorization(ServiceContext* context);

// Sets VendorKeysNv and VendorKeys to 0 the first time keys are written under the override (before
// the key write, so that a power cut errs toward 0).
[[nodiscard]] EFI_STATUS ClearVendorKeys(ServiceContext* context);

// The three secure boot SetVariable hooks (EFI_UNSUPPORTED: not theirs).
// SecureBootKeyWriteHook: PK, KEK, the image databases and the OS recovery variables are written
//   here (authenticated inside the core write), then the mode follows PK. Under the override in
//   User or Deployed mode the vendor-keys record is cleared first; its failure is the answer and
//   the key is not written.
// SecureBootModeWriteHook: AuditMode and DeployedMode writes request transitions; the value
//   itself is never stored by the write.
//   EFI_WRITE_PROTECTED at runtime, or read-only in the current mode; EFI_INVALID_PARAMETER for a
//   size other than 1, attributes 0 or a value above 1.
// DeploymentStateWriteHook: DeploymentModeNv and VendorKeysNv are EFI_WRITE_PROTECTED.
[[nodiscard]] EFI_STATUS EFIAPI SecureBootKeyWriteHook(ServiceContext* context, CHAR16* variableName,
                                         EFI_GUID* vendorGuid, UINT32 attributes,
                                         UINTN dataSize, VOID* data);
[[nodiscard]] EFI_STATUS EFIAPI SecureBootModeWriteHook(ServiceContext* context, CHAR16* variableName,
                                          EFI_GUID* vendorGuid, UINT32 attributes,
                                          UINTN dataSize, VOID* data);
[[nodiscard]] EFI_STATUS EFIAPI DeploymentStateWriteHook(ServiceContext* context, CHAR16* variableName,
                                           EFI_GUID* vendorGuid, UINT32 attributes,
                                           UINTN dataSize, VOID* data);
