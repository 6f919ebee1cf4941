// Reading DER one element at a time, in place. Higher parsers walk an encoding element by element
// through a DerCursor: a position and a hard outer limit with a sticky error, so the first
// violation ends the parse and every later read fails without looking at the bytes.
#pragma once

#include "common/efi_types.h"

// Identifier classes (bits 7-6 of the identifier octet).
constexpr UINT8 DER_CLASS_UNIVERSAL = 0;
constexpr UINT8 DER_CLASS_APPLICATION = 1;
constexpr UINT8 DER_CLASS_CONTEXT = 2;
constexpr UINT8 DER_CLASS_PRIVATE = 3;

// Universal tags the service reads.
constexpr UINT32 DER_TAG_BOOLEAN = 1;
constexpr UINT32 DER_TAG_INTEGER = 2;
constexpr UINT32 DER_TAG_BIT_STRING = 3;
constexpr UINT32 DER_TAG_OCTET_STRING = 4;
constexpr UINT32 DER_TAG_NULL = 5;
constexpr UINT32 DER_TAG_OID = 6;
constexpr UINT32 DER_TAG_SEQUENCE = 16;
constexpr UINT32 DER_TAG_SET = 17;
constexpr UINT32 DER_TAG_UTC_TIME = 23;
constexpr UINT32 DER_TAG_GENERALIZED_TIME = 24;

struct DerElement {
  const UINT8* Content;  // first content byte
  UINT8 Identifier;      // raw identifier octet
  UINT8 Class;           // DER_CLASS_*
  UINT8 Constructed;     // 1 for a constructed encoding
  UINT32 Tag;            // tag number
  UINT32 Length;         // content length
};

// Reads one base-128 number (7 bits per byte, most significant first, bit 7 set on every byte
// but the last) from [*p, end) and moves *p past it: high tag numbers and OID subidentifiers.
// -1 when it is cut off by `end` or does not fit 32 bits.
[[nodiscard]] int ReadBase128(const UINT8** p, const UINT8* end, UINT32* value);

// Reads the element at `start`, of which `available` bytes may be read. Fills `element` (cleared
// first) and returns 0, or -1 when the header is malformed or the content does not fit.
[[nodiscard]] int ReadDerElement(const UINT8* start, UINTN available, DerElement* element);

// First byte after the element's content.
inline const UINT8* DerElementEnd(const DerElement* element) {
  return element->Content + element->Length;
}

inline bool DerIs(const DerElement* element, UINT8 cls, UINT32 tag) {
  return element->Class == cls && element->Tag == tag;
}
inline bool DerIsUniversal(const DerElement* element, UINT32 tag) {
  return DerIs(element, DER_CLASS_UNIVERSAL, tag);
}

// A reading position inside [Pos, End). Once Failed is set every operation fails.
struct DerCursor {
  const UINT8* Pos;
  const UINT8* End;
  bool Failed;
};

// Cursor over `length` bytes at `start`.
DerCursor DerCursorOver(const UINT8* start, UINTN length);
// Cursor over the content of an element read earlier.
DerCursor DerCursorInside(const DerElement* element);

// True when no byte is left (and no error happened).
bool DerAtEnd(const DerCursor* cursor);
// Sets the sticky error; returns -1 so callers can `return DerFail(c);`.
[[nodiscard]] int DerFail(DerCursor* cursor);
// 0 when the cursor has not failed and every byte was consumed, else fails the cursor and -1.
[[nodiscard]] int DerFinish(DerCursor* cursor);

// Reads the next element without moving. -1 (sticky) when none can be read.
[[nodiscard]] int DerPeek(DerCursor* cursor, DerElement* element);
// Reads the next element and moves past it.
[[nodiscard]] int DerNext(DerCursor* cursor, DerElement* element);
// Matches any tag in DerExpect and DerNextIs.
constexpr UINT32 DER_ANY_TAG = 0xFFFFFFFFu;

// Reads the next element, which must have the given class and tag (or any tag, for DER_ANY_TAG);
// moves past it.
[[nodiscard]] int DerExpect(DerCursor* cursor, UINT8 cls, UINT32 tag, DerElement* element);
// As DerExpect, for universal class.
[[nodiscard]] int DerExpectUniversal(DerCursor* cursor, UINT32 tag, DerElement* element);
// True when the next element can be read and has the given class (and tag, unless tag is
// DER_ANY_TAG). Never fails the cursor.
bool DerNextIs(const DerCursor* cursor, UINT8 cls, UINT32 tag);
