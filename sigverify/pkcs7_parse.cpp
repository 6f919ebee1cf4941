// PKCS#7 SignedData parser. A narrow set of encodings is accepted; whatever cannot be placed fails
// the whole parse, except the time-stamp counter-signature, whose failure only leaves it out.
#include "sigverify/pkcs7_signed_data.h"

#include "common/memory.h"
#include "sigverify/asn1_time.h"
#include "sigverify/der_reader.h"
#include "sigverify/pkcs7_framing.h"
#include "sigverify/work_pool.h"

namespace {

// A token inside a token has no meaning; the limit keeps hostile nesting from eating the stack.
constexpr UINTN kMaxNesting = 2;
// Counter-signatures and TSTInfo contents shorter than this cannot be a real token.
constexpr UINTN kMinTokenSize = 256;
// id-mgf1 is PKCS#1 algorithm 8.
constexpr UINT32 kPkcs1Mgf1 = 8;

// A context-specific element that wraps other elements ([n] EXPLICIT, or IMPLICIT over a
// SEQUENCE or SET): its encoding must say constructed.
int ExpectContext(DerCursor* c, UINT32 tag, DerElement* e) {
  if (DerExpect(c, DER_CLASS_CONTEXT, tag, e) != 0) return -1;
  return e->Constructed != 0 ? 0 : DerFail(c);
}

void* AllocateZeroed(WorkPool* pool, UINTN size) {
  void* p = PoolAllocate(pool, size);
  if (p != nullptr) ZeroMem(p, size);
  return p;
}

UINT8* CopyToPool(WorkPool* pool, const UINT8* bytes, UINTN size) {
  UINT8* copy = static_cast<UINT8*>(PoolAllocate(pool, size));
  if (copy != nullptr) CopyMem(copy, bytes, size);
  return copy;
}

// A universal INTEGER read as an unsigned 32-bit value (at most four content bytes).
int ReadSmallInteger(DerCursor* c, UINT32* value) {
  DerElement e;
  if (DerExpectUniversal(c, DER_TAG_INTEGER, &e) != 0) return -1;
  if (e.Length == 0 || e.Length > 4) return DerFail(c);
  UINT32 v = 0;
  for (UINT32 i = 0; i < e.Length; ++i) v = (v << 8) | e.Content[i];
  *value = v;
  return 0;
}

// version INTEGER of length 1 with the given value.
int ExpectVersionByte(DerCursor* c, UINT8 expected) {
  DerElement e;
  if (DerExpectUniversal(c, DER_TAG_INTEGER, &e) != 0) return -1;
  if (e.Length != 1 || e.Content[0] != expected) return DerFail(c);
  return 0;
}

// AlgorithmIdentifier whose parameters are absent or NULL (any OID).
int ReadAlgorithmWithoutParameters(DerCursor* c, ObjectIdentifier* oid) {
  DerElement seq;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &seq) != 0) return -1;
  DerCursor in = DerCursorInside(&seq);
  if (ReadOid(&in, oid) != 0) return DerFail(c);
  if (!DerAtEnd(&in)) {
    DerElement null;
    if (DerExpectUniversal(&in, DER_TAG_NULL, &null) != 0 || null.Length != 0) return DerFail(c);
  }
  return DerFinish(&in) == 0 ? 0 : DerFail(c);
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID (a SHA digest), parameters NULL OPTIONAL }
int ReadShaAlgorithm(DerCursor* c, ObjectIdentifier* oid) {
  if (ReadAlgorithmWithoutParameters(c, oid) != 0) return -1;
  return OidIsShaDigest(oid) ? 0 : DerFail(c);
}

