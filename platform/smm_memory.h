// SMRAM pool and pages. Pool blocks are EfiRuntimeServicesData from the SMST; a block is given
// back to whichever allocator it came from, decided by whether it lies in SMRAM.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "common/memory.h"
#include "platform/platform_context.h"

// A pool block of size bytes, or NULL.
VOID* PlatformAllocatePool(const PlatformContext* context, UINTN size);
// SmmFreePool for a block in SMRAM, else the boot services' FreePool. NULL: nothing to do.
[[nodiscard]] EFI_STATUS PlatformFreePool(const PlatformContext* context, VOID* block);

// Number of 4 KiB pages that hold size bytes; false when the count does not fit.
bool PagesForSize(UINTN size, UINTN* pages);
// SMRAM pages holding at least size bytes (any address), or NULL; size 0 gives NULL.
VOID* PlatformAllocatePages(const PlatformContext* context, UINTN size);
[[nodiscard]] EFI_STATUS PlatformFreePages(const PlatformContext* context, VOID* base, UINTN size);
