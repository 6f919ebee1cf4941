// The processor's time-stamp counter and its frequency.
#pragma once

#include "common/efi_types.h"

inline UINT64 ReadTimeStampCounter() { return __builtin_ia32_rdtsc(); }

// Ticks per second: the tick-frequency HOB's value when the list has one, else the processor's
// crystal ratio (CPUID leaf 0x15). 0 when neither tells, so a caller can leave timing out.
UINT64 DetermineTickFrequency(const VOID* hobList);

// (crystal x numerator + denominator / 2) / denominator, the crystal 24 MHz when not given;
// 0 when the denominator is 0.
UINT64 TickFrequencyFromCrystalRatio(UINT32 denominator, UINT32 numerator, UINT32 crystalHz);