// digestAlgorithms SET OF AlgorithmIdentifier: only the first entry is read.
int ReadDigestAlgorithms(DerCursor* c, SignedDataInfo* sd) {
  DerElement set;
  if (DerExpectUniversal(c, DER_TAG_SET, &set) != 0) return -1;
  DerCursor in = DerCursorInside(&set);
  if (ReadShaAlgorithm(&in, &sd->DigestAlgorithm) != 0) return DerFail(c);
  return 0;
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
// DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
int ReadIndirectData(WorkPool* pool, DerCursor* encap, SignedDataInfo* sd) {
  if (DerAtEnd(encap)) return 0;  // detached
  DerElement wrapper, content, data, digestInfo, digest;
  if (ExpectContext(encap, 0, &wrapper) != 0) return -1;
  DerCursor w = DerCursorInside(&wrapper);
  if (DerExpectUniversal(&w, DER_TAG_SEQUENCE, &content) != 0 || DerFinish(&w) != 0) {
    return DerFail(encap);
  }
  sd->Content = content.Content;
  sd->ContentSize = content.Length;
  DerCursor in = DerCursorInside(&content);
  if (DerExpectUniversal(&in, DER_TAG_SEQUENCE, &data) != 0 ||
      DerExpectUniversal(&in, DER_TAG_SEQUENCE, &digestInfo) != 0) {
    return DerFail(encap);
  }
  DerCursor di = DerCursorInside(&digestInfo);
  ObjectIdentifier algorithm;
  if (ReadShaAlgorithm(&di, &algorithm) != 0 ||
      DerExpectUniversal(&di, DER_TAG_OCTET_STRING, &digest) != 0 || digest.Length == 0 ||
      DerFinish(&di) != 0 || DerFinish(&in) != 0) {
    return DerFail(encap);
  }
  sd->EmbeddedDigest = CopyToPool(pool, digest.Content, digest.Length);
  if (sd->EmbeddedDigest == nullptr) return DerFail(encap);
  sd->EmbeddedDigestSize = digest.Length;
  return 0;
}

// TSTInfo ::= SEQUENCE { version INTEGER (1), policy OID, messageImprint MessageImprint,
//   serialNumber INTEGER, genTime GeneralizedTime, accuracy Accuracy, tsa [0] GeneralName }
// Only this exact shape is taken: no ordering, no nonce, accuracy and tsa present.
int ReadTstInfo(WorkPool* pool, DerCursor* encap, SignedDataInfo* sd) {
  DerElement wrapper, octets, tst;
  if (ExpectContext(encap, 0, &wrapper) != 0) return -1;
  DerCursor w = DerCursorInside(&wrapper);
  if (DerExpectUniversal(&w, DER_TAG_OCTET_STRING, &octets) != 0 || DerFinish(&w) != 0) {
    return DerFail(encap);
  }
  sd->Content = octets.Content;
  sd->ContentSize = octets.Length;

  auto* info = static_cast<SignerInfoRecord*>(AllocateZeroed(pool, sizeof(SignerInfoRecord)));
  if (info == nullptr) return DerFail(encap);
  info->Version = 1;

  DerCursor o = DerCursorInside(&octets);
  if (DerExpectUniversal(&o, DER_TAG_SEQUENCE, &tst) != 0) return DerFail(encap);
  DerCursor in = DerCursorInside(&tst);
  ObjectIdentifier policy;
  if (ExpectVersionByte(&in, 1) != 0 || ReadOid(&in, &policy) != 0 ||
      !OidIs(&policy, KnownOid::TimeStampPolicy)) {
    return DerFail(encap);
  }
  DerElement imprint, hashed, serial, genTime, accuracy, tsa, directoryName;
  if (DerExpectUniversal(&in, DER_TAG_SEQUENCE, &imprint) != 0) return DerFail(encap);
  DerCursor im = DerCursorInside(&imprint);
  if (ReadShaAlgorithm(&im, &info->DigestAlgorithm) != 0 ||
      DerExpectUniversal(&im, DER_TAG_OCTET_STRING, &hashed) != 0 || hashed.Length == 0) {
    return DerFail(encap);
  }
  info->MessageDigest = CopyToPool(pool, hashed.Content, hashed.Length);
  if (info->MessageDigest == nullptr) return DerFail(encap);
  info->MessageDigestSize = hashed.Length;

  if (DerExpectUniversal(&in, DER_TAG_INTEGER, &serial) != 0 || serial.Length == 0 ||
      serial.Length > SIGNER_MAX_SERIAL) {
    return DerFail(encap);
  }
  CopyMem(info->SerialNumber, serial.Content, serial.Length);
  info->SerialLength = serial.Length;

  if (DerNext(&in, &genTime) != 0 || genTime.Class != DER_CLASS_UNIVERSAL ||
      ReadTimeElement(&genTime, &info->SigningTime) != 0) {
    return DerFail(encap);
  }
  if (DerExpectUniversal(&in, DER_TAG_SEQUENCE, &accuracy) != 0 ||
      ExpectContext(&in, 0, &tsa) != 0) {
    return DerFail(encap);
  }
  DerCursor t = DerCursorInside(&tsa);
  if (ExpectContext(&t, 4, &directoryName) != 0 ||
      ReadName(pool, directoryName.Content, directoryName.Length, &info->IssuerName, nullptr) != 0) {
    return DerFail(encap);
  }
  sd->TimeStampInfo = info;
  return 0;
}

// encapContentInfo ::= SEQUENCE { eContentType OID, eContent [0] EXPLICIT ANY OPTIONAL }
// `remaining` is what is left of the SignedData from the OID on; a token needs room for its
// certificates and signer besides its TSTInfo.
int ReadEncapsulatedContent(WorkPool* pool, DerCursor* c, UINT32 version, SignedDataInfo* sd) {
  DerElement encap;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &encap) != 0) return -1;
  DerCursor in = DerCursorInside(&encap);
  if (ReadOid(&in, &sd->ContentType) != 0) return DerFail(c);
  if (OidIs(&sd->ContentType, KnownOid::Pkcs7Data)) {
    // Embedded data is never used: the caller always supplies the signed content or its digest.
    // It must still be where it belongs ([0]), or nothing at all.
    DerElement eContent;
    if (!DerAtEnd(&in) && ExpectContext(&in, 0, &eContent) != 0) return DerFail(c);
    return version == 1 && DerFinish(&in) == 0 ? 0 : DerFail(c);
  }
  if (OidIs(&sd->ContentType, KnownOid::AuthenticodeIndirectData)) {
    if (version != 1 || ReadIndirectData(pool, &in, sd) != 0 || DerFinish(&in) != 0) {
      return DerFail(c);
    }
    return 0;
  }
  if (OidIs(&sd->ContentType, KnownOid::TimeStampTokenInfo)) {
    UINTN remaining = static_cast<UINTN>(c->End - in.Pos);
    if (version != 3 || remaining < kMinTokenSize || ReadTstInfo(pool, &in, sd) != 0 ||
        DerFinish(&in) != 0) {
      return DerFail(c);
    }
    return 0;
  }
  DerElement wrapper, content;
  if (ExpectContext(&in, 0, &wrapper) != 0 || DerFinish(&in) != 0) return DerFail(c);
  DerCursor w = DerCursorInside(&wrapper);
  if (DerExpectUniversal(&w, DER_TAG_SEQUENCE, &content) != 0 || DerFinish(&w) != 0) {
    return DerFail(c);
  }
  sd->Content = content.Content;
  sd->ContentSize = content.Length;
  return 0;
}

