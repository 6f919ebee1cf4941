/*
 * Compares GUIDs and converts them to and from text. Formatting and parsing share one byte-order
 * table and one dash rule, so each undoes the other.
 */
#include "common/guid.h"

#include "common/memory.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte offsets into the 16 raw bytes, in the order the text shows them: the first three fields
// are little-endian numbers printed most significant byte first.
constexpr UINT8 kTextByteOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Positions count characters of the text, dashes included, giving groups of 8, 4, 4, 4 and 12
// digits.
constexpr bool IsDashPosition(UINTN i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

bool GuidEquals(const void* a, const void* b) { return CompareMem(a, b, sizeof(EFI_GUID)) == 0; }

void FormatGuid(const EFI_GUID& guid, char* out) {
  const UINT8* raw = reinterpret_cast<const UINT8*>(&guid);
  UINTN pos = 0;
  for (UINTN k = 0; k < 16; ++k) {
    if (IsDashPosition(pos)) out[pos++] = '-';
    // A Data1 of 0x8BE4DF61 lies in memory as 61 DF E4 8B, so the first step takes raw[3] and
    // prints "8B".
    UINT8 b = raw[kTextByteOrder[k]];
    out[pos++] = kHexDigits[b >> 4];
    out[pos++] = kHexDigits[b & 0x0F];
  }
  out[pos] = '\0';
}

bool ParseGuid(const char* text, EFI_GUID* guid) {
  if (text == nullptr || guid == nullptr) return false;
  UINT8 raw[16];
  UINTN pos = 0;
  for (UINTN k = 0; k < 16; ++k) {
    if (IsDashPosition(pos)) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    int hi = HexValue(text[pos]);
    // The second digit is read only after a valid first one, so a short text is never read past
    // its NUL.
    int lo = hi < 0 ? -1 : HexValue(text[pos + 1]);
    if (lo < 0) return false;
    raw[kTextByteOrder[k]] = static_cast<UINT8>((hi << 4) | lo);
    pos += 2;
  }
  if (text[pos] != '\0') return false;
  // Written only once the whole text has passed, so a failed parse leaves guid unchanged.
  CopyMem(guid, raw, sizeof raw);
  return true;
}
