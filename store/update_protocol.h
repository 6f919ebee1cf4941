// The store update protocol: how an SMM caller that updates the firmware, NVRAM region included,
// hands the store a new NVRAM content without losing the variables that must survive an update
// (the preserve filters and copy hooks of the copy engine decide which).
//
// MergeImage (image, size, commit):
//   EFI_INVALID_PARAMETER  no image, or size 0
//   EFI_BAD_BUFFER_SIZE    commit with a size other than the main store's
//   EFI_VOLUME_CORRUPTED   no volume header, or its FvLength is not size
//   EFI_UNSUPPORTED        commit while the main store has no access operations
//   otherwise              the copy's error, or with commit the rewrite's status
// SwitchAreas (primary, spare, size):
//   EFI_UNSUPPORTED        the main store is not on flash; no SMRAM for a larger image or scratch
//   EFI_INVALID_PARAMETER  size 0
//   EFI_SECURITY_VIOLATION an area outside the NVRAM range (or wrapping); a spare that is not
//                          erased; a primary without an NVRAM volume of exactly this size; either
//                          area unreadable. Nothing is changed.
//   otherwise              the error of reading the new areas or of carrying the preserved
//                          variables over; the store is then back on its old areas, unchanged
// The old areas are never written. The merged content reaches the new areas through the two-area
// rewrite, so after a power cut either no new area is in service or one holds every variable.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct StoreState;

struct NvramUpdateProtocol;

// The interface (NvramUpdateProtocolGuid): two functions in this order. Neither uses This.
using NVRAM_MERGE_IMAGE = EFI_STATUS(EFIAPI*)(NvramUpdateProtocol* This, VOID* Image,
                                             UINTN ImageSize, UINTN Commit);
using NVRAM_SWITCH_AREAS = EFI_STATUS(EFIAPI*)(NvramUpdateProtocol* This,
                                              EFI_PHYSICAL_ADDRESS PrimaryArea,
                                              EFI_PHYSICAL_ADDRESS SpareArea, UINTN AreaSize);
struct NvramUpdateProtocol {
  NVRAM_MERGE_IMAGE MergeImage;
  NVRAM_SWITCH_AREAS SwitchAreas;
};
static_assert(sizeof(NvramUpdateProtocol) == 2 * sizeof(void*));

// Carries the preserved variables of the main store into the image (modified in place); with
// commit (only its low byte counts) the main store then takes the merged image's variables
// through the fault-tolerant rewrite.
[[nodiscard]] EFI_STATUS MergeImage(StoreState* state, VOID* image, UINTN size, UINTN commit);

// Moves the flash-backed main store to two new areas, the primary holding a new NVRAM volume and
// the spare erased, carrying the preserved variables over.
[[nodiscard]] EFI_STATUS SwitchAreas(StoreState* state, EFI_PHYSICAL_ADDRESS primary,
                                     EFI_PHYSICAL_ADDRESS spare, UINTN size);
