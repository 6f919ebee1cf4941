#include "sigverify/asn1_time.h"

namespace {

constexpr UINT32 kUnixEpochYear = 1970;
constexpr UINTN kUtcTimeLength = 13;
constexpr UINTN kGeneralizedTimeMinLength = 15;
constexpr UINT64 kSecondsPerDay = 86400;

bool IsDigit(UINT8 c) { return c >= '0' && c <= '9'; }

// One fixed-width field: leading spaces/tabs are skipped and the number ends at the first
// non-digit, so "0Z" reads as 0. Leading zeros need no special case in decimal.
UINT32 ReadField(const UINT8* p, UINTN width) {
  UINTN i = 0;
  while (i < width && (p[i] == ' ' || p[i] == '\t')) ++i;
  UINT32 value = 0;
  for (; i < width && IsDigit(p[i]); ++i) value = value * 10 + (p[i] - '0');
  return value;
}

bool IsLeapYear(UINT32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

UINT64 DaysBeforeYear(UINT32 year) {
  UINT64 days = 0;
  for (UINT32 y = kUnixEpochYear; y < year; ++y) days += IsLeapYear(y) ? 366 : 365;
  return days;
}

UINT64 DaysBeforeMonth(UINT32 year, UINT32 month) {
  static constexpr UINT16 kCumulative[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  UINT64 days = kCumulative[month - 1];
  if (month > 2 && IsLeapYear(year)) ++days;
  return days;
}

}  // namespace

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
// UTCTime: YYMMDDHHMMSSZ (YY < 50 is 20YY); GeneralizedTime: YYYYMMDDHHMMSS[.fff]Z. Fractions of a
// second are not read.
int ReadAsn1Time(const UINT8* content, UINTN length, UINT32 tag, UINT32* seconds) {
  if (content == nullptr) return -1;
  UINT32 year = 0;
  const UINT8* fields = nullptr;
  if (tag == DER_TAG_UTC_TIME) {
    if (length != kUtcTimeLength || content[12] != 'Z') return -1;
    UINT32 yy = ReadField(content, 2);
    year = yy + (yy < 50 ? 2000 : 1900);
    fields = content + 2;
  } else if (tag == DER_TAG_GENERALIZED_TIME) {
    if (length < kGeneralizedTimeMinLength || content[length - 1] != 'Z') return -1;
    year = ReadField(content, 4);
    fields = content + 4;
  } else {
    return -1;
  }

  UINT32 month = ReadField(fields, 2);
  UINT32 day = ReadField(fields + 2, 2);
  UINT32 hour = ReadField(fields + 4, 2);
  UINT32 minute = ReadField(fields + 6, 2);
  UINT32 second = ReadField(fields + 8, 2);

  // Times before the epoch are not representable; they read as the epoch itself.
  if (year < kUnixEpochYear) {
    *seconds = 0;
    return 0;
  }
  // Days up to 31 are accepted in every month (30 February reads as 2 March).
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return -1;
  }
  UINT64 days = DaysBeforeYear(year) + DaysBeforeMonth(year, month) + day - 1;
  UINT64 total = days * kSecondsPerDay + hour * 3600u + minute * 60u + second;
  *seconds = static_cast<UINT32>(total);
  return 0;
}

int ReadTimeElement(const DerElement* element, UINT32* seconds) {
  if (element->Class != DER_CLASS_UNIVERSAL) return -1;
  return ReadAsn1Time(element->Content, element->Length, element->Tag, seconds);
}
