#include "sigverify/pkcs7_framing.h"

#include "sigverify/der_reader.h"

namespace {

// Nesting of real SignedData stays far below this; deeper input is refused, not recursed into.
constexpr UINTN kMaxDepth = 32;

// OBJECT IDENTIFIER content: non-empty, no subidentifier padded with a leading 0x80, the last
// one complete.
bool MinimalOid(const DerElement* e) {
  if (e->Length == 0 || (e->Content[e->Length - 1] & 0x80) != 0) return false;
  bool atStart = true;
  for (UINT32 i = 0; i < e->Length; ++i) {
    if (atStart && e->Content[i] == 0x80) return false;
    atStart = (e->Content[i] & 0x80) == 0;
  }
  return true;
}

// INTEGER content: non-empty and without a redundant leading byte.
bool MinimalInteger(const DerElement* e) {
  if (e->Length == 0) return false;
  if (e->Length == 1) return true;
  UINT8 first = e->Content[0];
  UINT8 second = e->Content[1];
  return !(first == 0x00 && second < 0x80) && !(first == 0xFF && second >= 0x80);
}

// BIT STRING content: the unused-bits count first, 0 to 7, and 0 when no bits follow.
bool WellFormedBitString(const DerElement* e) {
  if (e->Length == 0 || e->Content[0] > 7) return false;
  return e->Length > 1 || e->Content[0] == 0;
}

bool ShapeAgrees(const DerElement* e) {
  if (e->Class != DER_CLASS_UNIVERSAL) return true;
  bool container = e->Tag == DER_TAG_SEQUENCE || e->Tag == DER_TAG_SET;
  if (container) return e->Constructed != 0;
  if (e->Constructed != 0) return false;
  switch (e->Tag) {
    case DER_TAG_OID:
      return MinimalOid(e);
    case DER_TAG_INTEGER:
      return MinimalInteger(e);
    case DER_TAG_NULL:
      return e->Length == 0;
    case DER_TAG_BIT_STRING:
      return WellFormedBitString(e);
    default:
      return true;
  }
}

[[nodiscard]] int CheckShapeOf(const UINT8* start, UINTN length, UINTN depth);

// The length in its shortest form: one octet below 128, else the fewest octets after 0x8n (so no
// 0x80 and no leading zero octet).
bool MinimalHeader(const UINT8* start, const DerElement* e) {
  UINTN tagSize = 1;
  if ((start[0] & 0x1F) == 0x1F) {
    while ((start[tagSize] & 0x80) != 0) ++tagSize;
    ++tagSize;
  }
  UINTN lengthSize = 1;
  for (UINT32 n = e->Length; e->Length >= 0x80 && n != 0; n >>= 8) ++lengthSize;
  if (static_cast<UINTN>(e->Content - start) != tagSize + lengthSize) return false;
  UINT8 first = start[tagSize];
  if (e->Length < 0x80) return first == e->Length;  // not 0x80, which reads as 0
  return first == (0x80 | (lengthSize - 1)) && start[tagSize + 1] != 0;
}

[[nodiscard]] int CheckElementShape(const DerElement* e, UINTN depth) {
  if (!ShapeAgrees(e)) return -1;
  if (e->Constructed == 0) return 0;
  if (depth >= kMaxDepth) return -1;
  return CheckShapeOf(e->Content, e->Length, depth + 1);
}

// Every element of [start, start + length) in turn.
[[nodiscard]] int CheckShapeOf(const UINT8* start, UINTN length, UINTN depth) {
  DerCursor c = DerCursorOver(start, length);
  while (!DerAtEnd(&c)) {
    DerElement e;
    const UINT8* elementStart = c.Pos;
    if (DerNext(&c, &e) != 0 || !MinimalHeader(elementStart, &e) ||
        CheckElementShape(&e, depth) != 0) {
      return -1;
    }
  }
  return c.Failed ? -1 : 0;
}

// UTF8String, NumericString, PrintableString, T61String, IA5String, UniversalString, BMPString.
bool IsStringTag(UINT32 tag) {
  switch (tag) {
    case 12:
    case 18:
    case 19:
    case 20:
    case 22:
    case 28:
    case 30:
      return true;
    default:
      return false;
  }
}

bool ValidUtf8(const UINT8* p, UINTN n) {
  for (UINTN i = 0; i < n;) {
    UINT8 b = p[i];
    UINTN more = 0;
    if (b < 0x80) {
      more = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if ((b & 0xF0) == 0xE0) {
      more = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
    } else {
      return false;
    }
    if (more > n - i - 1) return false;
    for (UINTN k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

// A name value whose characters can be read: UniversalString in 4-byte and BMPString in 2-byte
// units, UTF8String valid UTF-8, and only string types.
bool ReadableString(const DerElement* value) {
  if (value->Class != DER_CLASS_UNIVERSAL || !IsStringTag(value->Tag)) return false;
  switch (value->Tag) {
    case 28:
      return value->Length % 4 == 0;
    case 30:
      return value->Length % 2 == 0;
    case 12:
      return ValidUtf8(value->Content, value->Length);
    default:
      return true;
  }
}

// AlgorithmIdentifier ::= SEQUENCE { OID, parameters ANY OPTIONAL }: at most one parameter.
[[nodiscard]] int CheckAlgorithm(DerCursor* c) {
  DerElement seq, oid, params;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &seq) != 0) return -1;
  DerCursor in = DerCursorInside(&seq);
  if (DerExpectUniversal(&in, DER_TAG_OID, &oid) != 0 || oid.Length == 0) return -1;
  if (!DerAtEnd(&in) && DerNext(&in, &params) != 0) return -1;
  return DerFinish(&in);
}

// Name ::= SEQUENCE OF RelativeDistinguishedName (SET OF SEQUENCE { OID, string value }).
[[nodiscard]] int CheckName(DerCursor* c) {
  DerElement name;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &name) != 0) return -1;
  DerCursor rdns = DerCursorInside(&name);
  while (!DerAtEnd(&rdns)) {
    DerElement rdn;
    if (DerExpectUniversal(&rdns, DER_TAG_SET, &rdn) != 0 || rdn.Length == 0) return -1;
    DerCursor atvs = DerCursorInside(&rdn);
    while (!DerAtEnd(&atvs)) {
      DerElement atv, type, value;
      if (DerExpectUniversal(&atvs, DER_TAG_SEQUENCE, &atv) != 0) return -1;
      DerCursor in = DerCursorInside(&atv);
      if (DerExpectUniversal(&in, DER_TAG_OID, &type) != 0 || DerNext(&in, &value) != 0 ||
          !ReadableString(&value) || DerFinish(&in) != 0) {
        return -1;
      }
    }
    if (atvs.Failed) return -1;
  }
  return rdns.Failed ? -1 : 0;
}

[[nodiscard]] int CheckTime(DerCursor* c) {
  DerElement t;
  if (DerNext(c, &t) != 0 || t.Class != DER_CLASS_UNIVERSAL) return -1;
  return t.Tag == DER_TAG_UTC_TIME || t.Tag == DER_TAG_GENERALIZED_TIME ? 0 : -1;
}

[[nodiscard]] int CheckValidity(DerCursor* c) {
  DerElement validity;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &validity) != 0) return -1;
  DerCursor in = DerCursorInside(&validity);
  if (CheckTime(&in) != 0 || CheckTime(&in) != 0) return -1;
  return DerFinish(&in);
}

