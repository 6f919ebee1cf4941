#include "sigverify/x501_name.h"

#include "common/memory.h"
#include "sigverify/oid.h"
#include "sigverify/work_pool.h"

namespace {

// 2.5.4.x attribute types kept in a name, by their last arc.
struct AttributeRow {
  UINT32 Arc;
  UINT32 Code;
};
constexpr AttributeRow kX520Attributes[] = {
    {3, NAME_ATTR_COMMON_NAME},  {6, NAME_ATTR_COUNTRY},      {7, NAME_ATTR_LOCALITY},
    {8, NAME_ATTR_STATE},        {10, NAME_ATTR_ORGANIZATION}, {11, NAME_ATTR_ORGANIZATIONAL_UNIT},
};

// The attribute code of a type OID, or NAME_ATTR_NONE when the type is not kept.
UINT32 AttributeCodeOf(const ObjectIdentifier* type) {
  if (OidIs(type, KnownOid::DomainComponent)) return NAME_ATTR_DOMAIN_COMPONENT;
  if (type->Count != 4 || type->Arcs[0] != 2 || type->Arcs[1] != 5 || type->Arcs[2] != 4) {
    return NAME_ATTR_NONE;
  }
  for (const AttributeRow& row : kX520Attributes) {
    if (row.Arc == type->Arcs[3]) return row.Code;
  }
  return NAME_ATTR_NONE;
}

// Copy of a value with every zero byte dropped: a BMPString of ASCII characters becomes ASCII.
CHAR8* CopyWithoutZeros(WorkPool* pool, const UINT8* bytes, UINTN length) {
  CHAR8* copy = static_cast<CHAR8*>(PoolAllocate(pool, length + 1));
  if (copy == nullptr) return nullptr;
  UINTN used = 0;
  for (UINTN i = 0; i < length; ++i) {
    if (bytes[i] != 0) copy[used++] = static_cast<CHAR8>(bytes[i]);
  }
  copy[used] = '\0';
  return copy;
}

CHAR8* CopyExact(WorkPool* pool, const UINT8* bytes, UINTN length) {
  CHAR8* copy = static_cast<CHAR8*>(PoolAllocate(pool, length + 1));
  if (copy == nullptr) return nullptr;
  CopyMem(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY DEFINED BY type }
// Only universal-class values are taken (any string type).
[[nodiscard]] int ReadAttribute(WorkPool* pool, const DerElement* set, DistinguishedName* name) {
  DerCursor rdn = DerCursorInside(set);
  DerElement pair;
  if (DerExpectUniversal(&rdn, DER_TAG_SEQUENCE, &pair) != 0) return -1;
  // Further attributes of a multi-valued RDN are not kept.
  DerCursor inner = DerCursorInside(&pair);
  ObjectIdentifier type;
  DerElement value;
  if (ReadOid(&inner, &type) != 0 || DerNext(&inner, &value) != 0) return -1;
  if (value.Class != DER_CLASS_UNIVERSAL || DerFinish(&inner) != 0) return -1;

  if (OidIs(&type, KnownOid::EmailAddress)) {
    CHAR8* email = CopyExact(pool, value.Content, value.Length);
    if (email == nullptr) return -1;
    if (name->Email != nullptr) PoolFree(pool, name->Email);
    name->Email = email;
    return 0;
  }
  UINT32 code = AttributeCodeOf(&type);
  if (code == NAME_ATTR_NONE) return 0;
  if (name->EntryCount == NAME_MAX_ENTRIES) return -1;
  CHAR8* copy = CopyWithoutZeros(pool, value.Content, value.Length);
  if (copy == nullptr) return -1;
  name->Entries[name->EntryCount].AttributeCode = code;
  name->Entries[name->EntryCount].Value = copy;
  ++name->EntryCount;
  return 0;
}

CHAR8 UpperAscii(CHAR8 c) { return (c >= 'a' && c <= 'z') ? static_cast<CHAR8>(c - 32) : c; }
bool IsBlank(CHAR8 c) { return c == ' ' || c == '\t'; }

UINTN StringLength(const CHAR8* s) {
  UINTN n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Walks a string in its compared form: leading blanks dropped, each run of blanks reduced to its
// first character, a trailing blank dropped. Returns the next character, or NUL at the end.
struct BlankFolder {
  const CHAR8* P;
  explicit BlankFolder(const CHAR8* s) : P(s) {
    while (IsBlank(*P)) ++P;
  }
  CHAR8 Next() {
    CHAR8 c = *P;
    if (c == '\0') return c;
    ++P;
    if (!IsBlank(c)) return c;
    while (IsBlank(*P)) ++P;
    return *P == '\0' ? '\0' : c;
  }
};

[[nodiscard]] int CompareCaseless(const CHAR8* a, const CHAR8* b) {
  for (;; ++a, ++b) {
    CHAR8 x = UpperAscii(*a);
    CHAR8 y = UpperAscii(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == '\0') return 0;
  }
}

[[nodiscard]] int CompareFolded(const CHAR8* a, const CHAR8* b) {
  BlankFolder fa(a);
  BlankFolder fb(b);
  for (;;) {
    CHAR8 x = UpperAscii(fa.Next());
    CHAR8 y = UpperAscii(fb.Next());
    if (x != y) return x < y ? -1 : 1;
    if (x == '\0') return 0;
  }
}

// Appends `text` truncated to the room left (one byte kept for the terminator). Returns the
// characters written.
UINTN AppendTruncated(CHAR8* buffer, UINTN size, UINTN* used, const CHAR8* text) {
  UINTN written = 0;
  while (text[written] != '\0' && *used + 1 < size) buffer[(*used)++] = text[written++];
  buffer[*used] = '\0';
  return written;
}

}  // namespace

// Name ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
int ReadName(WorkPool* pool, const UINT8* start, UINTN length, DistinguishedName* name,
             const UINT8** end) {
  ZeroMem(name, sizeof(*name));
  DerCursor outer = DerCursorOver(start, length);
  DerElement sequence;
  if (DerExpectUniversal(&outer, DER_TAG_SEQUENCE, &sequence) != 0) return -1;

  DistinguishedName read = {};
  DerCursor rdns = DerCursorInside(&sequence);
  while (!DerAtEnd(&rdns)) {
    DerElement set;
    if (DerExpectUniversal(&rdns, DER_TAG_SET, &set) != 0 || ReadAttribute(pool, &set, &read) != 0) {
      FreeName(pool, &read);
      return -1;
    }
  }
  *name = read;
  if (end != nullptr) *end = DerElementEnd(&sequence);
  return 0;
}

void FreeName(WorkPool* pool, DistinguishedName* name) {
  if (name == nullptr) return;
  for (UINTN i = 0; i < name->EntryCount && i < NAME_MAX_ENTRIES; ++i) {
    PoolFree(pool, name->Entries[i].Value);
  }
  if (name->Email != nullptr) PoolFree(pool, name->Email);
  ZeroMem(name, sizeof(*name));
}

int ReadNameAt(WorkPool* pool, DerCursor* cursor, DistinguishedName* name) {
  if (cursor->Failed) {
    ZeroMem(name, sizeof(*name));
    return -1;
  }
  const UINT8* end = nullptr;
  if (ReadName(pool, cursor->Pos, static_cast<UINTN>(cursor->End - cursor->Pos), name, &end) != 0) {
    return DerFail(cursor);
  }
  cursor->Pos = end;
  return 0;
}

// The space rule needs copies of at most NAME_MAX_COMPARED_STRING - 1 characters; longer strings
// are compared as they are, ignoring only case. The folding walks the strings in place, so the
// comparison cannot run out of memory.
int CompareNameStrings(const CHAR8* a, const CHAR8* b) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  if (StringLength(a) >= NAME_MAX_COMPARED_STRING || StringLength(b) >= NAME_MAX_COMPARED_STRING) {
    return CompareCaseless(a, b);
  }
  return CompareFolded(a, b);
}

int CompareNames(const DistinguishedName* a, const DistinguishedName* b) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  if (a->EntryCount != b->EntryCount) return a->EntryCount < b->EntryCount ? -1 : 1;
  for (UINTN i = 0; i < a->EntryCount; ++i) {
    if (a->Entries[i].AttributeCode != b->Entries[i].AttributeCode) return -1;
    int result = CompareNameStrings(a->Entries[i].Value, b->Entries[i].Value);
    if (result != 0) return result;
  }
  return CompareNameStrings(a->Email, b->Email);
}

