// SMRAM ranges: where they are and whether an address or a buffer touches them.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/platform_context.h"

// Reads the ranges from the SMM access protocol (size query first, then into a pool block) into
// context->SmramRanges / SmramRangeCount.
[[nodiscard]] EFI_STATUS LoadSmramRanges(EFI_SMM_ACCESS2_PROTOCOL* access,
                                         PlatformContext* context);

// True when CpuStart <= address < CpuStart + PhysicalSize for one of the ranges.
bool AddressInSmramRanges(const EFI_SMRAM_DESCRIPTOR* ranges, UINTN count, UINT64 address);

// True when [base, base + size) shares a byte with one of the ranges. A range that wraps past
// the top of the address space counts as overlapping, and so does an empty one that starts in
// SMRAM: neither may be trusted as lying outside.
bool RangeOverlapsSmramRanges(const EFI_SMRAM_DESCRIPTOR* ranges, UINTN count, UINT64 base,
                              UINT64 size);

bool IsInSmram(const PlatformContext* context, const VOID* pointer);
bool RangeOverlapsSmram(const PlatformContext* context, UINT64 base, UINT64 size);
