/*
 * Turns the encoded bytes of an OBJECT IDENTIFIER into an array of 32-bit arcs and recognises
 * known ones by comparing arcs with a constant table. The cursor readers fetch an element, check
 * its tag and pass its content to DecodeOid; the resulting ObjectIdentifier is then given to OidIs
 * or to the helpers built on it. A failed read leaves the result zeroed, with Count 0, so it
 * matches no table rule. The code keeps no mutable state of its own.
 */
#include "sigverify/oid.h"

#include "common/memory.h"

namespace {

// How a table OID is matched against a decoded one.
enum class Match : UINT8 {
  Exact,   // same arc count, same arcs
  Prefix,  // at least as many arcs, the table's arcs first
};

// Only the first Count entries of Arcs take part in matching; the rest are zero. A rule longer
// than ten arcs needs a larger array.
struct OidRule {
  KnownOid Id;
  Match How;
  UINT8 Count;
  UINT32 Arcs[10];
};

// Lookup is by Id, so row order has no effect. One OID may satisfy several rules:
// 1.2.840.113549.2.5 matches both Md5 and PkcsDigestFamily.
constexpr OidRule kKnownOids[] = {
    {KnownOid::PkcsPrefix, Match::Prefix, 5, {1, 2, 840, 113549, 1}},
    {KnownOid::Pkcs7Data, Match::Exact, 7, {1, 2, 840, 113549, 1, 7, 1}},
    {KnownOid::Pkcs7SignedData, Match::Exact, 7, {1, 2, 840, 113549, 1, 7, 2}},
    {KnownOid::ContentTypeAttribute, Match::Exact, 7, {1, 2, 840, 113549, 1, 9, 3}},
    {KnownOid::MessageDigestAttribute, Match::Exact, 7, {1, 2, 840, 113549, 1, 9, 4}},
    {KnownOid::SigningTimeAttribute, Match::Exact, 7, {1, 2, 840, 113549, 1, 9, 5}},
    {KnownOid::TimeStampTokenInfo, Match::Exact, 9, {1, 2, 840, 113549, 1, 9, 16, 1, 4}},
    {KnownOid::SigningCertificate, Match::Exact, 9, {1, 2, 840, 113549, 1, 9, 16, 2, 12}},
    {KnownOid::PkcsDigestFamily, Match::Prefix, 5, {1, 2, 840, 113549, 2}},
    {KnownOid::Md5, Match::Exact, 6, {1, 2, 840, 113549, 2, 5}},
    {KnownOid::Sha1, Match::Exact, 6, {1, 3, 14, 3, 2, 26}},
    {KnownOid::Sha256, Match::Exact, 9, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
    {KnownOid::Sha384, Match::Exact, 9, {2, 16, 840, 1, 101, 3, 4, 2, 2}},
    {KnownOid::Sha512, Match::Exact, 9, {2, 16, 840, 1, 101, 3, 4, 2, 3}},
    {KnownOid::AuthenticodeIndirectData, Match::Exact, 10, {1, 3, 6, 1, 4, 1, 311, 2, 1, 4}},
    {KnownOid::Rfc3161CounterSignature, Match::Exact, 10, {1, 3, 6, 1, 4, 1, 311, 3, 3, 1}},
    {KnownOid::TimeStampPolicy, Match::Exact, 10, {1, 3, 6, 1, 4, 1, 601, 10, 3, 1}},
    {KnownOid::KeyUsageExtension, Match::Prefix, 4, {2, 5, 29, 15}},
    {KnownOid::BasicConstraintsExtension, Match::Prefix, 4, {2, 5, 29, 19}},
    {KnownOid::DomainComponent, Match::Exact, 7, {0, 9, 2342, 19200300, 100, 1, 25}},
    {KnownOid::EmailAddress, Match::Exact, 7, {1, 2, 840, 113549, 1, 9, 1}},
};

const OidRule* FindRule(KnownOid id) {
  for (const OidRule& rule : kKnownOids) {
    if (rule.Id == id) return &rule;
  }
  return nullptr;
}

// The count test comes first so that the loop compares only arcs that were decoded, not the zero
// filler after them. With seven arcs, 1.2.840.113549.1.7.2 passes the five-arc PkcsPrefix rule,
// while an exact rule needs seven in its own row.
bool Matches(const ObjectIdentifier* oid, const OidRule* rule) {
  if (rule->How == Match::Exact ? oid->Count != rule->Count : oid->Count < rule->Count) {
    return false;
  }
  for (UINTN i = 0; i < rule->Count; ++i) {
    if (oid->Arcs[i] != rule->Arcs[i]) return false;
  }
  return true;
}


}  // namespace

int DecodeOid(const UINT8* content, UINTN length, ObjectIdentifier* oid) {
  ZeroMem(oid, sizeof(*oid));
  // Arcs collect in a local copy that reaches the caller only on success, so an error halfway
  // leaves no partial OID behind. Empty content decodes to Count 0 and returns 0; ReadOidElement
  // refuses it beforehand.
  ObjectIdentifier decoded = {};
  const UINT8* p = content;
  const UINT8* end = content + length;
  bool first = true;
  while (p < end) {
    UINT32 v = 0;
    if (ReadBase128(&p, end, &v) != 0) return -1;
    if (first) {
      // The first subidentifier packs two arcs as 40 * x + y. 42 gives 1 and 2; 180 would give 4,
      // but the cap makes it 2 and 100, since only root arc 2 allows a second arc above 39.
      UINT32 x = v / 40 > 2 ? 2 : v / 40;
      decoded.Arcs[0] = x;
      decoded.Arcs[1] = v - 40 * x;
      decoded.Count = 2;
      first = false;
      continue;
    }
    // Tested before the store, so a twenty-first arc fails instead of writing past the array.
    if (decoded.Count == OID_MAX_ARCS) return -1;
    decoded.Arcs[decoded.Count++] = v;
  }
  *oid = decoded;
  return 0;
}

int ReadOidElement(const DerElement* element, const UINT8** end, ObjectIdentifier* oid) {
  ZeroMem(oid, sizeof(*oid));
  if (!DerIsUniversal(element, DER_TAG_OID) || element->Length == 0) return -1;
  if (DecodeOid(element->Content, element->Length, oid) != 0) return -1;
  // Written only on success; after a failure the caller's pointer keeps its old value.
  if (end != nullptr) *end = DerElementEnd(element);
  return 0;
}

int ReadOid(DerCursor* cursor, ObjectIdentifier* oid) {
  DerElement element;
  if (DerNext(cursor, &element) != 0) {
    // ReadOidElement, which otherwise clears the result, is not reached on this path.
    ZeroMem(oid, sizeof(*oid));
    return -1;
  }
  // The element was read but is not acceptable, so the failure is reported through the cursor as
  // well.
  if (ReadOidElement(&element, nullptr, oid) != 0) return DerFail(cursor);
  return 0;
}

// AlgorithmIdentifier ::= SEQUENCE {
//   algorithm   OBJECT IDENTIFIER,
//   parameters  ANY DEFINED BY algorithm OPTIONAL }
// The parameters belong to the caller: signature and digest checks that need them read them.
int ReadAlgorithmIdentifierElement(const DerElement* element, ObjectIdentifier* oid) {
  ZeroMem(oid, sizeof(*oid));
  if (!DerIsUniversal(element, DER_TAG_SEQUENCE)) return -1;
  DerCursor inner = DerCursorInside(element);
  // The inner cursor is local, so whatever follows the OID is neither read nor checked here.
  return ReadOid(&inner, oid);
}

// The outer cursor takes the SEQUENCE as one element, so a caller that needs the parameters must
// read the element itself and use ReadAlgorithmIdentifierElement.
int ReadAlgorithmIdentifier(DerCursor* cursor, ObjectIdentifier* oid) {
  DerElement element;
  if (DerNext(cursor, &element) != 0) {
    ZeroMem(oid, sizeof(*oid));
    return -1;
  }
  if (ReadAlgorithmIdentifierElement(&element, oid) != 0) return DerFail(cursor);
  return 0;
}

bool OidIs(const ObjectIdentifier* oid, KnownOid known) {
  // A KnownOid without a table row matches nothing.
  const OidRule* rule = FindRule(known);
  return rule != nullptr && Matches(oid, rule);
}

bool OidIsPkcs1Algorithm(const ObjectIdentifier* oid, UINT32* x) {
  // The prefix rule settles the first five arcs, leaving the sixth and the exact count to check
  // here. 1.2.840.113549.1.1.11 gives 11; on false, *x is untouched.
  if (!OidIs(oid, KnownOid::PkcsPrefix) || oid->Count != 7 || oid->Arcs[5] != 1) return false;
  if (x != nullptr) *x = oid->Arcs[6];
  return true;
}

int DigestCodeFromOid(const ObjectIdentifier* oid, UINT32* code, UINT32* size) {
  struct DigestRow {
    KnownOid Id;
    UINT32 Code;
    UINT32 Size;
  };
  static constexpr DigestRow kDigests[] = {
      {KnownOid::Sha1, OID_DIGEST_SHA1, 20},
      {KnownOid::Sha256, OID_DIGEST_SHA256, 32},
      {KnownOid::Sha384, OID_DIGEST_SHA384, 48},
      {KnownOid::Sha512, OID_DIGEST_SHA512, 64},
  };
  for (const DigestRow& row : kDigests) {
    if (OidIs(oid, row.Id)) {
      *code = row.Code;
      *size = row.Size;
      return 0;
    }
  }
  // MD5 has no row above and lands here, so a return of 0 alone does not mean a usable digest:
  // callers must also look at the code. On -1 neither output is written.
  if (OidIs(oid, KnownOid::PkcsDigestFamily)) {
    *code = OID_DIGEST_NONE;
    *size = 0;
    return 0;
  }
  return -1;
}

// Stricter than a zero return from DigestCodeFromOid, which also accepts the PkcsDigestFamily
// prefix.
bool OidIsShaDigest(const ObjectIdentifier* oid) {
  return OidIs(oid, KnownOid::Sha1) || OidIs(oid, KnownOid::Sha256) ||
         OidIs(oid, KnownOid::Sha384) || OidIs(oid, KnownOid::Sha512);
}
