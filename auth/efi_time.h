// EFI_TIME as seconds since 1970-01-01 00:00:00, the freshness of time-based variables.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

// EFI_INVALID_PARAMETER (and *seconds 0) for a year before 1970 or a field out of range (the day
// is not checked against the month; second 60 is a leap second). Nanosecond, TimeZone and
// Daylight are not part of the count.
[[nodiscard]] EFI_STATUS EfiTimeToSeconds(const EFI_TIME* time, UINT64* seconds);
