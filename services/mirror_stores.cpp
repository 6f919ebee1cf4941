#include "services/mirror_stores.h"

#include "common/memory.h"
#include "platform/smram_ranges.h"
#include "services/set_variable.h"
#include "store/image_changes.h"
#include "store/store_set.h"

namespace {

bool ShapesMatch(const CounterpartMirror& mirror, const StoreSet* set) {
  const VariableStore* main = set->MainStore;
  const VariableStore* volatileStore = set->VolatileStore;
  if (main == nullptr || volatileStore == nullptr) return false;
  return mirror.MainSize == main->Size && mirror.VolatileSize == volatileStore->Size &&
         mirror.MainHeaderSize == main->HeaderSize;
}

// The addresses come from the non-SMM driver: nothing may be written through them that would
// land in SMRAM.
bool OutsideSmram(const ServiceContext* context, const void* base, UINT64 size) {
  if (context->Platform == nullptr) return true;
  return !RangeOverlapsSmram(context->Platform, reinterpret_cast<UINT64>(base), size);
}

bool CopiesOutsideSmram(const ServiceContext* context, const CounterpartMirror& mirror) {
  return OutsideSmram(context, mirror.MainBase, mirror.MainSize) &&
         OutsideSmram(context, mirror.VolatileBase, mirror.VolatileSize);
}

void StopMirror(ServiceContext* context, bool tellCounterpart) {
  if (tellCounterpart) context->Mirror.Control[kMirrorStopByte] = 1;
  context->Flags->MirrorStopped = true;
}

// Brings the copy level with the image: only what changed since the last copy, or the whole
// image when the store cannot say (no change log, a rewrite, the first copy).
void CopyImage(UINT8* control, UINT8 bit, UINT8* destination, const VariableStore* store,
               ImageChangeLog* changes) {
  control[kMirrorCopiedByte] = static_cast<UINT8>(control[kMirrorCopiedByte] | bit);
  if (changes == nullptr || changes->Whole) {
    CopyMem(destination, store->Base, static_cast<UINTN>(store->Size));
  } else {
    for (UINT32 i = 0; i < changes->Count; ++i) {
      const ImageChangeRange& range = changes->Ranges[i];
      CopyMem(destination + range.Start, store->Base + range.Start,
              static_cast<UINTN>(range.End - range.Start));
    }
  }
  ClearImageChanges(changes);
}

}  // namespace

void MirrorStores(ServiceContext* context, UINT32 attributes, UINTN dataSize) {
  if (context == nullptr || context->Flags == nullptr || context->Set == nullptr) return;
  CounterpartMirror& mirror = context->Mirror;
  if (mirror.Control == nullptr || context->Flags->MirrorStopped) return;
  if (!OutsideSmram(context, mirror.Control, 2)) {
    StopMirror(context, false);
    return;
  }
  if (mirror.Control[kMirrorStopByte] != 0) {
    StopMirror(context, false);
    return;
  }
  StoreSet* set = context->Set;
  if (!ShapesMatch(mirror, set) || !CopiesOutsideSmram(context, mirror)) {
    StopMirror(context, true);
    return;
  }
  bool copyMain = true;
  bool copyVolatile = true;
  if (!IsDeleteRequest(attributes, dataSize)) {
    copyMain = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    copyVolatile = !copyMain;
  }
  if (copyMain) {
    CopyImage(mirror.Control, kMirrorCopiedMain, mirror.MainBase, set->MainStore,
              ChangeLogOf(set->Changes, set->MainStore));
  }
  if (copyVolatile) {
    CopyImage(mirror.Control, kMirrorCopiedVolatile, mirror.VolatileBase, set->VolatileStore,
              ChangeLogOf(set->Changes, set->VolatileStore));
  }
}
