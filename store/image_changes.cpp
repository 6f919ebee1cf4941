#include "store/image_changes.h"

#include "common/memory.h"
#include "store/variable_store.h"

namespace {

bool Holds(const VariableStore* store, const UINT8* address) {
  return store != nullptr && store->Base != nullptr && address >= store->Base &&
         address < store->Base + store->Size;
}

UINT64 Min(UINT64 a, UINT64 b) { return a < b ? a : b; }
UINT64 Max(UINT64 a, UINT64 b) { return a > b ? a : b; }

bool Near(const ImageChangeRange& r, UINT64 start, UINT64 end) {
  return start <= r.End + kImageChangeJoinGap && r.Start <= end + kImageChangeJoinGap;
}

// Joins [start, end) into the log; ranges it touches (or nearly) become one.
void AddRange(ImageChangeLog* log, UINT64 start, UINT64 end) {
  if (log->Whole) return;
  UINT32 kept = 0;
  for (UINT32 i = 0; i < log->Count; ++i) {
    ImageChangeRange r = log->Ranges[i];
    if (Near(r, start, end)) {
      start = Min(start, r.Start);
      end = Max(end, r.End);
    } else {
      log->Ranges[kept++] = r;
    }
  }
  log->Count = kept;
  if (log->Count == kImageChangeRanges) {
    log->Whole = true;
    return;
  }
  log->Ranges[log->Count++] = {start, end};
}

void NoteIn(const VariableStore* store, ImageChangeLog* log, const UINT8* address, UINTN length) {
  if (store == nullptr || store->Base == nullptr || length == 0) return;
  const UINT8* base = store->Base;
  const UINT8* limit = base + store->Size;
  const UINT8* end = address + length;
  if (end <= base || address >= limit) return;
  UINT64 start = address > base ? static_cast<UINT64>(address - base) : 0;
  UINT64 stop = end < limit ? static_cast<UINT64>(end - base) : store->Size;
  AddRange(log, start, stop);
}

}  // namespace

void TrackStoreImages(StoreChanges* changes, const VariableStore* main,
                      const VariableStore* volatileStore) {
  if (changes == nullptr) return;
  ZeroMem(changes, sizeof(*changes));
  changes->Main = main;
  changes->Volatile = volatileStore;
  changes->MainLog.Whole = true;
  changes->VolatileLog.Whole = true;
}

void NoteImageChange(StoreChanges* changes, const UINT8* address, UINTN length) {
  if (changes == nullptr || address == nullptr) return;
  NoteIn(changes->Main, &changes->MainLog, address, length);
  NoteIn(changes->Volatile, &changes->VolatileLog, address, length);
}

void NoteImageRewritten(StoreChanges* changes, const UINT8* base) {
  if (changes == nullptr || base == nullptr) return;
  if (Holds(changes->Main, base)) changes->MainLog.Whole = true;
  if (Holds(changes->Volatile, base)) changes->VolatileLog.Whole = true;
}

void NoteStoreRewritten(StoreChanges* changes, const VariableStore* store) {
  ImageChangeLog* log = ChangeLogOf(changes, store);
  if (log != nullptr) log->Whole = true;
}

ImageChangeLog* ChangeLogOf(StoreChanges* changes, const VariableStore* store) {
  if (changes == nullptr || store == nullptr) return nullptr;
  if (store == changes->Main) return &changes->MainLog;
  if (store == changes->Volatile) return &changes->VolatileLog;
  return nullptr;
}

void ClearImageChanges(ImageChangeLog* log) {
  if (log == nullptr) return;
  log->Whole = false;
  log->Count = 0;
}
