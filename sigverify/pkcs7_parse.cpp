// PKCS#7 SignedData parser. A narrow set of encodings is accepted; whatever cannot be placed fails
// the whole parse, except the time-stamp counter-signature, whose failure only leaves it out.
#include "common/memory.h"
#include "sigverify/asn1_time.h"
#include "sigverify/der_reader.h"
#include "sigverify/pkcs7_framing.h"
#include "sigverify/pkcs7_parse_internal.h"
#include "sigverify/pkcs7_signed_data.h"
#include "sigverify/work_pool.h"

namespace {

using namespace pkcs7_parse;

// A token inside a token has no meaning; the limit keeps hostile nesting from eating the stack.
constexpr UINTN kMaxNesting = 2;
// Counter-signatures and TSTInfo contents shorter than this cannot be a real token.
constexpr UINTN kMinTokenSize = 256;

// digestAlgorithms SET OF AlgorithmIdentifier: the first entry is the one used; the others must
// still be AlgorithmIdentifiers, so that nothing else hides in the set.
[[nodiscard]] int ReadDigestAlgorithms(DerCursor* c, SignedDataInfo* sd) {
  DerElement set;
  if (DerExpectUniversal(c, DER_TAG_SET, &set) != 0) return -1;
  DerCursor in = DerCursorInside(&set);
  if (ReadShaAlgorithm(&in, &sd->DigestAlgorithm) != 0) return DerFail(c);
  while (!DerAtEnd(&in)) {
    ObjectIdentifier other;
    if (ReadAlgorithmIdentifier(&in, &other) != 0) return DerFail(c);
  }
  return in.Failed ? DerFail(c) : 0;
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
// DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
[[nodiscard]] int ReadIndirectData(WorkPool* pool, DerCursor* encap, SignedDataInfo* sd) {
  if (DerAtEnd(encap)) return 0;  // detached
  DerElement content, data, digestInfo, digest;
  if (ExpectExplicit(encap, 0, DER_TAG_SEQUENCE, &content) != 0) return -1;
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
[[nodiscard]] int ReadTstInfo(WorkPool* pool, DerCursor* encap, SignedDataInfo* sd) {
  DerElement octets, tst;
  if (ExpectExplicit(encap, 0, DER_TAG_OCTET_STRING, &octets) != 0) return -1;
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
      ReadName(pool, directoryName.Content, directoryName.Length, &info->IssuerName, nullptr) !=
          0) {
    return DerFail(encap);
  }
  sd->TimeStampInfo = info;
  return 0;
}

// encapContentInfo ::= SEQUENCE { eContentType OID, eContent [0] EXPLICIT ANY OPTIONAL }
// `remaining` is what is left of the SignedData from the OID on; a token needs room for its
// certificates and signer besides its TSTInfo.
[[nodiscard]] int ReadEncapsulatedContent(WorkPool* pool, DerCursor* c, UINT32 version,
                                          SignedDataInfo* sd) {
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
  DerElement content;
  if (ExpectExplicit(&in, 0, DER_TAG_SEQUENCE, &content) != 0 || DerFinish(&in) != 0) {
    return DerFail(c);
  }
  sd->Content = content.Content;
  sd->ContentSize = content.Length;
  return 0;
}

// certificates [0] IMPLICIT SET OF Certificate: required here, and nothing but certificates.
[[nodiscard]] int ReadCertificates(WorkPool* pool, DerCursor* c, SignedDataInfo* sd) {
  DerElement set;
  if (ExpectContext(c, 0, &set) != 0) return -1;
  DerCursor in = DerCursorInside(&set);
  CertificateInfo** tail = &sd->Certificates;
  while (!DerAtEnd(&in)) {
    DerElement e;
    const UINT8* start = in.Pos;
    if (DerNext(&in, &e) != 0) return DerFail(c);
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
[[nodiscard]] int LocateSignedData(const UINT8* bytes, UINTN length, DerElement* signedData) {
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
  if (DerNext(&in, &first) != 0 || ReadOidElement(&first, nullptr, &type) != 0 ||
      !OidIs(&type, KnownOid::Pkcs7SignedData)) {
    return -1;
  }
  return ExpectExplicit(&in, 0, DER_TAG_SEQUENCE, signedData) == 0 && DerFinish(&in) == 0 ? 0 : -1;
}

// SignedData ::= SEQUENCE { version INTEGER, digestAlgorithms SET, encapContentInfo,
//   certificates [0] IMPLICIT (required here), signerInfos SET OF SignerInfo (exactly one) }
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
  // One signer: a second SignerInfo would be one this service never checks.
  if (sd->SignerInfo == nullptr || !DerAtEnd(&set)) return nullptr;
  ReadCounterSignature(pool, &rest, sd, depth);
  return sd;
}

}  // namespace

SignedDataInfo* ParseSignedData(WorkPool* pool, const UINT8* bytes, UINTN length) {
  return ParseSignedDataAt(pool, bytes, length, 0);
}
