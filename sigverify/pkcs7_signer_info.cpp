// SignerInfo parser: signer identifier, authenticated attributes, signature algorithm with its
// RSASSA-PSS parameters, signature value, and the framing of what follows.
#include "common/memory.h"
#include "sigverify/asn1_time.h"
#include "sigverify/pkcs7_framing.h"
#include "sigverify/pkcs7_parse_internal.h"
#include "sigverify/work_pool.h"

namespace pkcs7_parse {

namespace {

// id-mgf1 is PKCS#1 algorithm 8.
constexpr UINT32 kPkcs1Mgf1 = 8;

// The INTEGER of an issuer serial: leading zero bytes dropped, at most 20 bytes left.
[[nodiscard]] int CopySerial(const DerElement* integer, SignerInfoRecord* si) {
  const UINT8* p = integer->Content;
  UINTN n = integer->Length;
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  if (n > SIGNER_MAX_SERIAL) return -1;
  ZeroMem(si->SerialNumber, sizeof(si->SerialNumber));
  CopyMem(si->SerialNumber, p, n);
  si->SerialLength = n;
  return 0;
}

// IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }
// The SEQUENCE tag is checked and its content consumed exactly, so that no two encodings of one
// signer identifier are accepted.
[[nodiscard]] int ReadIssuerAndSerial(WorkPool* pool, DerCursor* c, SignerInfoRecord* si) {
  DerElement outer, serial;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &outer) != 0) return -1;
  DerCursor in = DerCursorInside(&outer);
  if (CheckNameFraming(in.Pos, static_cast<UINTN>(in.End - in.Pos)) != 0) return DerFail(c);
  const UINT8* nameStart = in.Pos;
  if (ReadNameAt(pool, &in, &si->IssuerName) != 0) return DerFail(c);
  si->IssuerNameDer = nameStart;
  si->IssuerNameDerSize = static_cast<UINT64>(in.Pos - nameStart);
  if (DerExpectUniversal(&in, DER_TAG_INTEGER, &serial) != 0 || CopySerial(&serial, si) != 0 ||
      DerFinish(&in) != 0) {
    return DerFail(c);
  }
  return 0;
}

// SigningCertificate ::= SEQUENCE { certs SEQUENCE OF ESSCertID, ... }
// ESSCertID ::= SEQUENCE { certHash OCTET STRING, issuerSerial IssuerSerial OPTIONAL }
// IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber INTEGER }
[[nodiscard]] int ReadSigningCertificate(WorkPool* pool, const DerElement* value,
                                         SignerInfoRecord* si) {
  DerCursor top = DerCursorInside(value);
  DerElement certs, first, hash;
  if (DerExpectUniversal(&top, DER_TAG_SEQUENCE, &certs) != 0) return -1;
  DerCursor cs = DerCursorInside(&certs);
  if (DerExpectUniversal(&cs, DER_TAG_SEQUENCE, &first) != 0) return -1;
  DerCursor id = DerCursorInside(&first);
  if (DerExpectUniversal(&id, DER_TAG_OCTET_STRING, &hash) != 0) return -1;
  si->SigningCertificateHash = CopyToPool(pool, hash.Content, hash.Length);
  if (si->SigningCertificateHash == nullptr && hash.Length != 0) return -1;
  si->SigningCertificateHashSize = hash.Length;

  // The issuer and serial named here take the place of those of the SignerInfo; a malformed
  // issuerSerial is ignored.
  DerElement issuerSerial, names, directoryName, serial;
  if (DerExpectUniversal(&id, DER_TAG_SEQUENCE, &issuerSerial) != 0) return 0;
  DerCursor is = DerCursorInside(&issuerSerial);
  if (DerExpectUniversal(&is, DER_TAG_SEQUENCE, &names) != 0) return 0;
  DerCursor gn = DerCursorInside(&names);
  if (ExpectContext(&gn, 4, &directoryName) != 0) return 0;
  if (DerExpectUniversal(&is, DER_TAG_INTEGER, &serial) != 0) return 0;
  DistinguishedName name;
  if (ReadName(pool, directoryName.Content, directoryName.Length, &name, nullptr) != 0) return 0;
  SignerInfoRecord replaced = *si;
  if (CopySerial(&serial, &replaced) != 0) return 0;
  replaced.IssuerName = name;
  replaced.IssuerNameDer = directoryName.Content;
  replaced.IssuerNameDerSize = directoryName.Length;
  *si = replaced;
  return 0;
}