// certificates [0] IMPLICIT SET OF Certificate: required here.
int ReadCertificates(WorkPool* pool, DerCursor* c, SignedDataInfo* sd) {
  DerElement set;
  if (ExpectContext(c, 0, &set) != 0) return -1;
  DerCursor in = DerCursorInside(&set);
  CertificateInfo** tail = &sd->Certificates;
  while (!DerAtEnd(&in)) {
    DerElement e;
    const UINT8* start = in.Pos;
    if (DerNext(&in, &e) != 0) return DerFail(c);
    if (e.Class == DER_CLASS_CONTEXT && e.Tag == 1) break;
    if (!DerIsUniversal(&e, DER_TAG_SEQUENCE)) return DerFail(c);
    UINTN size = static_cast<UINTN>(DerElementEnd(&e) - start);
    if (CheckCertificateFraming(start, size) != 0) return DerFail(c);
    CertificateInfo* cert = ParseCertificate(pool, start, size);
    if (cert == nullptr) return DerFail(c);
    *tail = cert;
    tail = &cert->Next;
  }
  if (in.Failed) return DerFail(c);
  return 0;
}

// The INTEGER of an issuer serial: leading zero bytes dropped, at most 20 bytes left.
int CopySerial(const DerElement* integer, SignerInfoRecord* si) {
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
int ReadIssuerAndSerial(WorkPool* pool, DerCursor* c, SignerInfoRecord* si) {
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
int ReadSigningCertificate(WorkPool* pool, const DerElement* value, SignerInfoRecord* si) {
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

// Attribute ::= SEQUENCE { attrType OID, attrValues SET OF ANY }; the first value is used.
int ReadAttribute(WorkPool* pool, const DerElement* attribute, SignerInfoRecord* si) {
  if (!DerIsUniversal(attribute, DER_TAG_SEQUENCE)) return -1;
  DerCursor in = DerCursorInside(attribute);
  ObjectIdentifier type;
  DerElement value;
  if (ReadOid(&in, &type) != 0 || DerNext(&in, &value) != 0 || DerFinish(&in) != 0) return -1;
  if (DerIsUniversal(&value, DER_TAG_SET)) {
    DerCursor set = DerCursorInside(&value);
    if (DerNext(&set, &value) != 0) return -1;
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
int ReadAuthenticatedAttributes(WorkPool* pool, const UINT8* start, const DerElement* attrs,
                                SignerInfoRecord* si) {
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
int ReadPssParameters(const DerElement* params, SignerInfoRecord* si) {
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
int ReadSignatureAlgorithm(DerCursor* c, SignerInfoRecord* si) {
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
int CheckUnauthenticatedFraming(DerCursor* rest) {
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
    if (ExpectContext(&in, 0, &attrs) != 0 || ReadAuthenticatedAttributes(pool, start, &attrs, si) != 0) {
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

// unauthenticatedAttributes [1] holding the RFC 3161 counter-signature attribute, whose value is
// a time-stamp token (a ContentInfo with a SignedData over a TSTInfo).
void ReadCounterSignature(WorkPool* pool, DerCursor* rest, SignedDataInfo* sd, UINTN depth) {
  if (depth >= kMaxNesting) return;
  if (static_cast<UINTN>(rest->End - rest->Pos) < kMinTokenSize) return;
  DerElement unsignedAttrs, attribute, value;
  if (ExpectContext(rest, 1, &unsignedAttrs) != 0) return;
  DerCursor in = DerCursorInside(&unsignedAttrs);
  if (DerExpectUniversal(&in, DER_TAG_SEQUENCE, &attribute) != 0) return;
  DerCursor a = DerCursorInside(&attribute);
  ObjectIdentifier type;
  if (ReadOid(&a, &type) != 0 || !OidIs(&type, KnownOid::Rfc3161CounterSignature)) return;
  if (DerExpectUniversal(&a, DER_TAG_SET, &value) != 0 || value.Length < kMinTokenSize) return;
  SignedDataInfo* token = ParseSignedDataAt(pool, value.Content, value.Length, depth + 1);
  if (token == nullptr) return;
  sd->Nested = token;
  sd->TimeStampInfo = token->TimeStampInfo;
}

// ContentInfo ::= SEQUENCE { contentType OID (signedData), content [0] EXPLICIT SignedData },
// or the SignedData SEQUENCE itself. Returns the SignedData element.
int LocateSignedData(const UINT8* bytes, UINTN length, DerElement* signedData) {
  DerElement outer, first;
  if (ReadDerElement(bytes, length, &outer) != 0 || !DerIsUniversal(&outer, DER_TAG_SEQUENCE)) {
    return -1;
  }
  DerCursor in = DerCursorInside(&outer);
  if (!DerNextIs(&in, DER_CLASS_UNIVERSAL, DER_TAG_OID)) {
    *signedData = outer;
    return 0;
  }
  ObjectIdentifier type;
  DerElement wrapper;
  if (DerNext(&in, &first) != 0 || ReadOidElement(&first, nullptr, &type) != 0 ||
      !OidIs(&type, KnownOid::Pkcs7SignedData)) {
    return -1;
  }
  if (ExpectContext(&in, 0, &wrapper) != 0 || DerFinish(&in) != 0) return -1;
  DerCursor w = DerCursorInside(&wrapper);
  if (DerExpectUniversal(&w, DER_TAG_SEQUENCE, signedData) != 0) return -1;
  return DerFinish(&w);
}

// SignedData ::= SEQUENCE { version INTEGER, digestAlgorithms SET, encapContentInfo,
//   certificates [0] IMPLICIT (required here), signerInfos SET OF SignerInfo }
// A crls field [1] between certificates and signerInfos is not accepted.
SignedDataInfo* ParseSignedDataAt(WorkPool* pool, const UINT8* bytes, UINTN length, UINTN depth) {
  if (bytes == nullptr || length == 0) return nullptr;
  // A token inside was covered by the shape check of the SignedData that carries it.
  if (depth == 0 && CheckDerShape(bytes, length) != 0) return nullptr;
  auto* sd = static_cast<SignedDataInfo*>(AllocateZeroed(pool, sizeof(SignedDataInfo)));
  if (sd == nullptr) return nullptr;
  sd->Input = bytes;
  sd->InputSize = length;
  DerElement signedData, signerInfos;
  if (LocateSignedData(bytes, length, &signedData) != 0) return nullptr;
  DerCursor c = DerCursorInside(&signedData);
  UINT32 version = 0;
  if (ReadSmallInteger(&c, &version) != 0 || ReadDigestAlgorithms(&c, sd) != 0 ||
      ReadEncapsulatedContent(pool, &c, version, sd) != 0 || ReadCertificates(pool, &c, sd) != 0 ||
      DerExpectUniversal(&c, DER_TAG_SET, &signerInfos) != 0 || DerFinish(&c) != 0) {
    return nullptr;
  }
  DerCursor set = DerCursorInside(&signerInfos);
  DerCursor rest;
  sd->SignerInfo = ReadSignerInfo(pool, &set, &rest);
  if (sd->SignerInfo == nullptr) return nullptr;
  ReadCounterSignature(pool, &rest, sd, depth);
  return sd;
}

}  // namespace

SignedDataInfo* ParseSignedData(WorkPool* pool, const UINT8* bytes, UINTN length) {
  return ParseSignedDataAt(pool, bytes, length, 0);
}
