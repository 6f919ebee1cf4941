#include "store/store_reclaim.h"

#include "common/endian.h"
#include "common/memory.h"
#include "store/copy_engine.h"
#include "store/image_changes.h"
#include "store/name_index.h"
#include "store/record_format.h"
#include "store/rewrite_timing.h"
#include "store/service_edge.h"
#include "store/store_ops.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace {

constexpr UINT8 kStoredInService = 0xF0;  // state 0x0F

// After records moved: enumeration restarts, defaults stores follow the main store's data and
// the name index is rebuilt from the images as they now are.
void AfterRecordsMoved(StoreSet* set, VariableStore* store) {
  if (set == nullptr) return;
  NoteStoreRewritten(set->Changes, store);
  set->EnumIndex = 0;
  if (store == set->MainStore) CallReopenDefaultsStores(set);
  if (set->Index != nullptr) IndexRebuild(set->Index);
}

// The descriptor follows its image again (after the image was emptied, refilled or re-read).
void RescanStore(VariableStore* store) {
  InitStore(store);
  ScanStoreEnd(store);
}

// Saves store's image into a memory store of the same shape.
[[nodiscard]] EFI_STATUS SaveImage(StoreSet* set, VariableStore* store, VariableStore* saved) {
  EFI_STATUS status = MakeMemoryStore(set, saved, store->Size, store->HeaderSize, store->Flags);
  if (EFI_ERROR(status)) return status;
  CopyMem(saved->Base, store->Base, store->Size);
  RescanStore(saved);
  return EFI_SUCCESS;
}

}  // namespace

void ReportRewriteProgress(const ServiceFlags* flags, const StoreStatusCodes* codes) {
  if (AtRuntime(flags)) return;
  ReportStoreStatus(codes, kStatusCodeProgress, kStatusValueStoreRewrite);
}

bool EnsureVolumeHeader(UINT8* image, UINTN size, bool rebuild) {
  if (VolumeHeaderLength(image, size) != 0 && ReadLe64(image + kFvLengthOffset) == size) {
    return true;
  }
  if (rebuild && size >= kFvHeaderLength + kFfsFileHeaderSize) {
    WriteLe64(image + kFvLengthOffset, size);
    CopyMem(image + kFvSignatureOffset, kFvSignature, sizeof(kFvSignature));
    WriteLe16(image + kFvHeaderLengthOffset, static_cast<UINT16>(kFvHeaderLength));
    WriteLe16(image + kFvExtHeaderOffsetOffset, 0);
    SealVolumeHeader(image);
    image[kFvHeaderLength + kFfsStateOffset] = kStoredInService;
  }
  return false;
}

EFI_STATUS RewriteStore(StoreSet* set, VariableStore* store, VariableStore* copy, StoreOps* ops,
                        const RewriteTiming* timing) {
  if (store == nullptr || copy == nullptr || ops == nullptr) return EFI_UNSUPPORTED;
  UINT64 start = RewriteClockStart(timing);
  EFI_STATUS result = ops->PrepareRewrite(ops, store->Base, store->Size);
  if (EFI_ERROR(result)) {
    // The image is what the flash holds again (or what the erase left); the descriptor follows
    // so that reads before the next re-synchronisation stay inside real records.
    RescanStore(store);
    AfterRecordsMoved(set, store);
    return result;
  }
  InitStore(store);

  result = CopyVariables(set, copy, store, nullptr, nullptr, nullptr);
  EFI_STATUS finished = ops->FinishRewrite(ops, EFI_ERROR(result) ? TRUE : FALSE, store->Base);
  if (!EFI_ERROR(result)) {
    result = finished;
    if (EFI_ERROR(finished)) ops->FinishRewrite(ops, TRUE, store->Base);
  }
  UINT64 elapsed = RewriteClockElapsed(timing, start);
  if (EFI_ERROR(result)) RescanStore(store);
  // Records moved whether or not the rewrite completed (a rolled-back flash rewrite re-reads the
  // old area), so every view of the image is refreshed either way.
  AfterRecordsMoved(set, store);
  ReportRewriteDuration(timing, elapsed, store->Size);
  return result;
}

EFI_STATUS ResyncStore(StoreSet* set, VariableStore* store, const RewriteTiming* timing) {
  if (store == nullptr || store->Ops == nullptr) return EFI_UNSUPPORTED;
  StoreOps* ops = store->Ops;
  EFI_STATUS check = ops->CheckAreaState(ops, store->Base);
  if (check == EFI_SUCCESS) return EFI_SUCCESS;

  VariableStore saved;
  EFI_STATUS status = SaveImage(set, store, &saved);
  if (EFI_ERROR(status)) return status;

  UINT32 headerSize = store->HeaderSize;
  EFI_STATUS opened = ops->OpenAreas(ops, store->Base, store->Size, FALSE, &headerSize);
  if (EFI_ERROR(opened)) {
    // Whatever the failed opening left in the image, the descriptor must describe it.
    RescanStore(store);
    AfterRecordsMoved(set, store);
    ScratchRelease(&set->Scratch, saved.Base);
    return opened;
  }
  store->HeaderSize = headerSize;
  RescanStore(store);

  // A newly installed area keeps its own variables; of the old image only what must survive an
  // update comes along. Otherwise the old image's variables that the flash lacks are written back.
  bool takenOver = check == EFI_MEDIA_CHANGED && opened != EFI_WARN_WRITE_FAILURE;
  KeepFilterListContext preserve = {PreserveFilters, set};
  if (takenOver) {
    status = CopyVariables(set, &saved, store, AnyKeepFilter, &preserve, PreserveHooks);
  } else {
    status = CopyVariables(set, &saved, store, nullptr, nullptr, nullptr);
  }
  if (EFI_ERROR(status)) status = RewriteStore(set, store, &saved, ops, timing);
  ScratchRelease(&set->Scratch, saved.Base);
  if (EFI_ERROR(status)) return status;

  AfterRecordsMoved(set, store);
  return takenOver ? EFI_WARN_STALE_DATA : EFI_WARN_WRITE_FAILURE;
}