// contentType and messageDigest say what was signed: each must appear once with one value, or
// two verifiers that pick different ones (OpenSSL takes the first) read one signature as covering
// two different contents.
bool NamesTheSignedContent(const ObjectIdentifier* type) {
  return OidIs(type, KnownOid::ContentTypeAttribute) || OidIs(type, KnownOid::MessageDigestAttribute);
}

bool AlreadyRead(const ObjectIdentifier* type, const SignerInfoRecord* si) {
  if (OidIs(type, KnownOid::ContentTypeAttribute)) return si->ContentTypeAttribute.Count != 0;
  return OidIs(type, KnownOid::MessageDigestAttribute) && si->MessageDigest != nullptr;
}

// Attribute ::= SEQUENCE { attrType OID, attrValues SET OF ANY }; the first value is used.
[[nodiscard]] int ReadAttribute(WorkPool* pool, const DerElement* attribute, SignerInfoRecord* si) {
  if (!DerIsUniversal(attribute, DER_TAG_SEQUENCE)) return -1;
  DerCursor in = DerCursorInside(attribute);
  ObjectIdentifier type;
  DerElement value;
  if (ReadOid(&in, &type) != 0 || DerNext(&in, &value) != 0 || DerFinish(&in) != 0) return -1;
  const bool single = NamesTheSignedContent(&type);
  if (single && (AlreadyRead(&type, si) || !DerIsUniversal(&value, DER_TAG_SET))) return -1;
  if (DerIsUniversal(&value, DER_TAG_SET)) {
    DerCursor set = DerCursorInside(&value);
    if (DerNext(&set, &value) != 0) return -1;
    if (single && !DerAtEnd(&set)) return -1;
  }
  if (OidIs(&type, KnownOid::ContentTypeAttribute)) {
    return ReadOidElement(&value, nullptr, &si->ContentTypeAttribute);
  }
  if (OidIs(&type, KnownOid::SigningTimeAttribute)) {
    if (value.Class != DER_CLASS_UNIVERSAL) return -1;
    return ReadTimeElement(&value, &si->SigningTime);
  }
  if (OidIs(&type, KnownOid::MessageDigestAttribute)) {
    if (!DerIsUniversal(&value, DER_TAG_OCTET_STRING) || value.Length == 0) return -1;
    si->MessageDigest = CopyToPool(pool, value.Content, value.Length);
    if (si->MessageDigest == nullptr) return -1;
    si->MessageDigestSize = value.Length;
    return 0;
  }
  if (OidIs(&type, KnownOid::SigningCertificate)) {
    if (!DerIsUniversal(&value, DER_TAG_SEQUENCE)) return -1;
    return ReadSigningCertificate(pool, &value, si);
  }
  return 0;
}

// authenticatedAttributes [0] IMPLICIT SET OF Attribute. The signature covers their encoding with
// the SET tag, so a copy with its first byte replaced is kept for hashing.
[[nodiscard]] int ReadAuthenticatedAttributes(WorkPool* pool, const UINT8* start,
                                              const DerElement* attrs, SignerInfoRecord* si) {
  UINTN whole = static_cast<UINTN>(DerElementEnd(attrs) - start);
  si->SignedAttributes = CopyToPool(pool, start, whole);
  if (si->SignedAttributes == nullptr) return -1;
  si->SignedAttributes[0] = 0x31;
  si->SignedAttributesSize = whole;
  DerCursor in = DerCursorInside(attrs);
  while (!DerAtEnd(&in)) {
    DerElement attribute;
    if (DerNext(&in, &attribute) != 0 || ReadAttribute(pool, &attribute, si) != 0) return -1;
  }
  if (in.Failed || si->MessageDigest == nullptr) return -1;
  return 0;
}

