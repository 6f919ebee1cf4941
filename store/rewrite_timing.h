// Duration report of a store rewrite, for an optional outside receiver (TimingReportProtocol).
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct PlatformContext;

// Where a rewrite takes its time from. Null ReadTicks means the processor's time-stamp counter;
// tests give a clock of their own.
struct RewriteTiming {
  const PlatformContext* Platform;  // tick frequency and the SMM protocol database
  UINT64 (*ReadTicks)(void* context);
  void* TicksContext;
};

// Start of a measured rewrite: the tick count, or 0 when nothing is measured (no timing).
UINT64 RewriteClockStart(const RewriteTiming* timing);

// Ticks since start, taken now; 0 when nothing is measured (start 0).
UINT64 RewriteClockElapsed(const RewriteTiming* timing, UINT64 start);

// Hands a measured duration (ticks 0: none) and the store size to TimingReportProtocol when one
// is installed. Nothing depends on the outcome.
void ReportRewriteDuration(const RewriteTiming* timing, UINT64 ticks, UINT64 storeSize);

// Milliseconds of a tick count at the given tick frequency; 0 when the frequency is unknown (0).
// The sub-second part is scaled with both operands shifted down as far as needed so that the
// product never leaves 64 bits.
UINT64 TicksToMilliseconds(UINT64 ticks, UINT64 frequency);

// Unsigned decimal text of value into out (capacity bytes, NUL included), cut short like a
// bounded printf when it does not fit. Returns the characters written, NUL excluded.
UINTN FormatDecimal(UINT64 value, char* out, UINTN capacity);

// The record descriptor the rewrite report opens its record with.
constexpr UINT32 kTimingDescriptorSize = 16;
constexpr UINT32 kTimingDescriptorKind = 10;
constexpr UINT8 kTimingDescriptorVersion = 1;
constexpr UINT32 kTimingDescriptorFlags = 0x30;
constexpr UINTN kTimingDurationTextSize = 8;
constexpr UINTN kTimingSizeTextSize = 12;
