// Reclaim: rewriting a store from a compacted copy that holds only its live variables, and
// re-synchronising a store whose flash no longer matches its image.
//
// On flash a rewrite goes into the spare area and switches over through the two areas' State
// bytes, each programmed from 1 to 0 only:
//   old area 0x0F (in service)      new area erased, header, state 0x03, records copied in
//   old area 0x1F (superseded)      new area 0x03         <- old area is the only usable one
//   old area 0x1F                   new area 0x0F         <- new area wins
// so a power loss at any point leaves one complete store, old or new.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct RewriteTiming;
struct StoreOps;
struct StoreSet;
struct VariableStore;

// Rewrites store from copy (a compacted memory store) through ops. On success the set's
// enumeration restarts, the defaults stores follow the main store's moved data and the name index
// is rebuilt. A failed copy rolls the area switch back; the old area stays in service. timing
// (optional) measures the rewrite for the timing report.
[[nodiscard]] EFI_STATUS RewriteStore(StoreSet* set, VariableStore* store, VariableStore* copy,
                                      StoreOps* ops, const RewriteTiming* timing);

// Checks that the flash still holds what store's image was loaded from and, when it does not,
// re-reads the image from the better area and writes back what the flash lacks:
// EFI_SUCCESS (flash matches), EFI_WARN_WRITE_FAILURE (re-read; every variable of the old image
// kept), EFI_WARN_STALE_DATA (a newly installed area was taken over; only the preserved variables
// of the old image carried over), EFI_UNSUPPORTED (no store or no Ops), or an error.
[[nodiscard]] EFI_STATUS ResyncStore(StoreSet* set, VariableStore* store,
                                     const RewriteTiming* timing);

// True when image already holds a valid volume header whose FvLength is size. Otherwise, with
// rebuild, writes a minimal header (FvLength, "_FVH", HeaderLength 72, no extension, State 0xF0)
// into the image, leaving its other bytes as they are; returns false either way.
bool EnsureVolumeHeader(UINT8* image, UINTN size, bool rebuild);

// Reports the rewrite progress code unless the runtime phase has begun.
struct ServiceFlags;
struct StoreStatusCodes;
void ReportRewriteProgress(const ServiceFlags* flags, const StoreStatusCodes* codes);
