// OBJECT IDENTIFIERs: decoding into arcs, AlgorithmIdentifier, and the OIDs the service knows.
#pragma once

#include "common/efi_types.h"
#include "sigverify/der_reader.h"
#include "sigverify/hash.h"

constexpr UINTN OID_MAX_ARCS = 20;

struct ObjectIdentifier {
  UINT32 Arcs[OID_MAX_ARCS];  // arcs beyond Count are zero
  UINT64 Count;
};
static_assert(sizeof(ObjectIdentifier) == 88);

// Decodes the content bytes of an OBJECT IDENTIFIER. -1 for a cut-off subidentifier, an arc that
// does not fit 32 bits or more than OID_MAX_ARCS arcs; `oid` is cleared first.
[[nodiscard]] int DecodeOid(const UINT8* content, UINTN length, ObjectIdentifier* oid);

// The element must be a universal OBJECT IDENTIFIER with non-empty content; decodes it and stores
// the end of its content in *end (when end is not null).
[[nodiscard]] int ReadOidElement(const DerElement* element, const UINT8** end,
                                 ObjectIdentifier* oid);
// Reads the next element of the cursor as an OBJECT IDENTIFIER.
[[nodiscard]] int ReadOid(DerCursor* cursor, ObjectIdentifier* oid);

// AlgorithmIdentifier: `element` (already read) must be a universal SEQUENCE whose first inner
// element is an OID; the parameters are left to the caller.
[[nodiscard]] int ReadAlgorithmIdentifierElement(const DerElement* element, ObjectIdentifier* oid);
// Reads the next element of the cursor as an AlgorithmIdentifier.
[[nodiscard]] int ReadAlgorithmIdentifier(DerCursor* cursor, ObjectIdentifier* oid);

// The OIDs the service recognises. Each has its own matching rule (prefix, exact arc count).
enum class KnownOid : UINT32 {
  PkcsPrefix,             // 1.2.840.113549.1 (at least five arcs)
  Pkcs7Data,              // 1.2.840.113549.1.7.1
  Pkcs7SignedData,        // 1.2.840.113549.1.7.2
  ContentTypeAttribute,   // 1.2.840.113549.1.9.3
  MessageDigestAttribute, // 1.2.840.113549.1.9.4
  SigningTimeAttribute,   // 1.2.840.113549.1.9.5
  TimeStampTokenInfo,     // 1.2.840.113549.1.9.16.1.4
  SigningCertificate,     // 1.2.840.113549.1.9.16.2.12
  PkcsDigestFamily,       // 1.2.840.113549.2.x (at least five arcs)
  Md5,                    // 1.2.840.113549.2.5
  Sha1,                   // 1.3.14.3.2.26
  Sha256,                 // 2.16.840.1.101.3.4.2.1
  Sha384,                 // 2.16.840.1.101.3.4.2.2
  Sha512,                 // 2.16.840.1.101.3.4.2.3
  AuthenticodeIndirectData,  // 1.3.6.1.4.1.311.2.1.4
  Rfc3161CounterSignature,   // 1.3.6.1.4.1.311.3.3.1
  TimeStampPolicy,           // 1.3.6.1.4.1.601.10.3.1
  KeyUsageExtension,         // 2.5.29.15 (at least four arcs)
  BasicConstraintsExtension, // 2.5.29.19 (at least four arcs)
  DomainComponent,           // 0.9.2342.19200300.100.1.25
  EmailAddress,              // 1.2.840.113549.1.9.1
};

bool OidIs(const ObjectIdentifier* oid, KnownOid known);

// PKCS#1 algorithm 1.2.840.113549.1.1.x: true and *x set.
bool OidIsPkcs1Algorithm(const ObjectIdentifier* oid, UINT32* x);
constexpr UINT32 PKCS1_RSA_ENCRYPTION = 1;
constexpr UINT32 PKCS1_MD5_WITH_RSA = 4;
constexpr UINT32 PKCS1_SHA1_WITH_RSA = 5;
constexpr UINT32 PKCS1_RSASSA_PSS = 10;
constexpr UINT32 PKCS1_SHA256_WITH_RSA = 11;
constexpr UINT32 PKCS1_SHA384_WITH_RSA = 12;
constexpr UINT32 PKCS1_SHA512_WITH_RSA = 13;

// Digest type codes of the hash service (DIGEST_* of hash.h).
constexpr UINT32 OID_DIGEST_SHA1 = DIGEST_SHA1;
constexpr UINT32 OID_DIGEST_SHA256 = DIGEST_SHA256;
constexpr UINT32 OID_DIGEST_SHA384 = DIGEST_SHA384;
constexpr UINT32 OID_DIGEST_SHA512 = DIGEST_SHA512;
constexpr UINT32 OID_DIGEST_MD5 = DIGEST_MD5;
constexpr UINT32 OID_DIGEST_NONE = 0xFFFFFFFFu;

// Digest algorithm OID -> digest code and size. SHA-1 and the NIST SHA-2 hashes give their code;
// an OID of the 1.2.840.113549.2 family is accepted with OID_DIGEST_NONE and size 0; anything else
// returns -1.
[[nodiscard]] int DigestCodeFromOid(const ObjectIdentifier* oid, UINT32* code, UINT32* size);

// True when the OID is one of SHA-1, SHA-256, SHA-384, SHA-512.
bool OidIsShaDigest(const ObjectIdentifier* oid);
