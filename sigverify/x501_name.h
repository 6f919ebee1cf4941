// X.501 Names as the service keeps them: a small table of recognised attributes with ASCII copies of
// their values in the work pool, compared and printed by fixed rules.
#pragma once

#include "common/efi_types.h"
#include "sigverify/der_reader.h"

struct WorkPool;

// Attribute codes of a name entry.
constexpr UINT32 NAME_ATTR_NONE = 0;
constexpr UINT32 NAME_ATTR_DOMAIN_COMPONENT = 1;
constexpr UINT32 NAME_ATTR_COMMON_NAME = 2;
constexpr UINT32 NAME_ATTR_COUNTRY = 3;
constexpr UINT32 NAME_ATTR_LOCALITY = 4;
constexpr UINT32 NAME_ATTR_STATE = 5;
constexpr UINT32 NAME_ATTR_ORGANIZATION = 6;
constexpr UINT32 NAME_ATTR_ORGANIZATIONAL_UNIT = 7;

constexpr UINTN NAME_MAX_ENTRIES = 20;
// Strings this long or longer are compared without the space rule.
constexpr UINTN NAME_MAX_COMPARED_STRING = 4096;

struct NameEntry {
  UINT32 AttributeCode;
  CHAR8* Value;  // NUL-terminated copy in the pool
};

struct DistinguishedName {
  NameEntry Entries[NAME_MAX_ENTRIES];  // in encoding order
  UINT64 EntryCount;
  CHAR8* Email;  // emailAddress copy, or null
};
static_assert(sizeof(NameEntry) == 16);
static_assert(sizeof(DistinguishedName) == 336);

// Reads a Name whose encoding starts at `start` with `length` bytes available. On success fills
// *name and stores the end of the Name's encoding in *end (when not null); on failure *name is
// left empty.
[[nodiscard]] int ReadName(WorkPool* pool, const UINT8* start, UINTN length,
                           DistinguishedName* name, const UINT8** end);
// Gives the name's strings back to the pool and empties it.
void FreeName(WorkPool* pool, DistinguishedName* name);
// Reads the next element of the cursor as a Name.
[[nodiscard]] int ReadNameAt(WorkPool* pool, DerCursor* cursor, DistinguishedName* name);

// 0 when the names are equal; non-zero otherwise (the sign is not an ordering to rely on).
[[nodiscard]] int CompareNames(const DistinguishedName* a, const DistinguishedName* b);
// 0 when the strings are equal ignoring ASCII case, leading spaces/tabs, the length of inner runs
// of spaces/tabs and one trailing space/tab.
[[nodiscard]] int CompareNameStrings(const CHAR8* a, const CHAR8* b);

// Prints "CN=value, O=value/emailAddress=..." into `buffer` of `size` bytes, always terminated
// (nothing happens when size is 0).
void PrintName(const DistinguishedName* name, CHAR8* buffer, UINTN size);
// Label of an attribute code ("CN", "O", ...; "[N/A]" for none, "?" for unknown codes).
const CHAR8* NameAttributeLabel(UINT32 code);
