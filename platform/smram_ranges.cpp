/*
 * Loads the SMRAM descriptors into the context and answers whether addresses or buffers touch
 * them. The two functions that take an array do the arithmetic, and the context versions pass them
 * the loaded ranges. With no ranges loaded, the count is 0 and no address is found inside.
 */
#include "platform/smram_ranges.h"

#include "platform/smm_memory.h"

EFI_STATUS LoadSmramRanges(EFI_SMM_ACCESS2_PROTOCOL* access, PlatformContext* context) {
  context->SmramRanges = nullptr;
  context->SmramRangeCount = 0;
  if (access == nullptr || access->GetCapabilities == nullptr) return EFI_NOT_FOUND;
  UINTN size = 0;
  EFI_STATUS status = access->GetCapabilities(access, &size, nullptr);
  // A null buffer should make the query fail with the needed size, so a plain success means there
  // is nothing to read.
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  UINTN count = size / sizeof(EFI_SMRAM_DESCRIPTOR);
  if (count == 0) return EFI_NOT_FOUND;
  auto* ranges = static_cast<EFI_SMRAM_DESCRIPTOR*>(PlatformAllocatePool(context, size));
  if (ranges == nullptr) return EFI_OUT_OF_RESOURCES;
  // Kept apart from size, which still has to tell how large the block is after the second call.
  UINTN filled = size;
  status = access->GetCapabilities(access, &filled, ranges);
  if (EFI_ERROR(status) || filled > size) {
    // The read's failure is the answer; a block the pool does not take back stays allocated.
    (void)PlatformFreePool(context, ranges);
    return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  }
  context->SmramRanges = ranges;
  context->SmramRangeCount = filled / sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

bool AddressInSmramRanges(const EFI_SMRAM_DESCRIPTOR* ranges, UINTN count, UINT64 address) {
  for (UINTN i = 0; i < count; ++i) {
    // Unsigned difference: no sum that could wrap.
    if (address >= ranges[i].CpuStart && address - ranges[i].CpuStart < ranges[i].PhysicalSize) {
      return true;
    }
  }
  return false;
}

bool RangeOverlapsSmramRanges(const EFI_SMRAM_DESCRIPTOR* ranges, UINTN count, UINT64 base,
                              UINT64 size) {
  UINT64 last = 0;
  if (size == 0) return AddressInSmramRanges(ranges, count, base);
  // Works with the last byte, not the end, so a buffer that finishes exactly at the top of the
  // address space does not overflow.
  if (AddOverflows(base, size - 1, &last)) return true;
  for (UINTN i = 0; i < count; ++i) {
    // An empty range has no last byte, and PhysicalSize - 1 would wrap.
    if (ranges[i].PhysicalSize == 0) continue;
    UINT64 rangeLast = 0;
    if (AddOverflows(ranges[i].CpuStart, ranges[i].PhysicalSize - 1, &rangeLast)) {
      rangeLast = ~static_cast<UINT64>(0);
    }
    // For a range 0x1000 to 0x1FFF, base 0x800 with size 0x800 ends at 0xFFF and misses; size
    // 0x801 ends at 0x1000 and overlaps.
    if (base <= rangeLast && ranges[i].CpuStart <= last) return true;
  }
  return false;
}

bool IsInSmram(const PlatformContext* context, const VOID* pointer) {
  return AddressInSmramRanges(context->SmramRanges, context->SmramRangeCount,
                              reinterpret_cast<UINTN>(pointer));
}

bool RangeOverlapsSmram(const PlatformContext* context, UINT64 base, UINT64 size) {
  return RangeOverlapsSmramRanges(context->SmramRanges, context->SmramRangeCount, base, size);
}
