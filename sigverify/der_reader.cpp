#include "sigverify/der_reader.h"

#include "common/memory.h"

namespace {

constexpr UINT8 kHighTagForm = 0x1F;
constexpr UINT8 kEndOfContents = 0x00;
constexpr UINT8 kLongLength = 0x80;
constexpr UINT8 kReservedLength = 0xFF;
constexpr UINTN kMaxLengthOctets = 4;

// Definite lengths of up to four octets. The 0x80 octet (indefinite form, not DER) reads as a
// length of zero: nothing follows it and the element is empty.
[[nodiscard]] int ReadLength(const UINT8** p, const UINT8* end, UINT32* length) {
  if (*p >= end) return -1;
  UINT8 first = *(*p)++;
  if (first < kLongLength) {
    *length = first;
    return 0;
  }
  if (first == kReservedLength) return -1;
  // The low seven bits count the length octets that follow: 82 01 0A means two octets and a length
  // of 266.
  UINTN octets = first & 0x7F;
  if (octets > kMaxLengthOctets) return -1;
  if (static_cast<UINTN>(end - *p) < octets) return -1;
  UINT32 value = 0;
  for (UINTN i = 0; i < octets; ++i) value = (value << 8) | *(*p)++;
  *length = value;
  return 0;
}

bool IsValidBoolean(const DerElement* element) {
  return element->Length == 1 && (element->Content[0] == 0x00 || element->Content[0] == 0xFF);
}

}  // namespace

// A value that would not fit 32 bits is refused rather than wrapped, so that no long encoding
// can alias a short one.
int ReadBase128(const UINT8** p, const UINT8* end, UINT32* value) {
  UINT32 v = 0;
  for (;;) {
    if (*p >= end) return -1;
    UINT8 byte = *(*p)++;
    // Tested before the shift, while the top seven bits must still be clear. The bytes 86 F7 0D
    // pass and give 113549.
    if (v > (0xFFFFFFFFu >> 7)) return -1;
    v = (v << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  *value = v;
  return 0;
}

int ReadDerElement(const UINT8* start, UINTN available, DerElement* element) {
  ZeroMem(element, sizeof(*element));
  if (start == nullptr || available == 0) return -1;
  const UINT8* p = start;
  const UINT8* end = start + available;

  UINT8 identifier = *p++;
  // Universal tag 0 is the end-of-contents marker of indefinite lengths, never an element.
  if (identifier == kEndOfContents) return -1;
  UINT32 tag = identifier & kHighTagForm;
  // High-tag-number form: the tag number follows in base 128.
  if (tag == kHighTagForm && ReadBase128(&p, end, &tag) != 0) return -1;

  UINT32 length = 0;
  if (ReadLength(&p, end, &length) != 0) return -1;
  if (length > static_cast<UINTN>(end - p)) return -1;

  DerElement read = {};
  read.Content = p;
  read.Identifier = identifier;
  read.Class = static_cast<UINT8>(identifier >> 6);
  read.Constructed = static_cast<UINT8>((identifier >> 5) & 1);
  read.Tag = tag;
  read.Length = length;
  if (DerIsUniversal(&read, DER_TAG_BOOLEAN) && !IsValidBoolean(&read)) return -1;
  *element = read;
  return 0;
}

DerCursor DerCursorOver(const UINT8* start, UINTN length) {
  // A null start gives a cursor that has already failed, so it does not pass for an empty one at
  // its end.
  DerCursor cursor = {start, start, start == nullptr};
  if (start != nullptr) cursor.End = start + length;
  return cursor;
}

DerCursor DerCursorInside(const DerElement* element) {
  return DerCursorOver(element->Content, element->Length);
}

bool DerAtEnd(const DerCursor* cursor) { return !cursor->Failed && cursor->Pos == cursor->End; }

int DerFail(DerCursor* cursor) {
  cursor->Failed = true;
  return -1;
}

int DerFinish(DerCursor* cursor) { return DerAtEnd(cursor) ? 0 : DerFail(cursor); }

int DerPeek(DerCursor* cursor, DerElement* element) {
  if (cursor->Failed) {
    ZeroMem(element, sizeof(*element));
    return -1;
  }
  // At the end no bytes are available, so peeking there fails the cursor too; use DerAtEnd or
  // DerNextIs to test for more.
  if (ReadDerElement(cursor->Pos, static_cast<UINTN>(cursor->End - cursor->Pos), element) != 0) {
    return DerFail(cursor);
  }
  return 0;
}

int DerNext(DerCursor* cursor, DerElement* element) {
  if (DerPeek(cursor, element) != 0) return -1;
  cursor->Pos = DerElementEnd(element);
  return 0;
}

int DerExpect(DerCursor* cursor, UINT8 cls, UINT32 tag, DerElement* element) {
  if (DerNext(cursor, element) != 0) return -1;
  // On a mismatch the cursor has already moved and the element stays filled, but the failure stops
  // further reads.
  if (element->Class != cls || (tag != DER_ANY_TAG && element->Tag != tag)) return DerFail(cursor);
  return 0;
}

int DerExpectUniversal(DerCursor* cursor, UINT32 tag, DerElement* element) {
  return DerExpect(cursor, DER_CLASS_UNIVERSAL, tag, element);
}

bool DerNextIs(const DerCursor* cursor, UINT8 cls, UINT32 tag) {
  if (cursor->Failed) return false;
  DerElement element;
  if (ReadDerElement(cursor->Pos, static_cast<UINTN>(cursor->End - cursor->Pos), &element) != 0) {
    return false;
  }
  return element.Class == cls && (tag == DER_ANY_TAG || element.Tag == tag);
}
