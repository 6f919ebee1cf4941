// UTCTime and GeneralizedTime as seconds since 1970-01-01 00:00:00 UTC (modulo 2^32).
#pragma once

#include "common/efi_types.h"
#include "sigverify/der_reader.h"

// `tag` is DER_TAG_UTC_TIME or DER_TAG_GENERALIZED_TIME; -1 for any other tag or a malformed time.
[[nodiscard]] int ReadAsn1Time(const UINT8* content, UINTN length, UINT32 tag, UINT32* seconds);
// The element must be of universal class; reads its content as a time.
[[nodiscard]] int ReadTimeElement(const DerElement* element, UINT32* seconds);
