// Structural gates the SignedData parser applies before it reads fields: the whole input must be
// DER-shaped (universal SEQUENCE and SET constructed, the other universal types primitive, every
// constructed content made of whole elements), and every embedded certificate must have the
// X.509 frame, including the parts the trust decisions never read. What does not pass is not
// taken apart any further.
#pragma once

#include "common/efi_types.h"

// 0 when the element at `bytes` (and everything nested in it) is DER-shaped; trailing bytes
// after the element are not looked at. -1 otherwise.
[[nodiscard]] int CheckDerShape(const UINT8* bytes, UINTN length);

// 0 when the certificate encoding (exactly `length` bytes) has the X.509 frame:
//   Certificate ::= SEQUENCE { tbsCertificate, AlgorithmIdentifier, BIT STRING }
//   TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, INTEGER, AlgorithmIdentifier, Name,
//     Validity, Name, SubjectPublicKeyInfo, [1] OPTIONAL, [2] OPTIONAL, [3] OPTIONAL }
// with string-typed name values and UTCTime/GeneralizedTime validity. -1 otherwise.
[[nodiscard]] int CheckCertificateFraming(const UINT8* bytes, UINTN length);

// 0 when the Name at `bytes` has the frame the certificate check asks of its names. Bytes after
// the Name are not looked at.
[[nodiscard]] int CheckNameFraming(const UINT8* bytes, UINTN length);
