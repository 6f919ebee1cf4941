// Flash primitives the flash store's slots and its area switch share. Not for other users: they
// bypass the image, which the callers keep equal to the flash themselves.
#pragma once

#include "common/efi_types.h"
#include "store/flash_store.h"

void FlashReportFailure(const FlashStore* store);
void FlashReportEraseFailure(const FlashStore* store);
void FlashSwapAreas(FlashStore* store, const UINT8* image);
// FlashEnableWrites, reporting a failure; true on success.
bool FlashEnableWritesReported(const FlashStore* store);
void FlashDisableWrites(const FlashStore* store);
// FlashProgram, then the range read back: true when it holds the source bytes; a failure or a
// mismatch is reported.
bool FlashProgramReported(const FlashStore* store, UINT64 address, UINTN length,
                          const void* source);
// FlashRead; true on success.
bool FlashReadInto(const FlashStore* store, UINT64 address, UINTN length, void* buffer);
