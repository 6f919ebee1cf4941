// The store update protocol: merging the preserved variables into a new NVRAM image, and moving
// the main store to new flash areas.
#include "store/update_protocol.h"

#include "common/endian.h"
#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "platform/smm_memory.h"
#include "store/bring_up.h"
#include "store/copy_engine.h"
#include "store/name_index.h"
#include "store/record_format.h"
#include "store/service_edge.h"
#include "store/store_reclaim.h"

namespace {

constexpr UINTN kFfsNameOffset = 0;
constexpr UINT32 kFfsSizeMask = 0xFFFFFF;

void RescanStore(VariableStore* store) {
  InitStore(store);
  ScanStoreEnd(store);
}

// After the main store's image changed wholesale: enumeration restarts, the defaults stores
// follow its data and the name index is rebuilt.
void AfterMainStoreChanged(StoreSet* set) {
  NoteStoreRewritten(set->Changes, set->MainStore);
  set->EnumIndex = 0;
  CallReopenDefaultsStores(set);
  if (set->Index != nullptr) IndexRebuild(set->Index);
}

EFI_STATUS CopyPreserved(StoreSet* set, VariableStore* source, VariableStore* target) {
  KeepFilterListContext preserve = {PreserveFilters, set};
  return CopyVariables(set, source, target, AnyKeepFilter, &preserve, PreserveHooks);
}

// --- SwitchAreas ------------------------------------------------------------------------------

// [area, area + size) lies inside [base, base + length) and does not wrap.
bool InsideRange(const NvramRange& range, UINT64 area, UINT64 size) {
  UINT64 end = 0;
  UINT64 rangeEnd = 0;
  if (AddOverflows(area, size, &end) || AddOverflows(range.BaseAddress, range.Length, &rangeEnd)) {
    return false;
  }
  return area >= range.BaseAddress && end <= rangeEnd;
}

bool AreasInsideNvramRange(const NvramRange& range, UINT64 primary, UINT64 spare, UINT64 size) {
  if (range.BaseAddress == 0 || range.Length == 0) return false;
  return InsideRange(range, primary, size) && InsideRange(range, spare, size);
}

// The image and scratch a switch to areas of size bytes needs. *newImage is the larger image,
// or null when the current one is large enough.
EFI_STATUS MakeRoomForAreas(StoreState* state, UINTN size, UINT8** newImage) {
  *newImage = nullptr;
  VariableStore* main = state->Set.MainStore;
  if (size > main->Size) {
    *newImage = static_cast<UINT8*>(PlatformAllocatePages(state->Platform, size));
    if (*newImage == nullptr) return EFI_UNSUPPORTED;
  }
  ScratchBuffer* scratch = &state->Set.Scratch;
  if (ScratchSlotSize(scratch) >= size) return EFI_SUCCESS;

  // Three slots of the new size, each starting 8-aligned.
  UINT64 unit = (static_cast<UINT64>(size) + 7) & ~static_cast<UINT64>(7);
  UINT64 total = unit * kScratchSlots;
  const UINT32 oldTotal = scratch->TotalSize;
  // Giving back pages this driver allocated cannot fail in a way it could act on.
  (void)PlatformFreePages(state->Platform, scratch->Base, oldTotal);
  UINT8* base = total <= 0xFFFFFFFFull
                    ? static_cast<UINT8*>(PlatformAllocatePages(state->Platform, total))
                    : nullptr;
  if (base != nullptr) {
    ScratchInit(scratch, base, static_cast<UINT32>(total));
    return EFI_SUCCESS;
  }
  if (*newImage != nullptr) (void)PlatformFreePages(state->Platform, *newImage, size);
  *newImage = nullptr;
  // The pages just given back are normally there again; if not, the store runs without scratch
  // (every operation that needs it answers EFI_OUT_OF_RESOURCES) rather than with a stale one.
  base = static_cast<UINT8*>(PlatformAllocatePages(state->Platform, oldTotal));
  ScratchInit(scratch, base, base != nullptr ? oldTotal : 0);
  return EFI_UNSUPPORTED;
}

bool IsErased(const UINT8* bytes, UINTN size) {
  UINT8 all = 0xFF;
  for (UINTN i = 0; i < size; ++i) all &= bytes[i];
  return all == 0xFF;
}

// The primary holds one NVRAM volume of exactly size bytes: a volume header whose FvLength is
// size, then the RAW record file spanning the rest.
bool HoldsNvramVolume(const UINT8* area, UINTN size) {
  UINTN headerLength = VolumeHeaderLength(area, size);
  if (headerLength == 0 || ReadLe64(area + kFvLengthOffset) != size) return false;
  const UINT8* file = area + headerLength;
  UINT32 fileSize = (ReadLe32(file + kFfsSizeOffset)) & kFfsSizeMask;
  return GuidEquals(file + kFfsNameOffset, &NvarStoreFileGuid) &&
         file[kFfsTypeOffset] == EFI_FV_FILETYPE_RAW && fileSize == size - headerLength;
}

EFI_STATUS VerifyNewAreas(StoreState* state, UINT64 primary, UINT64 spare, UINTN size) {
  UINT8* slot = ScratchAcquire(&state->Set.Scratch, size);
  if (slot == nullptr) return EFI_SECURITY_VIOLATION;
  FlashFunctions* flash = state->Flash.FlashFunctions;
  bool ok = !EFI_ERROR(flash->FlashRead(spare, size, slot)) && IsErased(slot, size) &&
            !EFI_ERROR(flash->FlashRead(primary, size, slot)) && HoldsNvramVolume(slot, size);
  ScratchRelease(&state->Set.Scratch, slot);
  return ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// Where the flash store was before a switch, to go back to when the switch fails.
struct AreaPosition {
  UINT64 Primary;
  UINT64 Spare;
  UINT64 AreaSize;
  UINT64 Size;
  UINT32 HeaderSize;
};

void PointFlashStoreAt(FlashStore* flash, UINT64 primary, UINT64 spare, const UINT8* image,
                       UINT64 areaSize) {
  flash->PrimaryArea = primary;
  flash->SpareArea = spare;
  flash->AreaSize = areaSize;
  flash->SwitchPending = false;
  flash->Delta = primary - reinterpret_cast<UINT64>(image);
}

// Opens areas into the main store's image as they are: no take-over of a fresh area, no format.
EFI_STATUS ReadAreasIntoMainStore(StoreState* state, UINTN size) {
  VariableStore* main = state->Set.MainStore;
  main->Size = size;
  UINT32 headerSize = main->HeaderSize;
  EFI_STATUS status =
      state->Flash.Ops.OpenAreas(&state->Flash.Ops, main->Base, size, TRUE, &headerSize);
  if (!EFI_ERROR(status)) main->HeaderSize = headerSize;
  RescanStore(main);
  return status;
}

// The switch failed: the store goes back to the areas it had, which the switch never writes, and
// reads its image from them again, so that no later write lands in an area the image does not
// describe.
void ReturnToOldAreas(StoreState* state, const AreaPosition& old) {
  VariableStore* main = state->Set.MainStore;
  PointFlashStoreAt(&state->Flash, old.Primary, old.Spare, main->Base, old.AreaSize);
  main->HeaderSize = old.HeaderSize;
  (void)ReadAreasIntoMainStore(state, old.Size);
}

// The preserved variables of the saved store join the new volume in the main store's memory
// image only; the flash is not written.
EFI_STATUS MergePreservedInMemory(StoreState* state, VariableStore* saved) {
  VariableStore* main = state->Set.MainStore;
  VariableStore image = *main;
  image.Ops = &state->MemoryOps.Ops;
  RescanStore(&image);
  return CopyPreserved(&state->Set, saved, &image);
}

// The merged image goes to flash through the two-area rewrite into the new spare, which is taken
// into service only once it holds every variable. A power cut before that leaves no new area in
// service and the old areas untouched. (Carrying the variables over into the new primary after
// taking it into service would leave, after a cut, a store in service that lacks some of the
// variables an update must keep.)
EFI_STATUS WriteMergedImage(StoreState* state) {
  VariableStore* main = state->Set.MainStore;
  VariableStore merged;
  EFI_STATUS status = MakeMemoryStore(&state->Set, &merged, main->Size, main->HeaderSize,
                                      main->Flags);
  if (EFI_ERROR(status)) return status;
  CopyMem(merged.Base, main->Base, main->Size);
  RescanStore(&merged);
  status = RewriteStore(&state->Set, main, &merged, main->Ops, &state->Timing);
  ScratchRelease(&state->Set.Scratch, merged.Base);
  return status;
}

EFI_STATUS OpenNewAreas(StoreState* state, UINT64 primary, UINT64 spare, UINTN size,
                        UINT8* newImage) {
  VariableStore* main = state->Set.MainStore;
  const AreaPosition old = {state->Flash.PrimaryArea, state->Flash.SpareArea,
                            state->Flash.AreaSize, main->Size, main->HeaderSize};
  UINT8* oldImage = main->Base;
  VariableStore saved;
  EFI_STATUS status = MakeMemoryStore(&state->Set, &saved, main->Size, main->HeaderSize,
                                      main->Flags);
  if (EFI_ERROR(status)) {
    if (newImage != nullptr) (void)PlatformFreePages(state->Platform, newImage, size);
    return status;
  }
  CopyMem(saved.Base, main->Base, main->Size);
  RescanStore(&saved);

  PointFlashStoreAt(&state->Flash, primary, spare, main->Base, state->Flash.AreaSize);
  if (newImage != nullptr) {
    (void)PlatformFreePages(state->Platform, oldImage, old.Size);
    main->Base = newImage;
  }
  status = ReadAreasIntoMainStore(state, size);
  if (!EFI_ERROR(status)) status = MergePreservedInMemory(state, &saved);
  ScratchRelease(&state->Set.Scratch, saved.Base);
  if (!EFI_ERROR(status)) status = WriteMergedImage(state);
  if (EFI_ERROR(status)) ReturnToOldAreas(state, old);
  AfterMainStoreChanged(&state->Set);
  return status;
}

}  // namespace

EFI_STATUS MergeImage(StoreState* state, VOID* image, UINTN size, UINTN commit) {
  if (image == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  if (state == nullptr || state->Set.MainStore == nullptr) return EFI_NOT_READY;
  VariableStore* main = state->Set.MainStore;
  const bool committing = (commit & 0xFF) != 0;
  if (committing && size != main->Size) return EFI_BAD_BUFFER_SIZE;
  auto* bytes = static_cast<UINT8*>(image);
  UINTN headerLength = VolumeHeaderLength(bytes, size);
  if (headerLength == 0 || ReadLe64(bytes + kFvLengthOffset) != size) return EFI_VOLUME_CORRUPTED;

  VariableStore merged;
  ZeroMem(&merged, sizeof(merged));
  merged.Base = bytes;
  merged.Size = size;
  merged.HeaderSize = static_cast<UINT32>(headerLength + kFfsFileHeaderSize);
  merged.Ops = &state->MemoryOps.Ops;
  merged.Flags = main->Flags;
  RescanStore(&merged);

  EFI_STATUS status = CopyPreserved(&state->Set, main, &merged);
  if (EFI_ERROR(status) || !committing) return status;
  if (main->Ops == nullptr) return EFI_UNSUPPORTED;
  return RewriteStore(&state->Set, main, &merged, main->Ops, &state->Timing);
}

EFI_STATUS SwitchAreas(StoreState* state, EFI_PHYSICAL_ADDRESS primary,
                       EFI_PHYSICAL_ADDRESS spare, UINTN size) {
  if (state == nullptr || state->Set.MainStore == nullptr || !state->HasFlash ||
      state->Set.MainStore->Ops != &state->Flash.Ops) {
    return EFI_UNSUPPORTED;
  }
  if (size == 0) return EFI_INVALID_PARAMETER;
  // The caller names flash addresses: nothing outside the NVRAM region is ever read or written.
  if (!AreasInsideNvramRange(state->Range, primary, spare, size)) return EFI_SECURITY_VIOLATION;

  UINT8* newImage = nullptr;
  EFI_STATUS status = MakeRoomForAreas(state, size, &newImage);
  if (EFI_ERROR(status)) return status;
  status = VerifyNewAreas(state, primary, spare, size);
  if (EFI_ERROR(status)) {
    if (newImage != nullptr) (void)PlatformFreePages(state->Platform, newImage, size);
    return status;
  }
  return OpenNewAreas(state, primary, spare, size, newImage);
}
