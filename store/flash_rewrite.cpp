// The two rewrite slots of the flash store: emptying the store into an erased area with a valid
// header, and the State byte switch that puts the refilled area into service.
#include "common/endian.h"
#include "common/memory.h"
#include "store/flash_store.h"
#include "store/flash_store_internal.h"
#include "store/image_changes.h"
#include "store/record_format.h"
#include "store/store_reclaim.h"

namespace {

// State bytes as stored (the complement of the state).
constexpr UINT8 kStoredFilling = 0xFC;          // state 0x03: header valid, records being copied
constexpr UINT8 kStoredInService = 0xF0;        // state 0x0F
constexpr UINT8 kSupersedeClears = 0x1C;        // 0xFC -> 0xE0, state 0x1F
constexpr UINT8 kDeletedBit = 0x10;             // as stored: cleared, the area is superseded
constexpr UINT8 kInServiceClears = 0x0C;        // 0xFC -> 0xF0, state 0x0F

FlashStore* Self(StoreOps* ops) { return reinterpret_cast<FlashStore*>(ops); }

// Back to the area that was in service before the rewrite began, with the image re-read from it:
// readers must never see the half-filled area once the rewrite has given up.
void ReturnToOldArea(FlashStore* store, UINT8* image, UINTN size) {
  FlashSwapAreas(store, image);
  store->SwitchPending = false;
  FlashReadInto(store, store->PrimaryArea, size, image);
}

// A failure after the areas were swapped returns to the old area; before, the image re-reads what
// the flash now holds over the range concerned.
[[nodiscard]] EFI_STATUS FailPrepare(FlashStore* store, UINT8* image, UINTN size,
                                     UINTN rereadLength) {
  if (store->SwitchPending) {
    ReturnToOldArea(store, image, size);
  } else if (rereadLength != 0) {
    FlashReadInto(store, store->PrimaryArea, rereadLength, image);
  }
  return EFI_DEVICE_ERROR;
}

// Erases the whole area at the flash address and programs the first headerSize bytes of the image
// there. On failure the image is re-read over what was touched.
[[nodiscard]] EFI_STATUS EraseAndWriteHeader(FlashStore* store, UINT64 area, UINT8* image,
                                             UINTN size, UINTN headerSize) {
  if (!FlashEnableWritesReported(store)) return FailPrepare(store, image, size, 0);
  if (!EraseKeepingBlocks(store, area, size)) {
    FlashDisableWrites(store);
    return FailPrepare(store, image, size, size);
  }
  bool programmed = FlashProgramReported(store, area, headerSize, image);
  FlashDisableWrites(store);
  if (!programmed) return FailPrepare(store, image, size, headerSize);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI FlashPrepareRewrite(StoreOps* ops, UINT8* image, UINTN size) {
  FlashStore* store = Self(ops);
  NoteImageRewritten(store->Changes, image);
  ReportRewriteProgress(store->Flags, store->StatusCodes);
  // No usable area means a format: whatever records the area in service holds were never
  // complete and must not become readable once it is marked superseded.
  bool formatting = !IsUsableAreaState(AreaState(image, size));
  bool headerKept = EnsureVolumeHeader(image, size, true);
  UINTN headerLength = VolumeHeaderLength(image, size);
  if (headerLength == 0) return EFI_UNSUPPORTED;
  UINTN headerSize = headerLength + kFfsFileHeaderSize;
  store->AreaSize = size;
  store->SwitchPending = false;

  if (store->SpareArea != 0) {
    if (!headerKept || formatting) {
      // The area in service is emptied under a valid header, so that it can be marked
      // superseded and then holds nothing but an empty store.
      image[headerLength + kFfsStateOffset] = kStoredInService;
      EFI_STATUS status = EraseAndWriteHeader(store, store->PrimaryArea, image, size, headerSize);
      if (EFI_ERROR(status)) return status;
    }
    FlashSwapAreas(store, image);
    store->SwitchPending = true;
    headerLength = VolumeHeaderLength(image, size);
    if (headerLength == 0) return FailPrepare(store, image, size, 0);
    headerSize = headerLength + kFfsFileHeaderSize;
    image[headerLength + kFfsStateOffset] = kStoredFilling;
  } else if (formatting) {
    // Refilled in place, the single area must open again afterwards: a header left unusable
    // would have every later check format the store anew.
    image[headerLength + kFfsStateOffset] = kStoredInService;
  }

  EFI_STATUS status = EraseAndWriteHeader(store, store->PrimaryArea, image, size, headerSize);
  if (EFI_ERROR(status)) return status;
  SetMem(image + headerSize, size - headerSize, 0xFF);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashFinishRewrite(StoreOps* ops, BOOLEAN failed, UINT8* image) {
  FlashStore* store = Self(ops);
  NoteImageRewritten(store->Changes, image);
  if (store->SpareArea == 0) return EFI_SUCCESS;
  if (failed) {
    if (store->SwitchPending) ReturnToOldArea(store, image, store->AreaSize);
    return EFI_SUCCESS;
  }

  UINTN headerLength = VolumeHeaderLength(image, store->AreaSize);
  if (headerLength == 0) return EFI_DEVICE_ERROR;
  UINT8* state = image + headerLength + kFfsStateOffset;

  // First the old area gives way (superseded, still usable while the new one is not). Its
  // deleted bit is cleared on its own before the rest of the superseded state: from "data valid"
  // (0xF8) the whole change clears two bits, and a cut that cleared only the other one would
  // leave the old area reading "in service" (0xF0).
  const UINT64 oldState = store->SpareArea + headerLength + kFfsStateOffset;
  UINT8 current = 0;
  if (!FlashReadInto(store, oldState, 1, &current)) return EFI_DEVICE_ERROR;
  const UINT8 superseded = static_cast<UINT8>(current & ~kDeletedBit);
  const UINT8 oldArea = static_cast<UINT8>(superseded & (*state & ~kSupersedeClears));
  if (!FlashEnableWritesReported(store)) return EFI_DEVICE_ERROR;
  bool ok = FlashProgramReported(store, oldState, 1, &superseded);
  if (ok && oldArea != superseded) ok = FlashProgramReported(store, oldState, 1, &oldArea);
  FlashDisableWrites(store);
  if (!ok) return EFI_DEVICE_ERROR;

  // ...then the new area goes into service, image and flash together.
  UINT8 newArea = static_cast<UINT8>(*state & ~kInServiceClears);
  if (!FlashBeginAccess(ops, state, 1)) return EFI_DEVICE_ERROR;
  bool programmed = FlashProgramRange(ops, state, 1, &newArea);
  FlashEndAccess(ops, state, 1);
  if (!programmed) return EFI_DEVICE_ERROR;
  store->SwitchPending = false;
  return EFI_SUCCESS;
}