// maskGenAlgorithm ::= SEQUENCE { mgf1 OID, AlgorithmIdentifier of its hash }. Only recorded:
// an unreadable one leaves PSS_PARAM_MASK clear and the signature is then refused.
void ReadMaskGeneration(const DerElement* wrapper, SignerInfoRecord* si) {
  DerCursor w = DerCursorInside(wrapper);
  DerElement seq;
  if (DerExpectUniversal(&w, DER_TAG_SEQUENCE, &seq) != 0) return;
  DerCursor in = DerCursorInside(&seq);
  ObjectIdentifier mgf;
  UINT32 x = 0;
  if (ReadOid(&in, &mgf) != 0 || !OidIsPkcs1Algorithm(&mgf, &x) || x != kPkcs1Mgf1) return;
  if (ReadShaAlgorithm(&in, &si->PssMaskHashAlgorithm) != 0 || DerFinish(&in) != 0) return;
  if (DerFinish(&w) != 0) return;
  si->PssParameterFlags |= PSS_PARAM_MASK;
}

// RSASSA-PSS-params ::= SEQUENCE { hashAlgorithm [0], maskGenAlgorithm [1], saltLength [2],
//                                  trailerField [3] }
[[nodiscard]] int ReadPssParameters(const DerElement* params, SignerInfoRecord* si) {
  DerCursor in = DerCursorInside(params);
  DerElement hash, mgf, salt, saltInteger;
  if (ExpectContext(&in, 0, &hash) != 0) return -1;
  DerCursor h = DerCursorInside(&hash);
  if (ReadAlgorithmIdentifier(&h, &si->PssHashAlgorithm) != 0) return -1;
  DerCursor strict = DerCursorInside(&hash);
  ObjectIdentifier again;
  if (ReadShaAlgorithm(&strict, &again) == 0 && DerFinish(&strict) == 0) {
    si->PssParameterFlags |= PSS_PARAM_HASH;
  }
  if (DerAtEnd(&in)) return 0;
  if (ExpectContext(&in, 1, &mgf) != 0 || ExpectContext(&in, 2, &salt) != 0) return -1;
  si->PssParameterFlags |= PSS_PARAM_MASK_PRESENT;
  ReadMaskGeneration(&mgf, si);
  DerCursor s = DerCursorInside(&salt);
  if (DerExpectUniversal(&s, DER_TAG_INTEGER, &saltInteger) != 0 || saltInteger.Length == 0 ||
      saltInteger.Length > 1 || DerFinish(&s) != 0) {
    return -1;
  }
  si->PssSaltLength = saltInteger.Content[0];
  // trailerField [3] is not read; only its standard value (1, or absent) keeps the parameters
  // usable.
  DerElement trailer, trailerInteger;
  if (DerAtEnd(&in)) {
    si->PssParameterFlags |= PSS_PARAM_TRAILER_OK;
  } else if (ExpectContext(&in, 3, &trailer) == 0) {
    DerCursor t = DerCursorInside(&trailer);
    if (DerExpectUniversal(&t, DER_TAG_INTEGER, &trailerInteger) == 0 &&
        trailerInteger.Length == 1 && trailerInteger.Content[0] == 1 && DerFinish(&t) == 0 &&
        DerFinish(&in) == 0) {
      si->PssParameterFlags |= PSS_PARAM_TRAILER_OK;
    }
  }
  return 0;
}

