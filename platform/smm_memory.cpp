/*
 * Allocates and frees pool and pages through the services in the context, checking that each table
 * and function pointer is present before the call. Allocation failures come back as null, while
 * the free functions return a status. Freeing pool depends on the SMRAM ranges recorded in the
 * context.
 */
#include "platform/smm_memory.h"

#include "platform/smram_ranges.h"

VOID* PlatformAllocatePool(const PlatformContext* context, UINTN size) {
  if (context->Smst == nullptr || context->Smst->SmmAllocatePool == nullptr) return nullptr;
  VOID* block = nullptr;
  if (EFI_ERROR(context->Smst->SmmAllocatePool(EfiRuntimeServicesData, size, &block))) {
    return nullptr;
  }
  return block;
}

EFI_STATUS PlatformFreePool(const PlatformContext* context, VOID* block) {
  if (block == nullptr) return EFI_SUCCESS;
  if (IsInSmram(context, block)) {
    if (context->Smst == nullptr || context->Smst->SmmFreePool == nullptr) return EFI_UNSUPPORTED;
    return context->Smst->SmmFreePool(block);
  }
  if (context->BootServices == nullptr || context->BootServices->FreePool == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return context->BootServices->FreePool(block);
}

bool PagesForSize(UINTN size, UINTN* pages) {
  UINTN rounded = 0;
  // Rounds up before the shift: 0x1000 becomes 0x1FFF and gives 1 page, 0x1001 becomes 0x2000 and
  // gives 2. Size 0 gives 0 pages and still returns true.
  if (AddOverflows(size, EFI_PAGE_SIZE - 1, &rounded)) return false;
  *pages = rounded >> EFI_PAGE_SHIFT;
  return true;
}

VOID* PlatformAllocatePages(const PlatformContext* context, UINTN size) {
  UINTN pages = 0;
  if (size == 0 || !PagesForSize(size, &pages)) return nullptr;
  if (context->Smst == nullptr || context->Smst->SmmAllocatePages == nullptr) return nullptr;
  EFI_PHYSICAL_ADDRESS address = 0;
  if (EFI_ERROR(context->Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages,
                                                &address))) {
    return nullptr;
  }
  return reinterpret_cast<VOID*>(static_cast<UINTN>(address));
}

EFI_STATUS PlatformFreePages(const PlatformContext* context, VOID* base, UINTN size) {
  UINTN pages = 0;
  // The size must round to the page count that was allocated; 0x1001 and 0x2000 both stand for 2
  // pages.
  if (base == nullptr || !PagesForSize(size, &pages)) return EFI_INVALID_PARAMETER;
  if (context->Smst == nullptr || context->Smst->SmmFreePages == nullptr) return EFI_UNSUPPORTED;
  return context->Smst->SmmFreePages(reinterpret_cast<UINTN>(base), pages);
}
