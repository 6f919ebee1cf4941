// The secure boot state of the variable driver: the platform mode and its persistent copy, the
// vendor-keys flag, the override request read from SecureBootSetup, and the binding of the
// signature verification service. One record, allocated from SMRAM pool at start-up and reached
// through the service context.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "auth/signature_lists.h"
#include "services/service_context.h"
#include "sigverify/protocol.h"

enum SecureBootMode : UINT32 {
  ModeUser = 0,      // PK enrolled, signatures enforced
  ModeSetup = 1,     // no PK
  ModeAudit = 2,     // no PK, audit mode
  ModeDeployed = 3,  // PK enrolled, deployed
};
constexpr UINT32 kSecureBootModeCount = 4;

// The DeploymentModeNv byte stored while the driver removes PK on the way from User to Audit: it
// reads as User while PK is still there and as Audit once PK is gone, so a power cut anywhere in
// that transition leaves the old mode or the new one.
constexpr UINT8 kStoredAuditPkRemoval = 0x80 | ModeAudit;

// The mode the stored state gives at start-up, from PK's presence and the DeploymentModeNv byte
// (null: never stored). PK decides between the modes with a key (User, Deployed) and those without
// (Setup, Audit); the byte only picks within the pair: Deployed for a stored Audit or Deployed (a
// cut after PK was enrolled in Audit reads as Deployed), Audit for a stored Audit or the removal
// marker. Every transition writes PK and the byte in an order whose every intermediate reads as
// the mode before or the mode after.
UINT32 ModeFromStoredState(bool pkEnrolled, const UINT8* stored);

// One row of ModeVariableTable, indexed by SecureBootMode.
struct ModeVariableRow {
  UINT8 AuditMode;
  UINT8 AuditModeReadOnly;
  UINT8 DeployedMode;
  UINT8 DeployedModeReadOnly;
  UINT8 SetupMode;
  UINT8 SecureBoot;
};
static_assert(sizeof(ModeVariableRow) == 6);
extern const ModeVariableRow ModeVariableTable[kSecureBootModeCount];

constexpr UINTN kSecureBootSetupSize = 7;
constexpr UINTN kVariableDigestSize = 32;
// The largest value SetVariable takes; the APPEND merge works on a copy of at most this much.
constexpr UINTN kMergeBufferSize = 0x10000;

struct SecureBootState {
  UINT32 CurrentMode;  // a SecureBootMode, or whatever byte DeploymentModeNv held
  UINT8 VendorKeysFlag;
  UINT8 SecureBootSetupCopy[kSecureBootSetupSize];
  bool PkRemovalInProgress;
  SignatureVerificationProtocol* Verifier;  // null until the service is located
  VOID* VerifierRegistration;
  // Receives the digest of the signed material, or the signer's key hash of a private variable.
  UINT8 VariableDigestBuffer[kVariableDigestSize];
  // The payload of an APPEND write while its known signatures are taken out: the caller's
  // buffer is never changed. Null when the pool had no room (such appends are then refused).
  UINT8* MergeBuffer;
  // The working memory that takes the known signatures out in one pass; null: the merge compares
  // every stored entry with every new one (same result, slower for large databases).
  SignatureDedupArea* DedupArea;
};
static_assert(kMergeBufferSize <= kDedupLargestNewValue);

// The record behind a service context, or null before InitSecureBootModes made one.
SecureBootState* SecureBootStateOf(const ServiceContext* context);

// Start-up: the persistent mode and vendor-keys state, the override request and the binding of
// SignatureVerificationProtocol (now, or through a notification when its driver loads later).
// Runs once after the stores are up. Without room for the state record every authenticated write
// stays refused; a missing verification service is no error either.
void InitSecureBootModes(ServiceContext* context);

// SMM protocol notification for SignatureVerificationProtocolGuid.
EFI_STATUS EFIAPI VerificationServiceReady(const EFI_GUID* protocol, VOID* interface,
                                           EFI_HANDLE handle);