// digestEncryptionAlgorithm: OID with no parameters, NULL, or RSASSA-PSS parameters.
[[nodiscard]] int ReadSignatureAlgorithm(DerCursor* c, SignerInfoRecord* si) {
  DerElement seq;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &seq) != 0) return -1;
  DerCursor in = DerCursorInside(&seq);
  if (ReadOid(&in, &si->SignatureAlgorithm) != 0) return DerFail(c);
  if (DerAtEnd(&in)) return 0;
  DerElement params;
  if (DerNext(&in, &params) != 0) return DerFail(c);
  if (DerIsUniversal(&params, DER_TAG_NULL)) {
    return params.Length == 0 && DerFinish(&in) == 0 ? 0 : DerFail(c);
  }
  if (!DerIsUniversal(&params, DER_TAG_SEQUENCE) || ReadPssParameters(&params, si) != 0 ||
      DerFinish(&in) != 0) {
    return DerFail(c);
  }
  return 0;
}

// What may follow the encryptedDigest: nothing, or unauthenticatedAttributes [1] IMPLICIT SET OF
// Attribute ::= SEQUENCE { OID, SET }, and then the end of the SignerInfo. The attributes' values
// are not looked at here (a counter-signature that cannot be used is only left out), but their
// framing must hold.
[[nodiscard]] int CheckUnauthenticatedFraming(DerCursor* rest) {
  if (DerAtEnd(rest)) return 0;
  DerElement attrs;
  if (ExpectContext(rest, 1, &attrs) != 0 || DerFinish(rest) != 0) return -1;
  DerCursor in = DerCursorInside(&attrs);
  while (!DerAtEnd(&in)) {
    DerElement attribute, values;
    ObjectIdentifier type;
    if (DerExpectUniversal(&in, DER_TAG_SEQUENCE, &attribute) != 0) return -1;
    DerCursor a = DerCursorInside(&attribute);
    if (ReadOid(&a, &type) != 0 || DerExpectUniversal(&a, DER_TAG_SET, &values) != 0 ||
        DerFinish(&a) != 0) {
      return -1;
    }
  }
  return in.Failed ? -1 : 0;
}

}  // namespace

// SignerInfo ::= SEQUENCE { version INTEGER (1), issuerAndSerialNumber, digestAlgorithm,
//   authenticatedAttributes [0] IMPLICIT OPTIONAL, digestEncryptionAlgorithm, encryptedDigest
//   OCTET STRING, unauthenticatedAttributes [1] IMPLICIT OPTIONAL }
// On success *after points just behind the encryptedDigest.
SignerInfoRecord* ReadSignerInfo(WorkPool* pool, DerCursor* set, DerCursor* after) {
  auto* si = static_cast<SignerInfoRecord*>(AllocateZeroed(pool, sizeof(SignerInfoRecord)));
  if (si == nullptr) return nullptr;
  DerElement seq, digest;
  if (DerExpectUniversal(set, DER_TAG_SEQUENCE, &seq) != 0) return nullptr;
  DerCursor in = DerCursorInside(&seq);
  if (ExpectVersionByte(&in, 1) != 0) return nullptr;
  si->Version = 1;
  if (ReadIssuerAndSerial(pool, &in, si) != 0) return nullptr;
  if (ReadAlgorithmWithoutParameters(&in, &si->DigestAlgorithm) != 0) return nullptr;
  if (DerNextIs(&in, DER_CLASS_CONTEXT, DER_ANY_TAG)) {
    DerElement attrs;
    const UINT8* start = in.Pos;
    if (ExpectContext(&in, 0, &attrs) != 0 ||
        ReadAuthenticatedAttributes(pool, start, &attrs, si) != 0) {
      return nullptr;
    }
  }
  if (ReadSignatureAlgorithm(&in, si) != 0) return nullptr;
  if (DerExpectUniversal(&in, DER_TAG_OCTET_STRING, &digest) != 0 || digest.Length == 0) {
    return nullptr;
  }
  si->EncryptedDigest = CopyToPool(pool, digest.Content, digest.Length);
  if (si->EncryptedDigest == nullptr) return nullptr;
  si->EncryptedDigestSize = digest.Length;
  *after = *set;
  after->Pos = in.Pos;
  if (CheckUnauthenticatedFraming(&in) != 0) return nullptr;
  return si;
}

SignedDataInfo* ParseSignedDataAt(WorkPool* pool, const UINT8* bytes, UINTN length, UINTN depth);

}  // namespace pkcs7_parse
