/*
 * Works out the time-stamp counter's frequency from a HOB or, failing that, from CPUID.
 */
#include "platform/tick_counter.h"

#include <cpuid.h>

#include "common/guids.h"
#include "common/memory.h"
#include "platform/hob_walk.h"

UINT64 TickFrequencyFromCrystalRatio(UINT32 denominator, UINT32 numerator, UINT32 crystalHz) {
  if (denominator == 0) return 0;
  UINT64 crystal = crystalHz != 0 ? crystalHz : 24000000u;
  // Half the denominator rounds to nearest: crystal 10, numerator 1, denominator 4 gives 12 / 4 =
  // 3. The product is 64 bits wide.
  return (crystal * numerator + denominator / 2) / denominator;
}

UINT64 DetermineTickFrequency(const VOID* hobList) {
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(hobList, TickFrequencyHobGuid);
  if (hob != nullptr && GuidHobDataSize(hob) >= sizeof(UINT64)) {
    UINT64 frequency = 0;
    CopyMem(&frequency, GuidHobData(hob), sizeof(frequency));
    return frequency;
  }
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The leaf must exist before it is read.
  if (__get_cpuid_max(0, nullptr) < 0x15) return 0;
  __cpuid_count(0x15, 0, eax, ebx, ecx, edx);
  return TickFrequencyFromCrystalRatio(eax, ebx, ecx);
}
