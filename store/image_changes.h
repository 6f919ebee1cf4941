// What changed in the main and volatile store images since the non-SMM driver's copies were last
// refreshed, so that the mirror copies only that: the ranges the store operations programmed or
// erased, or the whole image after anything that moved records (rewrite, re-synchronisation,
// update) and before the first copy.
#pragma once

#include "common/efi_types.h"

struct VariableStore;

// Ranges kept per image before it counts as changed whole; a write touches at most four (its
// record, a GUID slot, the link of the chain end, a deleted header's flags).
constexpr UINTN kImageChangeRanges = 16;
// Ranges closer than this are kept as one: copying a few unchanged bytes costs less than a range.
constexpr UINT64 kImageChangeJoinGap = 64;

struct ImageChangeRange {
  UINT64 Start;  // offsets in the image
  UINT64 End;
};

struct ImageChangeLog {
  bool Whole;  // the whole image counts as changed
  UINT32 Count;
  ImageChangeRange Ranges[kImageChangeRanges];
};

// The two images whose copies the mirror keeps. Stores are the set's entries, so an image that is
// moved (an update into areas of another size) is still followed.
struct StoreChanges {
  const VariableStore* Main;
  const VariableStore* Volatile;
  ImageChangeLog MainLog;
  ImageChangeLog VolatileLog;
};

// Follows the two stores (either may be null), each whole-changed until its first copy.
void TrackStoreImages(StoreChanges* changes, const VariableStore* main,
                      const VariableStore* volatileStore);
// [address, address + length) of whichever tracked image holds it changed; null changes: nothing.
void NoteImageChange(StoreChanges* changes, const UINT8* address, UINTN length);
// The image that starts at base (or the store's image) changed in ways no range describes.
void NoteImageRewritten(StoreChanges* changes, const UINT8* base);
void NoteStoreRewritten(StoreChanges* changes, const VariableStore* store);
// The log of a store's image, or null when it is not tracked.
ImageChangeLog* ChangeLogOf(StoreChanges* changes, const VariableStore* store);
// After the copy: nothing has changed since.
void ClearImageChanges(ImageChangeLog* log);
