#include "auth/secure_boot_state.h"

#include "auth/key_variables.h"
#include "auth/secure_boot_modes.h"
#include "common/guids.h"
#include "common/memory.h"
#include "platform/smm_memory.h"
#include "platform/smm_protocols.h"

// Columns: AuditMode, AuditMode read-only, DeployedMode, DeployedMode read-only, SetupMode,
// SecureBoot.
const ModeVariableRow ModeVariableTable[kSecureBootModeCount] = {
    {0, 0, 0, 0, 0, 1},  // ModeUser
    {0, 0, 0, 1, 1, 0},  // ModeSetup
    {1, 1, 0, 1, 1, 0},  // ModeAudit
    {0, 1, 1, 1, 0, 1},  // ModeDeployed
};

namespace {

// Byte 1 is the override request, so it stands as requested until a stored SecureBootSetup says
// otherwise; SecureBootOverrideActive still needs a platform check to pass before it acts on it.
constexpr UINT8 kInitialSecureBootSetup[kSecureBootSetupSize] = {0, 1, 0, 0, 4, 4, 4};

// The first byte of a one-byte state variable, when it exists with a value.
bool ReadStateByte(ServiceContext* context, const CHAR16* name, const EFI_GUID& guid,
                   UINT8* value) {
  const UINT8* data = nullptr;
  UINTN size = 0;
  // An empty value is treated like a missing one, because data[0] would not exist. On false *value
  // is untouched and the caller's default stays in force.
  if (EFI_ERROR(LookupVariableInPlace(context, name, &guid, nullptr, &data, &size)) || size == 0) {
    return false;
  }
  *value = data[0];
  return true;
}

void BindVerificationService(ServiceContext* context, SecureBootState* state) {
  VOID* interface = nullptr;
  if (!EFI_ERROR(LocateSmmProtocol(context->Platform, SignatureVerificationProtocolGuid,
                                   &interface))) {
    state->Verifier = static_cast<SignatureVerificationProtocol*>(interface);
    return;
  }
  // Not loaded yet: bind it when its driver installs it. Without the notification the
  // authenticated writes stay refused, which is no reason to stop the variable service.
  (void)RegisterSmmProtocolNotify(context->Platform, SignatureVerificationProtocolGuid,
                                  VerificationServiceReady, &state->VerifierRegistration);
}

}  // namespace

UINT32 ModeFromStoredState(bool pkEnrolled, const UINT8* stored) {
  const UINT8 byte = stored != nullptr ? *stored : 0xFF;
  if (pkEnrolled) return byte == ModeAudit || byte == ModeDeployed ? ModeDeployed : ModeUser;
  return byte == ModeAudit || byte == kStoredAuditPkRemoval ? ModeAudit : ModeSetup;
}

SecureBootState* SecureBootStateOf(const ServiceContext* context) {
  return context != nullptr ? context->SecureBoot : nullptr;
}

void InitSecureBootModes(ServiceContext* context) {
  if (context == nullptr || context->Platform == nullptr) return;
  auto* state = static_cast<SecureBootState*>(
      PlatformAllocatePool(context->Platform, sizeof(SecureBootState)));
  if (state == nullptr) return;
  ZeroMem(state, sizeof(*state));
  CopyMem(state->SecureBootSetupCopy, kInitialSecureBootSetup, sizeof(kInitialSecureBootSetup));
  state->MergeBuffer = static_cast<UINT8*>(PlatformAllocatePool(context->Platform, kMergeBufferSize));
  state->DedupArea = static_cast<SignatureDedupArea*>(
      PlatformAllocatePool(context->Platform, sizeof(SignatureDedupArea)));
  context->SecureBoot = state;

  UINT8 value = 0;
  const bool stored = ReadStateByte(context, u"DeploymentModeNv", DeploymentModeNvGuid, &value);
  state->CurrentMode = ModeFromStoredState(IsPkEnrolled(context), stored ? &value : nullptr);
  state->VendorKeysFlag = 1;
  if (ReadStateByte(context, u"VendorKeysNv", VendorKeysNvGuid, &value)) {
    state->VendorKeysFlag = value;
  }
  ReadSecureBootSetup(context);
  BindVerificationService(context, state);
}

// The notification carries no service context, so the active one is used. The protocol is located
// again instead of taking the interface argument, and a failed lookup leaves Verifier as it was.
EFI_STATUS EFIAPI VerificationServiceReady(const EFI_GUID*, VOID*, EFI_HANDLE) {
  ServiceContext* context = ActiveServiceContext();
  SecureBootState* state = SecureBootStateOf(context);
  if (state == nullptr) return EFI_SUCCESS;
  VOID* interface = nullptr;
  if (!EFI_ERROR(LocateSmmProtocol(context->Platform, SignatureVerificationProtocolGuid,
                                   &interface))) {
    state->Verifier = static_cast<SignatureVerificationProtocol*>(interface);
  }
  return EFI_SUCCESS;
}
