// Readers shared by the SignedData and SignerInfo parsers. Internal to the PKCS#7 parser.
#pragma once

#include "common/efi_types.h"
#include "sigverify/der_reader.h"
#include "sigverify/oid.h"
#include "sigverify/pkcs7_signed_data.h"

struct WorkPool;

namespace pkcs7_parse {

// A context-specific element that wraps other elements ([n] EXPLICIT, or IMPLICIT over a
// SEQUENCE or SET): its encoding must say constructed.
[[nodiscard]] int ExpectContext(DerCursor* c, UINT32 tag, DerElement* e);
// [tag] EXPLICIT around exactly one universal element of universalTag, returned in e; anything
// else in the wrapper fails c.
[[nodiscard]] int ExpectExplicit(DerCursor* c, UINT32 tag, UINT32 universalTag, DerElement* e);
// A zeroed pool block, or null.
void* AllocateZeroed(WorkPool* pool, UINTN size);
// A pool copy of `size` bytes, or null.
UINT8* CopyToPool(WorkPool* pool, const UINT8* bytes, UINTN size);
// A universal INTEGER read as an unsigned 32-bit value (at most four content bytes).
[[nodiscard]] int ReadSmallInteger(DerCursor* c, UINT32* value);
// version INTEGER of length 1 with the given value.
[[nodiscard]] int ExpectVersionByte(DerCursor* c, UINT8 expected);
// AlgorithmIdentifier whose parameters are absent or NULL (any OID).
[[nodiscard]] int ReadAlgorithmWithoutParameters(DerCursor* c, ObjectIdentifier* oid);
// The same, and the OID must be SHA-1, SHA-256, SHA-384 or SHA-512.
[[nodiscard]] int ReadShaAlgorithm(DerCursor* c, ObjectIdentifier* oid);

// The first SignerInfo of the signerInfos SET. On success *after is a cursor from just behind
// the encryptedDigest to the end of the SET (where a counter-signature is looked for).
SignerInfoRecord* ReadSignerInfo(WorkPool* pool, DerCursor* set, DerCursor* after);

}  // namespace pkcs7_parse
