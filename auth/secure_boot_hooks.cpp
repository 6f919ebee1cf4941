// The three secure boot SetVariable hooks and the vendor-keys state.
#include "auth/key_variables.h"
#include "auth/secure_boot_modes.h"
#include "common/guid.h"
#include "common/guids.h"
#include "common/ucs2.h"
#include "services/mirror_stores.h"
#include "services/set_variable.h"
#include "store/service_edge.h"

namespace {

constexpr UINT32 kVendorKeysNvAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kVendorKeysAttributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

bool IsUserOrDeployed(UINT32 mode) { return mode == ModeUser || mode == ModeDeployed; }

// The transition PK's presence asks for, or none (EFI_SUCCESS).
EFI_STATUS FollowPk(ServiceContext* context, SecureBootState* state) {
  const UINT32 mode = state->CurrentMode;
  if (IsPkEnrolled(context)) {
    if (mode == ModeSetup) return FollowPkWrite(context, ModeUser);
    if (mode == ModeAudit) return FollowPkWrite(context, ModeDeployed);
    return EFI_SUCCESS;
  }
  if (IsUserOrDeployed(mode)) return FollowPkWrite(context, ModeSetup);
  return EFI_SUCCESS;
}

// The mode variables live in the volatile store, which a key write does not otherwise copy to
// the non-SMM driver.
void MirrorModeVariables(ServiceContext* context) {
  if (context->Flags != nullptr && !context->Flags->MirrorStopped) {
    MirrorStores(context, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1);
  }
}

// A mode change asked for through AuditMode or DeployedMode is a volatile write, after which the
// dispatch mirrors the volatile image only: DeploymentModeNv lives in the main one.
void MirrorPersistentMode(ServiceContext* context) {
  if (context->Flags != nullptr && !context->Flags->MirrorStopped) {
    MirrorStores(context, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1);
  }
}

// Sets SetupMode, AuditMode, DeployedMode and SecureBoot to the row of the mode the driver starts
// in, and hands them to the non-SMM driver when one changed. The firmware published them before
// the driver loaded, from what it could see of the stored state; the driver's reading (PK may come
// from a defaults store) is the one enforced. A variable that cannot be changed in place keeps its
// value.
void PublishModeRow(ServiceContext* context, UINT32 mode) {
  const ModeVariableRow& row = ModeVariableTable[mode];
  const struct {
    const CHAR16* Name;
    UINT8 Value;
  } values[] = {{u"SetupMode", row.SetupMode},
                {u"AuditMode", row.AuditMode},
                {u"DeployedMode", row.DeployedMode},
                {u"SecureBoot", row.SecureBoot}};
  bool changed = false;
  for (const auto& v : values) {
    UINT8* byte = nullptr;
    if (LocateByteInPlace(context, v.Name, &EFI_GLOBAL_VARIABLE, &byte) == EFI_SUCCESS &&
        *byte != v.Value) {
      *byte = v.Value;
      changed = true;
    }
  }
  if (changed) MirrorModeVariables(context);
}

EFI_STATUS FollowPkAndMirror(ServiceContext* context, SecureBootState* state) {
  const UINT32 before = state->CurrentMode;
  EFI_STATUS status = FollowPk(context, state);
  if (state->CurrentMode != before) MirrorModeVariables(context);
  return status;
}

// A mode outside the table has every mode variable read-only.
bool AuditModeReadOnly(UINT32 mode) {
  return mode >= kSecureBootModeCount || ModeVariableTable[mode].AuditModeReadOnly != 0;
}
bool DeployedModeReadOnly(UINT32 mode) {
  return mode >= kSecureBootModeCount || ModeVariableTable[mode].DeployedModeReadOnly != 0;
}

// The transition a write of AuditMode or DeployedMode asks for: AuditMode set to 1 enters Audit;
// DeployedMode set to 1 enters Deployed, and set to 0 in Deployed leaves it for User. Any other
// change of the value is not a transition.
EFI_STATUS RequestedTransition(bool audit, UINT32 mode, UINT8 value, UINT32* target) {
  if (audit) {
    *target = ModeAudit;
    return value == 1 ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  }
  if (mode == ModeDeployed) {
    *target = ModeUser;
    return value == 0 ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  }
  *target = ModeDeployed;
  return value == 1 ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
}

}  // namespace

void ReconcileSecureBootMode(ServiceContext* context) {
  SecureBootState* state = SecureBootStateOf(context);
  if (state == nullptr) return;
  const UINT8* stored = nullptr;
  UINTN size = 0;
  const bool present = !EFI_ERROR(LookupVariableInPlace(context, u"DeploymentModeNv",
                                                        &DeploymentModeNvGuid, nullptr, &stored,
                                                        &size)) &&
                       size != 0;
  const UINT32 mode = ModeFromStoredState(IsPkEnrolled(context), present ? stored : nullptr);
  // A stored byte that reads as another mode (a cut inside a transition, a byte that names no
  // mode) is replaced by the mode it reads as. A platform whose mode was never stored gets no
  // byte before its first transition: it reads the same without one.
  if (present && (size != 1 || stored[0] != mode)) {
    (void)SaveDeploymentMode(context, mode);
    MirrorPersistentMode(context);
  }
  state->CurrentMode = mode;
  PublishModeRow(context, mode);
}

