// Start-up of sigverify_smm. Nothing is ever released after a successful start: the driver lives
// until the machine resets.
#include "sigverify/driver_entry.h"

#include "common/guids.h"
#include "common/memory.h"
#include "platform/hob_walk.h"
#include "platform/smm_memory.h"
#include "platform/smm_protocols.h"
#include "sigverify/work_pool.h"

namespace {

VOID* AllocatePoolBlock(VOID* context, UINTN size) {
  return PlatformAllocatePool(static_cast<const PlatformContext*>(context), size);
}

}  // namespace

EFI_STATUS TakeOverPlatformKey(const PlatformContext* platform, const VOID* hobList,
                               CryptoBlob* key) {
  ZeroMem(key, sizeof(*key));
  if (hobList == nullptr) return EFI_SUCCESS;
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(hobList, PlatformKeyGuid);
  if (hob == nullptr || GuidHobDataSize(hob) < sizeof(PlatformKeyHobData)) return EFI_SUCCESS;
  PlatformKeyHobData data;
  CopyMem(&data, GuidHobData(hob), sizeof(data));
  key->AlgorithmGuid = data.KeyType;
  key->BlobSize = data.KeySize;
  const UINT8* source = reinterpret_cast<const UINT8*>(static_cast<UINTN>(data.KeyAddress));
  if (source == nullptr || data.KeySize == 0) return EFI_SUCCESS;
  // The key is used only from SMRAM, so that later changes outside it cannot reach the service;
  // without room for the copy the key is not used at all.
  UINT8* copy = static_cast<UINT8*>(PlatformAllocatePool(platform, data.KeySize));
  if (copy == nullptr) {
    ZeroMem(key, sizeof(*key));
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(copy, source, data.KeySize);
  key->Blob = copy;
  return EFI_SUCCESS;
}

EFI_STATUS StartSigverify(PlatformContext* platform, SigverifyState** state) {
  *state = nullptr;
  auto* s = static_cast<SigverifyState*>(PlatformAllocatePool(platform, sizeof(SigverifyState)));
  if (s == nullptr) return EFI_OUT_OF_RESOURCES;
  InitSigverifyState(s);
  s->SmramMap = platform->SmramRanges;
  s->SmramRangeCount = platform->SmramRangeCount;
  s->Sha = DetectShaEngine();
  // Without its pool the service still installs; every call that needs memory then fails.
  s->Pool = PoolCreateInSmram(platform);
  s->AllocateCallerBuffer = AllocatePoolBlock;
  s->AllocatorContext = platform;
  // A key that cannot be held in SMRAM is withheld: the service still installs and refuses every
  // request for it.
  s->PlatformKeyWithheld =
      EFI_ERROR(TakeOverPlatformKey(platform, platform->HobList, &s->PlatformKey));
  *state = s;
  EFI_STATUS status = InstallSmmProtocol(platform, SignatureVerificationProtocolGuid, &s->Protocol);
  if (EFI_ERROR(status)) {
    // The installation's failure is the answer; a block the pool does not take back stays
    // allocated.
    (void)PlatformFreePool(platform, platform->SmramRanges);
    platform->SmramRanges = nullptr;
    platform->SmramRangeCount = 0;
    s->SmramMap = nullptr;
    s->SmramRangeCount = 0;
  }
  return status;
}

EFI_STATUS EFIAPI SigverifyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  PlatformContext* platform = nullptr;
  EFI_STATUS status = PlatformStart(ImageHandle, SystemTable, &platform);
  if (EFI_ERROR(status)) return status;
  // Loaded outside SMM there is nothing to serve: the protocol lives only in SMRAM.
  if (!platform->InSmm) return EFI_UNSUPPORTED;
  SigverifyState* state = nullptr;
  return StartSigverify(platform, &state);
}
