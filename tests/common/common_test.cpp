/*
 * Pins down the shared helpers with fixed values: GUID text, status names, byte-order access,
 * UCS-2 names, and comparison and overflow arithmetic. Conversions are run in both directions
 * where two exist, and refused input must leave the caller's output as it was. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/efi_status.h"
#include "common/endian.h"
#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"

TEST(GuidText, FormatsAndParsesTheRegistryForm) {
  char text[kGuidTextLength + 1];
  FormatGuid(EFI_GLOBAL_VARIABLE, text);
  EXPECT_STREQ(text, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

  EFI_GUID parsed{};
  ASSERT_TRUE(ParseGuid("8be4df61-93ca-11d2-aa0d-00e098032b8c", &parsed));
  EXPECT_TRUE(GuidEquals(&parsed, &EFI_GLOBAL_VARIABLE));
  // On flash the first three fields are little-endian.
  const UINT8* raw = reinterpret_cast<const UINT8*>(&parsed);
  // Data1 is 0x8BE4DF61 and is stored as 61 DF E4 8B; Data2 starts at byte 4 with the low half of
  // 0x93CA. The last eight bytes keep their text order, so byte 8 is AA.
  EXPECT_EQ(raw[0], 0x61);
  EXPECT_EQ(raw[3], 0x8B);
  EXPECT_EQ(raw[4], 0xCA);
  EXPECT_EQ(raw[8], 0xAA);
}

TEST(GuidText, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "8BE4DF61-93CA-11D2-AA0D-00E098032B8",    // one digit short
      "8BE4DF61-93CA-11D2-AA0D-00E098032B8C0",  // one digit over
      "8BE4DF6193CA-11D2-AA0D-00E098032B8C0",   // dash missing
      "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}",
      "8BE4DF61-93CA-11D2-AA0D-00E098032B8G",
  };
  for (const char* text : bad) {
    // Starting from a known GUID exposes a parser that stores some fields before it notices the
    // error.
    EFI_GUID g = EFI_GLOBAL_VARIABLE;
    EXPECT_FALSE(ParseGuid(text, &g)) << text;
    EXPECT_TRUE(GuidEquals(&g, &EFI_GLOBAL_VARIABLE)) << "output changed for " << text;
  }
}

TEST(StatusNames, RoundTripEveryNamedValue) {
  struct Row {
    EFI_STATUS status;
    const char* name;
  } rows[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
      {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
      {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(StatusName(row.status), row.name);
    EFI_STATUS back = 1234;
    ASSERT_TRUE(StatusFromName(row.name, &back));
    EXPECT_EQ(back, row.status);
    // Skipping four characters drops "EFI_", so the short form must be accepted too.
    ASSERT_TRUE(StatusFromName(row.name + 4, &back));
    EXPECT_EQ(back, row.status);
  }
  // Error codes have bit 63 set, here with code 14; warnings leave it clear, so EFI_ERROR is false
  // for them.
  EXPECT_EQ(EFI_NOT_FOUND, 0x800000000000000EULL);
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_FOUND));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_STALE_DATA));
  EXPECT_EQ(StatusName(0x1234), nullptr);
  EFI_STATUS untouched = 7;
  EXPECT_FALSE(StatusFromName("EFI_NOPE", &untouched));
  EXPECT_EQ(untouched, 7u);
}

TEST(LittleEndian, ReadsAndWritesUnalignedFields) {
  UINT8 buf[11] = {};
  WriteLe64(buf + 1, 0x0102030405060708ULL);
  EXPECT_EQ(buf[1], 0x08);
  EXPECT_EQ(ReadLe64(buf + 1), 0x0102030405060708ULL);
  // Covers bytes 7 to 9, so byte 10 still being zero shows that exactly three bytes were written.
  WriteLe24(buf + 7, 0xABCDEF);
  EXPECT_EQ(ReadLe24(buf + 7), 0xABCDEFu);
  EXPECT_EQ(buf[10], 0x00);
  WriteBe32(buf, 0x11223344);
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_EQ(ReadBe32(buf), 0x11223344u);
}

TEST(Ucs2Names, SizesComparisonsAndBounds) {
  const CHAR16 name[] = u"Lang";
  EXPECT_EQ(StrLen16(name), 4u);
  // Four characters and the terminator, two bytes each, make 10.
  EXPECT_EQ(StrSize16(name), 10u);
  EXPECT_EQ(NameSizeWithin(name, sizeof name), 10u);
  EXPECT_EQ(NameSizeWithin(name, 9), 0u) << "terminator outside the limit";
  EXPECT_EQ(NameSizeWithin(name, 0), 0u);

  UINT8 unaligned[11];
  std::memcpy(unaligned + 1, name, sizeof name);
  EXPECT_TRUE(NamesEqual(unaligned + 1, name));
  EXPECT_FALSE(NamesEqual(u"Lan", name));
  EXPECT_LT(StrCmp16(u"Boot0000", u"Boot0001"), 0);
}

TEST(Memory, ConstantTimeEqualAndOverflowHelpers) {
  UINT8 a[32] = {1, 2, 3};
  UINT8 b[32] = {1, 2, 3};
  EXPECT_TRUE(ConstantTimeEqual(a, b, sizeof a));
  // The difference sits in the last byte, so a comparison that stops early would miss it.
  b[31] ^= 1;
  EXPECT_FALSE(ConstantTimeEqual(a, b, sizeof a));
  UINTN out;
  EXPECT_TRUE(AddOverflows(~0ULL, 1, &out));
  EXPECT_FALSE(MulOverflows(4096, 16, &out));
  EXPECT_EQ(out, 65536u);
}