const CHAR8* NameAttributeLabel(UINT32 code) {
  static const CHAR8* const kLabels[] = {"[N/A]", "DC", "CN", "C", "L", "ST", "O", "OU"};
  return code < sizeof(kLabels) / sizeof(kLabels[0]) ? kLabels[code] : "?";
}

namespace {

// One "label=value, " entry, cut to the space left. False when it did not fit whole: the
// listing ends there.
bool AppendEntry(CHAR8* buffer, UINTN size, UINTN* used, const NameEntry* entry) {
  const CHAR8* label = NameAttributeLabel(entry->AttributeCode);
  const CHAR8* value = entry->Value != nullptr ? entry->Value : "";
  const UINTN before = *used;
  AppendTruncated(buffer, size, used, label);
  AppendTruncated(buffer, size, used, "=");
  AppendTruncated(buffer, size, used, value);
  AppendTruncated(buffer, size, used, ", ");
  return before + StringLength(label) + 1 + StringLength(value) + 2 < size;
}

}  // namespace

// Each entry prints as "label=value, "; once the listing is complete its last separator is
// removed and the email address follows as "/emailAddress=..." when it fits whole. A listing
// cut short is left as it was cut.
void PrintName(const DistinguishedName* name, CHAR8* buffer, UINTN size) {
  if (buffer == nullptr || size == 0) return;
  UINTN used = 0;
  buffer[0] = '\0';
  if (name == nullptr) return;
  for (UINTN i = 0; i < name->EntryCount && i < NAME_MAX_ENTRIES; ++i) {
    if (!AppendEntry(buffer, size, &used, &name->Entries[i])) {
      buffer[size - 1] = '\0';
      return;
    }
  }
  if (used >= 2 && buffer[used - 2] == ',' && buffer[used - 1] == ' ') {
    used -= 2;
    buffer[used] = '\0';
  }
  if (name->Email != nullptr) {
    static const CHAR8 kPrefix[] = "/emailAddress=";
    UINTN needed = (sizeof(kPrefix) - 1) + StringLength(name->Email);
    if (used + needed < size) {
      AppendTruncated(buffer, size, &used, kPrefix);
      AppendTruncated(buffer, size, &used, name->Email);
    }
  }
  buffer[size - 1] = '\0';
}
