/*
 * Validates an EFI_TIME, then adds up whole years, whole months, days and clock fields as seconds.
 */
#include "auth/efi_time.h"

namespace {

constexpr UINT64 kSecondsPerDay = 86400;

// Indexed by month from 1, so FieldsInRange must pass before the lookup; column 0 is padding.
const UINT16 DaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

bool IsLeapYear(UINT32 year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool FieldsInRange(const EFI_TIME& t) {
  return t.Year >= 1970 && t.Month >= 1 && t.Month <= 12 && t.Day >= 1 && t.Day <= 31 &&
         t.Hour <= 23 && t.Minute <= 59 && t.Second <= 60;
}

}  // namespace

EFI_STATUS EfiTimeToSeconds(const EFI_TIME* time, UINT64* seconds) {
  *seconds = 0;
  if (time == nullptr || !FieldsInRange(*time)) return EFI_INVALID_PARAMETER;
  UINT64 days = 0;
  for (UINT32 year = 1970; year < time->Year; ++year) days += IsLeapYear(year) ? 366 : 365;
  // For 1 March 1970 this adds 59 days and the day adds none: 59 * 86400 = 5097600 seconds.
  days += DaysBeforeMonth[IsLeapYear(time->Year) ? 1 : 0][time->Month];
  days += static_cast<UINT64>(time->Day - 1);
  *seconds = days * kSecondsPerDay + 3600ull * time->Hour + 60ull * time->Minute + time->Second;
  return EFI_SUCCESS;
}
