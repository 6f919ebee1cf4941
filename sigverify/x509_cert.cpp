#include "sigverify/x509_cert.h"

#include "common/memory.h"
#include "sigverify/asn1_time.h"
#include "sigverify/der_reader.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/work_pool.h"

namespace {

constexpr UINTN kMaxKeyUsageBytes = 4;

UINT8 ReverseBits(UINT8 b) {
  b = static_cast<UINT8>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<UINT8>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<UINT8>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

// version [0] EXPLICIT Version DEFAULT v1
// Version ::= INTEGER { v1(0), v2(1), v3(2) }
[[nodiscard]] int ReadVersion(DerCursor* tbs, UINT32* version) {
  *version = CERT_VERSION_1;
  if (!DerNextIs(tbs, DER_CLASS_CONTEXT, DER_ANY_TAG)) return 0;
  DerElement wrapper;
  DerElement integer;
  if (DerNext(tbs, &wrapper) != 0) return -1;
  DerCursor inner = DerCursorInside(&wrapper);
  if (DerExpectUniversal(&inner, DER_TAG_INTEGER, &integer) != 0 || DerFinish(&inner) != 0) {
    return DerFail(tbs);
  }
  if (integer.Length != 1 || integer.Content[0] > CERT_VERSION_3) return DerFail(tbs);
  *version = integer.Content[0];
  return 0;
}

// CertificateSerialNumber ::= INTEGER (1 to 20 content bytes, stored without leading zeros)
[[nodiscard]] int ReadSerial(DerCursor* tbs, CertificateInfo* cert) {
  DerElement integer;
  if (DerExpectUniversal(tbs, DER_TAG_INTEGER, &integer) != 0) return -1;
  if (integer.Length == 0 || integer.Length > CERT_MAX_SERIAL) return DerFail(tbs);
  UINTN skip = 0;
  while (skip < integer.Length && integer.Content[skip] == 0) ++skip;
  cert->SerialLength = integer.Length - skip;
  CopyMem(cert->SerialNumber, integer.Content + skip, cert->SerialLength);
  return 0;
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
[[nodiscard]] int ReadValidity(DerCursor* tbs, CertificateInfo* cert) {
  DerElement validity;
  DerElement notBefore;
  DerElement notAfter;
  if (DerExpectUniversal(tbs, DER_TAG_SEQUENCE, &validity) != 0) return -1;
  DerCursor inner = DerCursorInside(&validity);
  if (DerNext(&inner, &notBefore) != 0 || DerNext(&inner, &notAfter) != 0 ||
      DerFinish(&inner) != 0 || ReadTimeElement(&notBefore, &cert->NotBefore) != 0 ||
      ReadTimeElement(&notAfter, &cert->NotAfter) != 0) {
    return DerFail(tbs);
  }
  return 0;
}

// An RSA key is one whose AlgorithmIdentifier is rsaEncryption with NULL or absent parameters.
bool IsRsaEncryption(const DerElement* algorithm, const ObjectIdentifier* oid) {
  UINT32 x = 0;
  if (!OidIsPkcs1Algorithm(oid, &x) || x != PKCS1_RSA_ENCRYPTION) return false;
  DerCursor in = DerCursorInside(algorithm);
  DerElement skipped, parameters;
  if (DerNext(&in, &skipped) != 0) return false;
  if (DerAtEnd(&in)) return true;
  return DerExpectUniversal(&in, DER_TAG_NULL, &parameters) == 0 && parameters.Length == 0 &&
         DerFinish(&in) == 0;
}

// SubjectPublicKeyInfo ::= SEQUENCE {
//   algorithm         AlgorithmIdentifier,
//   subjectPublicKey  BIT STRING }
// An RSA key is a whole number of bytes: its unused-bits byte must be 0 and is skipped. A key of
// another algorithm, or with unused bits, leaves PublicKey null: the certificate still parses,
// but no check takes its bits for an RSA key.
[[nodiscard]] int ReadSubjectPublicKeyInfo(DerCursor* tbs, CertificateInfo* cert) {
  DerElement info;
  DerElement algorithm;
  DerElement bits;
  if (DerExpectUniversal(tbs, DER_TAG_SEQUENCE, &info) != 0) return -1;
  DerCursor inner = DerCursorInside(&info);
  if (DerNext(&inner, &algorithm) != 0 ||
      ReadAlgorithmIdentifierElement(&algorithm, &cert->PublicKeyAlgorithm) != 0 ||
      DerExpectUniversal(&inner, DER_TAG_BIT_STRING, &bits) != 0 || bits.Length == 0 ||
      DerFinish(&inner) != 0) {
    return DerFail(tbs);
  }
  if (!IsRsaEncryption(&algorithm, &cert->PublicKeyAlgorithm) || bits.Content[0] != 0) return 0;
  cert->PublicKey = bits.Content + 1;
  cert->PublicKeySize = bits.Length - 1;
  return 0;
}

// KeyUsage ::= BIT STRING { digitalSignature(0), ..., keyCertSign(5), ... }
// The first bit of the string becomes bit 0 of KeyUsage; at most four bytes are kept.
[[nodiscard]] int ReadKeyUsage(const DerElement* extnValue, CertificateInfo* cert) {
  DerCursor value = DerCursorInside(extnValue);
  DerElement bits;
  if (DerExpectUniversal(&value, DER_TAG_BIT_STRING, &bits) != 0 || bits.Length < 1 ||
      DerFinish(&value) != 0) {
    return -1;
  }
  UINT32 usage = 0;
  for (UINTN i = 1; i < bits.Length && i <= kMaxKeyUsageBytes; ++i) {
    usage |= static_cast<UINT32>(ReverseBits(bits.Content[i])) << (8 * (i - 1));
  }
  cert->KeyUsage = usage;
  cert->ExtensionFlags |= CERT_EXT_KEY_USAGE;
  return 0;
}

// BasicConstraints ::= SEQUENCE {
//   cA                 BOOLEAN DEFAULT FALSE,
//   pathLenConstraint  INTEGER (0..MAX) OPTIONAL }
[[nodiscard]] int ReadBasicConstraints(const DerElement* extnValue, CertificateInfo* cert) {
  DerCursor value = DerCursorInside(extnValue);
  DerElement sequence;
  if (DerExpectUniversal(&value, DER_TAG_SEQUENCE, &sequence) != 0 || DerFinish(&value) != 0) {
    return -1;
  }
  cert->ExtensionFlags |= CERT_EXT_BASIC_CONSTRAINTS;
  DerCursor inner = DerCursorInside(&sequence);
  if (DerAtEnd(&inner)) return 0;
  if (DerNextIs(&inner, DER_CLASS_UNIVERSAL, DER_TAG_BOOLEAN)) {
    DerElement ca;
    if (DerNext(&inner, &ca) != 0) return -1;
    cert->IsCa = ca.Content[0];
    if (DerAtEnd(&inner)) return 0;
  }
  DerElement pathLength;
  if (DerExpectUniversal(&inner, DER_TAG_INTEGER, &pathLength) != 0 || DerFinish(&inner) != 0) {
    return -1;
  }
  // A constraint that does not fit 32 bits is refused rather than wrapped.
  if (pathLength.Length == 0 || pathLength.Length > 5 ||
      (pathLength.Length == 5 && pathLength.Content[0] != 0)) {
    return -1;
  }
  UINT32 accumulated = 0;
  for (UINTN i = 0; i < pathLength.Length; ++i) accumulated = (accumulated << 8) | pathLength.Content[i];
  cert->PathLength = accumulated;
  cert->ExtensionFlags |= CERT_EXT_PATH_LENGTH;
  return 0;
}

// Extension ::= SEQUENCE {
//   extnID     OBJECT IDENTIFIER,
//   critical   BOOLEAN DEFAULT FALSE,
//   extnValue  OCTET STRING }
// Only keyUsage and basicConstraints are read; every other extension is skipped, critical or not.
[[nodiscard]] int ReadExtension(const DerElement* extension, CertificateInfo* cert) {
  if (!DerIsUniversal(extension, DER_TAG_SEQUENCE)) return -1;
  DerCursor inner = DerCursorInside(extension);
  ObjectIdentifier id;
  DerElement extnValue;
  if (ReadOid(&inner, &id) != 0) return -1;
  if (DerNextIs(&inner, DER_CLASS_UNIVERSAL, DER_TAG_BOOLEAN)) {
    DerElement critical;
    if (DerNext(&inner, &critical) != 0) return -1;
  }
  if (DerExpectUniversal(&inner, DER_TAG_OCTET_STRING, &extnValue) != 0 || DerFinish(&inner) != 0) {
    return -1;
  }
  // Each extension appears once: with two, verifiers that read different ones (OpenSSL refuses
  // the certificate) would disagree on what the certificate may do.
  if (OidIs(&id, KnownOid::KeyUsageExtension)) {
    if ((cert->ExtensionFlags & CERT_EXT_KEY_USAGE) != 0) return -1;
    return ReadKeyUsage(&extnValue, cert);
  }
  if (OidIs(&id, KnownOid::BasicConstraintsExtension)) {
    if ((cert->ExtensionFlags & CERT_EXT_BASIC_CONSTRAINTS) != 0) return -1;
    return ReadBasicConstraints(&extnValue, cert);
  }
  return 0;
}

// extensions [3] EXPLICIT Extensions
// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
[[nodiscard]] int ReadExtensions(const DerElement* wrapper, CertificateInfo* cert) {
  DerCursor outer = DerCursorInside(wrapper);
  DerElement list;
  if (DerExpectUniversal(&outer, DER_TAG_SEQUENCE, &list) != 0 || DerFinish(&outer) != 0) return -1;
  DerCursor extensions = DerCursorInside(&list);
  while (!DerAtEnd(&extensions)) {
    DerElement extension;
    if (DerNext(&extensions, &extension) != 0 || ReadExtension(&extension, cert) != 0) return -1;
  }
  return 0;
}

// issuerUniqueID [1] and subjectUniqueID [2] (v2 and v3, BIT STRINGs skipped), extensions [3] (v3
// only), in this order: nothing else may follow the public key, as no other verifier would read it.
// The content of a primitive BIT STRING: the unused-bits count (at most 7), then the bits.
bool IsBitString(const DerElement* element) {
  return !element->Constructed && element->Length >= 1 && element->Content[0] <= 7;
}

[[nodiscard]] int ReadOptionalFields(DerCursor* tbs, CertificateInfo* cert) {
  UINT32 previous = 0;
  while (!DerAtEnd(tbs)) {
    DerElement element;
    if (DerExpect(tbs, DER_CLASS_CONTEXT, DER_ANY_TAG, &element) != 0) return -1;
    if (cert->Version == CERT_VERSION_1 || element.Tag <= previous || element.Tag > 3) {
      return DerFail(tbs);
    }
    previous = element.Tag;
    if (element.Tag < 3 && !IsBitString(&element)) return DerFail(tbs);
    if (element.Tag == 3 && (cert->Version != CERT_VERSION_3 || ReadExtensions(&element, cert) != 0)) {
      return DerFail(tbs);
    }
  }
  return tbs->Failed ? -1 : 0;
}

// TBSCertificate ::= SEQUENCE {
//   version               [0] EXPLICIT Version DEFAULT v1,
//   serialNumber          CertificateSerialNumber,
//   signature             AlgorithmIdentifier,
//   issuer                Name,
//   validity              Validity,
//   subject               Name,
//   subjectPublicKeyInfo  SubjectPublicKeyInfo,
//   ...optional fields (v2, v3) }
[[nodiscard]] int ReadTbsCertificate(WorkPool* pool, DerCursor* certificate,
                                     CertificateInfo* cert) {
  DerElement tbsElement;
  if (DerExpectUniversal(certificate, DER_TAG_SEQUENCE, &tbsElement) != 0) return -1;
  cert->TbsSize = static_cast<UINT64>(DerElementEnd(&tbsElement) - cert->Tbs);

  DerCursor tbs = DerCursorInside(&tbsElement);
  if (ReadVersion(&tbs, &cert->Version) != 0 || ReadSerial(&tbs, cert) != 0 ||
      ReadAlgorithmIdentifier(&tbs, &cert->SignatureAlgorithm) != 0 ||
      ReadNameAt(pool, &tbs, &cert->Issuer) != 0 || ReadValidity(&tbs, cert) != 0 ||
      ReadNameAt(pool, &tbs, &cert->Subject) != 0 || ReadSubjectPublicKeyInfo(&tbs, cert) != 0) {
    return DerFail(certificate);
  }
  return ReadOptionalFields(&tbs, cert) == 0 ? 0 : DerFail(certificate);
}

// The signature value: a BIT STRING whose unused-bits byte is 0.
[[nodiscard]] int ReadSignatureValue(DerCursor* certificate, CertificateInfo* cert) {
  DerElement bits;
  if (DerExpectUniversal(certificate, DER_TAG_BIT_STRING, &bits) != 0) return -1;
  if (bits.Length == 0 || bits.Content[0] != 0) return DerFail(certificate);
  cert->SignatureValue = bits.Content + 1;
  cert->SignatureSize = bits.Length - 1;
  return 0;
}

// The digest a PKCS#1 signature algorithm (1.2.840.113549.1.1.x) signs with; -1 for the algorithms
// that are not v1.5 signatures with a known hash (rsaEncryption, RSASSA-PSS, ...).
[[nodiscard]] int DigestCodeOfSignature(const ObjectIdentifier* algorithm, UINT32* code) {
  struct Row {
    UINT32 Algorithm;
    UINT32 Code;
  };
  static constexpr Row kRows[] = {
      {PKCS1_SHA1_WITH_RSA, DIGEST_SHA1},     {PKCS1_SHA256_WITH_RSA, DIGEST_SHA256},
      {PKCS1_SHA384_WITH_RSA, DIGEST_SHA384}, {PKCS1_SHA512_WITH_RSA, DIGEST_SHA512},
      {PKCS1_MD5_WITH_RSA, DIGEST_MD5},
  };
  UINT32 x = 0;
  if (!OidIsPkcs1Algorithm(algorithm, &x)) return -1;
  for (const Row& row : kRows) {
    if (row.Algorithm == x) {
      *code = row.Code;
      return 0;
    }
  }
  return -1;
}

// A certificate that failed half-way gives its memory back at once: a caller that walks many
// candidates does not fill the pool with wreckage.
CertificateInfo* Discard(WorkPool* pool, CertificateInfo* cert) {
  FreeName(pool, &cert->Issuer);
  FreeName(pool, &cert->Subject);
  PoolFree(pool, cert);
  return nullptr;
}

}  // namespace

// Certificate ::= SEQUENCE {
//   tbsCertificate      TBSCertificate,
//   signatureAlgorithm  AlgorithmIdentifier,
//   signatureValue      BIT STRING }
CertificateInfo* ParseCertificate(WorkPool* pool, const UINT8* bytes, UINTN length) {
  CertificateInfo* cert = static_cast<CertificateInfo*>(PoolAllocate(pool, sizeof(CertificateInfo)));
  if (cert == nullptr) return nullptr;
  ZeroMem(cert, sizeof(*cert));
  cert->Der = bytes;

  DerCursor outer = DerCursorOver(bytes, length);
  DerElement certificate;
  if (DerExpectUniversal(&outer, DER_TAG_SEQUENCE, &certificate) != 0) return Discard(pool, cert);
  cert->DerSize = static_cast<UINT64>(DerElementEnd(&certificate) - bytes);
  cert->Tbs = certificate.Content;

  DerCursor inner = DerCursorInside(&certificate);
  if (ReadTbsCertificate(pool, &inner, cert) != 0 ||
      ReadAlgorithmIdentifier(&inner, &cert->OuterSignatureAlgorithm) != 0 ||
      ReadSignatureValue(&inner, cert) != 0 || DerFinish(&inner) != 0) {
    return Discard(pool, cert);
  }
  return cert;
}

// The issuer's key must turn the subject's signature into a PKCS#1 v1.5 block whose payload is
// exactly the DER DigestInfo of the to-be-signed part's digest, under the hash the subject's
// signature algorithm names.
int VerifyIssuedBy(WorkPool* pool, const CertificateInfo* issuer, const CertificateInfo* subject) {
  if (pool == nullptr || issuer == nullptr || subject == nullptr) return -1;
  if (issuer->PublicKey == nullptr || subject->SignatureValue == nullptr) return -1;
  UINT32 code = 0;
  if (DigestCodeOfSignature(&subject->SignatureAlgorithm, &code) != 0) return -1;

  UINT8 digest[MAX_DIGEST_SIZE] = {};
  UINTN digestSize = DigestSizeOfCode(code);
  const UINT8* tbs = subject->Tbs;
  UINTN tbsSize = subject->TbsSize;
  if (DigestByCode(code, &tbs, &tbsSize, digest, &digestSize) != 0) return -1;

  int result = -1;
  RsaPublicKey* key = RsaKeyFromDer(pool, issuer->PublicKey, issuer->PublicKeySize);
  if (key != nullptr) {
    result = Pkcs1V15VerifyDigest(pool, key, subject->SignatureValue, subject->SignatureSize, code,
                                  digest, digestSize);
    RsaFreeKey(key);
  }
  ZeroMem(digest, sizeof(digest));
  return result == 0 ? 0 : -1;
}

int CheckIssuerCapability(const CertificateInfo* cert) {
  if (cert == nullptr) return -1;
  bool hasBasicConstraints = (cert->ExtensionFlags & CERT_EXT_BASIC_CONSTRAINTS) != 0;
  if (hasBasicConstraints && cert->IsCa == 0) return -1;
  if (cert->Version == CERT_VERSION_3 && !hasBasicConstraints) return -1;
  if ((cert->ExtensionFlags & CERT_EXT_KEY_USAGE) != 0 &&
      (cert->KeyUsage & KEY_USAGE_KEY_CERT_SIGN) == 0) {
    return -1;
  }
  return 0;
}

// The trusted certificate's own capability to issue is not examined: the caller chose it.
int VerifyAgainstTrustedCert(WorkPool* pool, const CertificateInfo* trusted,
                             const CertificateInfo* cert, UINT32* reason) {
  UINT32 ignored = 0;
  if (reason == nullptr) reason = &ignored;
  *reason = TRUST_REASON_NONE;
  if (trusted == nullptr || cert == nullptr) {
    *reason = TRUST_REASON_NAME_MISMATCH;
    return -1;
  }
  if (CompareNames(&cert->Issuer, &trusted->Subject) != 0) {
    *reason = TRUST_REASON_NAME_MISMATCH;
    return -1;
  }
  if (VerifyIssuedBy(pool, trusted, cert) != 0) {
    *reason = TRUST_REASON_SIGNATURE;
    return -1;
  }
  return 0;
}

// The modulus of the certificate's key, without its sign byte, once the key passes the public-key
// policy (sigverify/rsa.h): a key the service would not verify with is not handed out either.
int GetRsaModulus(const CertificateInfo* cert, const UINT8** modulus, UINTN* modulusSize) {
  if (cert == nullptr || cert->PublicKey == nullptr || modulus == nullptr || modulusSize == nullptr) {
    return -1;
  }
  RsaKeyParts key;
  if (ReadRsaPublicKeyDer(cert->PublicKey, cert->PublicKeySize, &key) != 0) return -1;
  *modulus = key.Modulus;
  *modulusSize = key.ModulusSize;
  return 0;
}
