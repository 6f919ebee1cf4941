// PKCS#7 SignedData as the service reads it: one record per SignedData with its first SignerInfo,
// its embedded certificates and, when the signer attached an RFC 3161 time-stamp token, a nested
// record for that token. Everything points into the caller's buffer or into the work pool and
// lives only for one protocol call.
#pragma once

#include "common/efi_types.h"
#include "sigverify/oid.h"
#include "sigverify/x501_name.h"
#include "sigverify/x509_cert.h"

struct WorkPool;

constexpr UINTN SIGNER_MAX_SERIAL = 20;

// A SignerInfo, or (fields in brackets) the TSTInfo of a time-stamp token.
struct SignerInfoRecord {
  UINT32 Version;                          // 1 [1]
  DistinguishedName IssuerName;            // issuer of the signer certificate [TSA name]
  UINT8 SerialNumber[SIGNER_MAX_SERIAL];   // leading zeros removed [token serial, as encoded]
  UINT64 SerialLength;
  ObjectIdentifier DigestAlgorithm;        // digestAlgorithm [messageImprint hash algorithm]
  UINT8* SignedAttributes;                 // attributes encoding with its first byte set to 0x31
  UINT64 SignedAttributesSize;
  ObjectIdentifier ContentTypeAttribute;
  UINT8* MessageDigest;                    // messageDigest attribute [messageImprint digest]
  UINT64 MessageDigestSize;
  UINT32 SigningTime;                      // seconds since 1970 [genTime]
  UINT8* SigningCertificateHash;           // certHash of the first ESSCertID
  UINT64 SigningCertificateHashSize;
  ObjectIdentifier SignatureAlgorithm;     // digestEncryptionAlgorithm
  ObjectIdentifier PssHashAlgorithm;       // RSASSA-PSS hashAlgorithm (informational)
  UINT64 PssSaltLength;                    // RSASSA-PSS saltLength, 0 when absent
  UINT8* EncryptedDigest;                  // the signature value
  UINT64 EncryptedDigestSize;
  // RSASSA-PSS maskGenAlgorithm's hash, when the parameters name one (checked against the digest
  // algorithm before a PSS signature is accepted).
  ObjectIdentifier PssMaskHashAlgorithm;
  UINT32 PssParameterFlags;                // PSS_PARAM_*
  // Encoding of the Name in IssuerName as the signer wrote it: the signer certificate must carry
  // the same bytes as its issuer.
  const UINT8* IssuerNameDer;
  UINT64 IssuerNameDerSize;
};

// What the RSASSA-PSS parameters were found to hold; a signature is only checked under
// parameters that say exactly what the check does.
constexpr UINT32 PSS_PARAM_HASH = 1u << 0;          // [0] is a SHA AlgorithmIdentifier
constexpr UINT32 PSS_PARAM_MASK = 1u << 1;          // [1] is MGF1 over a SHA AlgorithmIdentifier
constexpr UINT32 PSS_PARAM_MASK_PRESENT = 1u << 2;  // [1] is there
constexpr UINT32 PSS_PARAM_TRAILER_OK = 1u << 3;    // no [3], or [3] holding 1

struct SignedDataInfo {
  ObjectIdentifier ContentType;        // eContentType
  const UINT8* Content;                // embedded signed bytes, or null
  UINT64 ContentSize;
  ObjectIdentifier DigestAlgorithm;    // first entry of digestAlgorithms
  UINT8* EmbeddedDigest;               // Authenticode: the image digest of the indirect data
  UINT64 EmbeddedDigestSize;
  SignerInfoRecord* TimeStampInfo;     // TSTInfo of this token, or of the token this record carries
  CertificateInfo* Certificates;       // embedded certificates, encoding order, linked by Next
  SignerInfoRecord* SignerInfo;        // the first SignerInfo
  SignedDataInfo* Nested;              // the time-stamp token of the counter-signature, or null
  const UINT8* Input;
  UINT64 InputSize;
  const UINT8* ChainTopDer;            // set by the trust walk
  UINT64 ChainTopDerSize;
  const UINT8* SignerDer;              // set by the trust walk
  UINT64 SignerDerSize;
};

// Parses a DER SignedData, bare or wrapped in a ContentInfo, that starts at `bytes` (trailing bytes
// within `length` are allowed). Returns the record, or null when anything cannot be placed.
SignedDataInfo* ParseSignedData(WorkPool* pool, const UINT8* bytes, UINTN length);
