/*
 * Times a store rewrite and passes the result as text to a report protocol when one is found. A
 * caller takes a start value, turns it into elapsed ticks when the work ends, then hands these
 * over with the store size. Zero means nothing was measured and carries through all three steps,
 * so a caller without timing needs no checks of its own.
 */
#include "store/rewrite_timing.h"

#include "common/guids.h"
#include "platform/outside_protocols.h"
#include "platform/platform_context.h"
#include "platform/smm_protocols.h"
#include "platform/tick_counter.h"

namespace {

constexpr UINT64 kNanosecondsPerSecond = 1000000000ULL;
constexpr UINT64 kNanosecondsPerMillisecond = 1000000ULL;

UINT64 ReadTicks(const RewriteTiming* timing) {
  if (timing->ReadTicks != nullptr) return timing->ReadTicks(timing->TicksContext);
  return ReadTimeStampCounter();
}

void SendToTimingReport(const PlatformContext* platform, const char* sizeText,
                        const char* durationText) {
  VOID* found = nullptr;
  if (EFI_ERROR(LocateSmmProtocol(platform, TimingReportProtocolGuid, &found)) || found == nullptr) {
    return;
  }
  auto* report = static_cast<TimingReportProtocol*>(found);
  TimingRecordDescriptor descriptor = {};
  descriptor.DescriptorSize = kTimingDescriptorSize;
  descriptor.Kind = kTimingDescriptorKind;
  descriptor.Version = kTimingDescriptorVersion;
  descriptor.Flags = kTimingDescriptorFlags;
  VOID* handle = nullptr;
  if (report->OpenRecord == nullptr || EFI_ERROR(report->OpenRecord(report, &descriptor, &handle))) {
    return;
  }
  if (report->WriteRecord == nullptr ||
      EFI_ERROR(report->WriteRecord(report, handle, sizeText, durationText, 0))) {
    return;
  }
  if (report->CloseRecord != nullptr) report->CloseRecord(report, handle);
}

}  // namespace

UINT64 RewriteClockStart(const RewriteTiming* timing) {
  if (timing == nullptr || timing->Platform == nullptr) return 0;
  return ReadTicks(timing);
}

UINT64 RewriteClockElapsed(const RewriteTiming* timing, UINT64 start) {
  if (start == 0 || timing == nullptr || timing->Platform == nullptr) return 0;
  // Unsigned subtraction stays right across one wrap of the counter: start 2^64 - 5 and a reading
  // of 10 give 15.
  UINT64 elapsed = ReadTicks(timing) - start;
  // A measured duration is never reported as "nothing measured".
  return elapsed != 0 ? elapsed : 1;
}

void ReportRewriteDuration(const RewriteTiming* timing, UINT64 ticks, UINT64 storeSize) {
  if (ticks == 0 || timing == nullptr || timing->Platform == nullptr) return;
  UINT64 frequency = timing->Platform->TickFrequency;
  // Without a known frequency there is no duration to tell.
  if (frequency == 0) return;
  UINT64 milliseconds = TicksToMilliseconds(ticks, frequency);
  char durationText[kTimingDurationTextSize];
  char sizeText[kTimingSizeTextSize];
  // Both values travel as 32-bit unsigned text.
  FormatDecimal(static_cast<UINT32>(milliseconds), durationText, sizeof(durationText));
  FormatDecimal(static_cast<UINT32>(storeSize), sizeText, sizeof(sizeText));
  SendToTimingReport(timing->Platform, sizeText, durationText);
}

UINT64 TicksToMilliseconds(UINT64 ticks, UINT64 frequency) {
  if (frequency == 0) return 0;
  // Whole seconds are scaled apart from the rest to keep precision. For 5000 ticks at 2000 per
  // second, 2 seconds give 2000000000 ns, the remaining 1000 ticks add 500000000, and the result
  // is 2500 ms.
  UINT64 nanoseconds = (ticks / frequency) * kNanosecondsPerSecond;
  UINT64 remainder = ticks % frequency;
  UINT64 divisor = frequency;
  UINT64 product = 0;
  // Halving both operands keeps their ratio nearly unchanged; it starts only when remainder
  // exceeds 18446744073, so slower clocks lose nothing here.
  while (__builtin_mul_overflow(remainder, kNanosecondsPerSecond, &product)) {
    remainder >>= 1;
    divisor >>= 1;
  }
  // remainder < divisor throughout, so divisor only reaches 0 after remainder did.
  if (divisor != 0) nanoseconds += product / divisor;
  return nanoseconds / kNanosecondsPerMillisecond;
}

UINTN FormatDecimal(UINT64 value, char* out, UINTN capacity) {
  if (out == nullptr || capacity == 0) return 0;
  // The largest 64-bit value has exactly 20 digits; the terminator goes only into out.
  char digits[20];
  UINTN count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  // Digits were stored lowest first, so they are copied from the end. A short buffer keeps the
  // leading ones: 12345 with capacity 4 becomes 123.
  UINTN written = 0;
  while (count != 0 && written + 1 < capacity) out[written++] = digits[--count];
  out[written] = '\0';
  return written;
}