[[nodiscard]] int CheckPublicKeyInfo(DerCursor* c) {
  DerElement spki, key;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &spki) != 0) return -1;
  DerCursor in = DerCursorInside(&spki);
  if (CheckAlgorithm(&in) != 0 || DerExpectUniversal(&in, DER_TAG_BIT_STRING, &key) != 0 ||
      key.Length == 0) {
    return -1;
  }
  return DerFinish(&in);
}

// [0] EXPLICIT Version: a constructed wrapper around exactly one INTEGER.
[[nodiscard]] int CheckVersion(DerCursor* c) {
  if (!DerNextIs(c, DER_CLASS_CONTEXT, 0)) return 0;
  DerElement wrapper, version;
  if (DerNext(c, &wrapper) != 0 || wrapper.Constructed == 0) return -1;
  DerCursor in = DerCursorInside(&wrapper);
  if (DerExpectUniversal(&in, DER_TAG_INTEGER, &version) != 0) return -1;
  return DerFinish(&in);
}

// issuerUniqueID [1] and subjectUniqueID [2] (primitive), extensions [3] (constructed), in order.
[[nodiscard]] int CheckOptionalTail(DerCursor* c) {
  UINT32 next = 1;
  while (!DerAtEnd(c)) {
    DerElement e;
    if (DerNext(c, &e) != 0 || e.Class != DER_CLASS_CONTEXT || e.Tag < next || e.Tag > 3) {
      return -1;
    }
    if ((e.Tag == 3) != (e.Constructed != 0)) return -1;
    next = e.Tag + 1;
  }
  return c->Failed ? -1 : 0;
}

[[nodiscard]] int CheckTbs(DerCursor* c) {
  DerElement tbs, serial;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &tbs) != 0) return -1;
  DerCursor in = DerCursorInside(&tbs);
  if (CheckVersion(&in) != 0 || DerExpectUniversal(&in, DER_TAG_INTEGER, &serial) != 0 ||
      CheckAlgorithm(&in) != 0 || CheckName(&in) != 0 || CheckValidity(&in) != 0 ||
      CheckName(&in) != 0 || CheckPublicKeyInfo(&in) != 0) {
    return -1;
  }
  return CheckOptionalTail(&in);
}

}  // namespace

int CheckDerShape(const UINT8* bytes, UINTN length) {
  DerElement e;
  if (ReadDerElement(bytes, length, &e) != 0 || !MinimalHeader(bytes, &e)) return -1;
  return CheckElementShape(&e, 0);
}

int CheckNameFraming(const UINT8* bytes, UINTN length) {
  DerCursor c = DerCursorOver(bytes, length);
  return CheckName(&c);
}

int CheckCertificateFraming(const UINT8* bytes, UINTN length) {
  DerCursor top = DerCursorOver(bytes, length);
  DerElement cert, signature;
  if (DerExpectUniversal(&top, DER_TAG_SEQUENCE, &cert) != 0 || DerFinish(&top) != 0) return -1;
  DerCursor in = DerCursorInside(&cert);
  if (CheckTbs(&in) != 0 || CheckAlgorithm(&in) != 0 ||
      DerExpectUniversal(&in, DER_TAG_BIT_STRING, &signature) != 0 || signature.Length == 0) {
    return -1;
  }
  return DerFinish(&in);
}
