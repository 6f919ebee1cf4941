// X.509 certificates: parsing into a fixed record and the certificate-level checks the trust
// decisions are built from.
#pragma once

#include "common/efi_types.h"
#include "sigverify/oid.h"
#include "sigverify/x501_name.h"

struct WorkPool;

constexpr UINTN CERT_MAX_SERIAL = 20;

// ExtensionFlags bits.
constexpr UINT32 CERT_EXT_BASIC_CONSTRAINTS = 1u << 0;
constexpr UINT32 CERT_EXT_PATH_LENGTH = 1u << 1;
constexpr UINT32 CERT_EXT_KEY_USAGE = 1u << 2;

// KeyUsage bits (bit n is KeyUsage bit n of the certificate profile).
constexpr UINT32 KEY_USAGE_DIGITAL_SIGNATURE = 1u << 0;
constexpr UINT32 KEY_USAGE_KEY_CERT_SIGN = 1u << 5;

constexpr UINT32 CERT_VERSION_1 = 0;
constexpr UINT32 CERT_VERSION_2 = 1;
constexpr UINT32 CERT_VERSION_3 = 2;

struct CertificateInfo {
  CertificateInfo* Next;       // next certificate of a list
  CertificateInfo* ChainLink;  // set by the trust walk
  UINT32 Version;              // CERT_VERSION_*
  UINT8 SerialNumber[CERT_MAX_SERIAL];  // leading zero bytes removed
  UINT64 SerialLength;
  ObjectIdentifier SignatureAlgorithm;  // named inside the to-be-signed part
  DistinguishedName Issuer;
  DistinguishedName Subject;
  UINT32 NotBefore;  // seconds since 1970
  UINT32 NotAfter;
  ObjectIdentifier PublicKeyAlgorithm;
  const UINT8* PublicKey;  // subject public key bits after the unused-bits byte
  UINT64 PublicKeySize;
  ObjectIdentifier OuterSignatureAlgorithm;
  const UINT8* SignatureValue;  // signature bits after the unused-bits byte
  UINT64 SignatureSize;
  UINT32 ExtensionFlags;  // CERT_EXT_*
  UINT32 IsCa;            // cA BOOLEAN content byte, 0 when absent
  UINT32 PathLength;
  UINT32 KeyUsage;
  const UINT8* Der;  // whole certificate in the caller's buffer
  UINT64 DerSize;
  const UINT8* Tbs;  // TBSCertificate encoding, header included
  UINT64 TbsSize;
};

// Parses the certificate at `bytes`; the encoding may be followed by other bytes within `length`.
// Returns a record from the pool, or null (a failed parse gives its memory back).
CertificateInfo* ParseCertificate(WorkPool* pool, const UINT8* bytes, UINTN length);

// 0 when the subject's signature verifies under the issuer's RSA key, else -1.
[[nodiscard]] int VerifyIssuedBy(WorkPool* pool, const CertificateInfo* issuer,
                                 const CertificateInfo* subject);

// 0 when the certificate may issue certificates, else -1.
[[nodiscard]] int CheckIssuerCapability(const CertificateInfo* cert);

// Reasons of VerifyAgainstTrustedCert.
constexpr UINT32 TRUST_REASON_NONE = 0;
constexpr UINT32 TRUST_REASON_SIGNATURE = 1;
constexpr UINT32 TRUST_REASON_NAME_MISMATCH = 6;

// 0 when `cert` names `trusted` as its issuer and verifies under its key; else -1 with *reason.
[[nodiscard]] int VerifyAgainstTrustedCert(WorkPool* pool, const CertificateInfo* trusted,
                                           const CertificateInfo* cert, UINT32* reason);

// The RSA modulus of the certificate's public key, pointing into the certificate, without its
// sign byte; -1 when the key fails the public-key policy of sigverify/rsa.h.
[[nodiscard]] int GetRsaModulus(const CertificateInfo* cert, const UINT8** modulus,
                                UINTN* modulusSize);
