// Image entry of sigverify_smm: takes over the platform key, creates the work pool and installs
// SignatureVerificationProtocol in the SMM protocol database.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/platform_context.h"
#include "platform/uefi_tables.h"
#include "sigverify/service_state.h"

[[nodiscard]] EFI_STATUS EFIAPI SigverifyEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE* SystemTable);

// The start-up after the platform services were found: state record, pool, platform key,
// installation. *state receives the record (also on a failed installation). Used by the entry and
// by tests that bring their own platform.
[[nodiscard]] EFI_STATUS StartSigverify(PlatformContext* platform, SigverifyState** state);

// Copies the platform key named by the first platform-key HOB of `hobList` into `key`, its bytes
// into a pool block from `platform`:
//   EFI_SUCCESS           the key is held in SMRAM; or there is no HOB (or no key bytes) and
//                         `key` is empty but for what the HOB names
//   EFI_OUT_OF_RESOURCES  no pool block for the copy: `key` is empty and nothing outside SMRAM
//                         is kept
[[nodiscard]] EFI_STATUS TakeOverPlatformKey(const PlatformContext* platform, const VOID* hobList,
                                             CryptoBlob* key);
