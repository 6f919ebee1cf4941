// When unsigned key updates are allowed: the platform authorization query, the override request
// in SecureBootSetup, and the driver's own removal of PK.
#include "auth/key_variables.h"
#include "auth/secure_boot_modes.h"
#include "common/guids.h"
#include "common/memory.h"
#include "platform/outside_protocols.h"
#include "platform/smm_protocols.h"
#include "store/record_writer.h"
#include "store/service_edge.h"

namespace {

// Index into SecureBootSetupCopy. Only the value 1 there counts as a request; any other value is
// treated as no request.
constexpr UINTN kOverrideRequestByte = 1;

// A null context yields false here, the same answer as "not at runtime", so callers must rule out
// null by their own test.
bool AtRuntimeNow(const ServiceContext* context) {
  return context != nullptr && AtRuntime(context->Flags);
}

// A non-null Smst selects the SMM protocol database and its GUID; otherwise the boot services
// database is searched with the DXE GUID. A missing platform and a failed lookup both come back as
// null, so the caller has one case to handle.
PlatformAuthorizationProtocol* LocateAuthorization(const ServiceContext* context) {
  VOID* interface = nullptr;
  const PlatformContext* platform = context->Platform;
  if (platform == nullptr) return nullptr;
  EFI_STATUS status = platform->Smst != nullptr
                          ? LocateSmmProtocol(platform, PlatformAuthorizationProtocolGuid,
                                              &interface)
                          : LocateBootProtocol(platform, PlatformAuthorizationDxeProtocolGuid,
                                               &interface);
  return EFI_ERROR(status) ? nullptr : static_cast<PlatformAuthorizationProtocol*>(interface);
}

}  // namespace

// The first check that passes ends the loop, so later entries may not run. The loop has no count
// and stops only at the null entry.
bool AnyPlatformAuthorization(ServiceContext* context) {
  for (const PlatformAuthorizationCheckFunction* check = PlatformAuthorizationChecks;
       *check != nullptr; ++check) {
    if ((*check)(context)) return true;
  }
  return false;
}

// New checks go before the nullptr, which must stay last because AnyPlatformAuthorization walks
// until it meets it.
const PlatformAuthorizationCheckFunction PlatformAuthorizationChecks[] = {
    PlatformAuthorizationCheck, nullptr};

bool PlatformAuthorizationCheck(ServiceContext* context) {
  if (context == nullptr || AtRuntimeNow(context)) return false;
  PlatformAuthorizationProtocol* authorization = LocateAuthorization(context);
  if (authorization == nullptr || authorization->Query == nullptr) return false;
  EFI_GUID query = PlatformAuthorizationQueryGuid;
  UINT64 request = kPlatformAuthorizationRequest;
  UINT64 answer = 0;
  EFI_STATUS status =
      authorization->Query(authorization, kPlatformAuthorizationCommand, &query, &request, &answer);
  // Both conditions are needed: a warning status is not EFI_SUCCESS and so counts as a refusal,
  // and a successful call with any other answer does too.
  return status == EFI_SUCCESS && answer == kPlatformAuthorizationGranted;
}

// Runs at start-up and again before each override decision, so a changed SecureBootSetup takes
// effect at the next decision without a restart.
void ReadSecureBootSetup(ServiceContext* context) {
  SecureBootState* state = SecureBootStateOf(context);
  if (state == nullptr || AtRuntimeNow(context)) return;
  const UINT8* value = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(LookupVariableInPlace(context, u"SecureBootSetup", &SecureBootSetupGuid, nullptr,
                                      &value, &size))) {
    return;  // a missing variable leaves the copy as it is
  }
  // Only a value of exactly 7 bytes replaces the copy as a whole.
  if (size == kSecureBootSetupSize) {
    CopyMem(state->SecureBootSetupCopy, value, kSecureBootSetupSize);
    return;
  }
  // A value of another size is not one this driver can read the request from: no override.
  state->SecureBootSetupCopy[kOverrideRequestByte] = 0;
}

// There are two independent ways to true: a request confirmed by a platform check, or the removal
// of PK under way. The request alone is never enough, and at runtime neither way is open.
bool SecureBootOverrideActive(ServiceContext* context) {
  SecureBootState* state = SecureBootStateOf(context);
  if (state == nullptr || AtRuntimeNow(context)) return false;
  ReadSecureBootSetup(context);
  // The platform is asked only when the override is requested.
  if (state->SecureBootSetupCopy[kOverrideRequestByte] == 1 &&
      AnyPlatformAuthorization(context)) {
    return true;
  }
  // Both parts must hold: PkRemovalInProgress has no effect here outside Audit, and Audit alone
  // does not allow unsigned updates.
  return state->CurrentMode == ModeAudit && state->PkRemovalInProgress;
}

bool IsPkEnrolled(ServiceContext* context) {
  UINT32 attributes = 0;
  const UINT8* value = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(LookupVariableInPlace(context, u"PK", &EFI_GLOBAL_VARIABLE, &attributes, &value,
                                      &size))) {
    return false;
  }
  // One matching attribute bit is enough. A PK stored without any of them counts as not enrolled,
  // the same as a missing one.
  return (attributes & kAuthWriteAttributes) != 0;
}