EFI_STATUS ClearVendorKeys(ServiceContext* context) {
  SecureBootState* state = SecureBootStateOf(context);
  if (state == nullptr) return EFI_NOT_READY;
  if (state->VendorKeysFlag == 0) return EFI_SUCCESS;
  state->VendorKeysFlag = 0;
  UINT8 zero = 0;
  EFI_GUID nvGuid = VendorKeysNvGuid;
  CHAR16 nvName[] = u"VendorKeysNv";
  EFI_STATUS status =
      SetVariableCore(context, nvName, &nvGuid, kVendorKeysNvAttributes, sizeof(zero), &zero);
  if (EFI_ERROR(status)) return status;
  UINT8* byte = nullptr;
  status = LocateByteInPlace(context, u"VendorKeys", &EFI_GLOBAL_VARIABLE, &byte);
  if (status == EFI_SUCCESS) {
    *byte = 0;
    return EFI_SUCCESS;
  }
  if (status != EFI_NOT_FOUND) return status;
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  CHAR16 name[] = u"VendorKeys";
  return SetVariableCore(context, name, &guid, kVendorKeysAttributes, sizeof(zero), &zero);
}

EFI_STATUS EFIAPI SecureBootKeyWriteHook(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                                         UINT32 attributes, UINTN dataSize, VOID* data) {
  const KeyVariableClass keyClass = ClassifyKeyVariable(name, guid);
  if (keyClass == KeyClassOther) return EFI_UNSUPPORTED;
  SecureBootState* state = SecureBootStateOf(context);
  if (state != nullptr && IsUserOrDeployed(state->CurrentMode) &&
      SecureBootOverrideActive(context)) {
    // The vendor-keys record goes first: a power cut between the two leaves VendorKeys 0 with the
    // keys unchanged, never 1 with changed keys. Without that record the keys are not written.
    EFI_STATUS cleared = ClearVendorKeys(context);
    if (EFI_ERROR(cleared)) return cleared;
  }
  EFI_STATUS status = SetVariableCore(context, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status) || state == nullptr) return status;
  if (keyClass != KeyClassPk) return status;
  return FollowPkAndMirror(context, state);
}

EFI_STATUS EFIAPI SecureBootModeWriteHook(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                                          UINT32 attributes, UINTN dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || !GuidEquals(guid, &EFI_GLOBAL_VARIABLE)) {
    return EFI_UNSUPPORTED;
  }
  const bool audit = NamesEqual(name, u"AuditMode");
  if (!audit && !NamesEqual(name, u"DeployedMode")) return EFI_UNSUPPORTED;
  if (context == nullptr || AtRuntime(context->Flags)) return EFI_WRITE_PROTECTED;
  if (dataSize != 1 || attributes == 0 || data == nullptr) return EFI_INVALID_PARAMETER;
  SecureBootState* state = SecureBootStateOf(context);
  if (state == nullptr) return EFI_WRITE_PROTECTED;
  const UINT32 mode = state->CurrentMode;
  if (audit) {
    if (AuditModeReadOnly(mode)) return EFI_WRITE_PROTECTED;
  } else {
    const bool authorized = AnyPlatformAuthorization(context);
    if (!(authorized && mode == ModeDeployed) && DeployedModeReadOnly(mode)) {
      return EFI_WRITE_PROTECTED;
    }
  }
  const UINT8 value = *static_cast<const UINT8*>(data);
  if (value >= 2) return EFI_INVALID_PARAMETER;
  UINT8* current = nullptr;
  EFI_STATUS status = LocateByteInPlace(context, name, guid, &current);
  if (EFI_ERROR(status)) return status;
  if (*current == value) return EFI_SUCCESS;
  UINT32 target = ModeUser;
  status = RequestedTransition(audit, mode, value, &target);
  if (EFI_ERROR(status)) return status;
  status = SwitchSecureBootMode(context, target);
  MirrorPersistentMode(context);
  return status;
}

EFI_STATUS EFIAPI DeploymentStateWriteHook(ServiceContext*, CHAR16* name, EFI_GUID* guid,
                                           UINT32, UINTN, VOID*) {
  if (name == nullptr || guid == nullptr) return EFI_UNSUPPORTED;
  if ((GuidEquals(guid, &DeploymentModeNvGuid) && NamesEqual(name, u"DeploymentModeNv")) ||
      (GuidEquals(guid, &VendorKeysNvGuid) && NamesEqual(name, u"VendorKeysNv"))) {
    return EFI_WRITE_PROTECTED;
  }
  return EFI_UNSUPPORTED;
}
