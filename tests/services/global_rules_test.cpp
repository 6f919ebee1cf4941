/*
 * Checks CheckGlobalVariable from two sides: with hand-picked name and attribute pairs, and by
 * walking the driver's own tables. The walking tests keep a second copy of the table rows and of
 * the numbered-name prefixes, compare it entry by entry with GlobalVariableTable and
 * GlobalVariablePatterns, and then feed each entry to the check with its own attributes and with
 * the other values up to 0x3F. Row order matters, because one index reads both copies. The check
 * takes a name and attributes alone, so the tests set up no store.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/global_variable_rules.h"

namespace {

struct GlobalCase {
  std::u16string name;
  UINT32 attributes;
  bool allowed;
  const char* why;
};

// Attributes have to match exactly, not merely include the required bits: 0x47 is 0x07 plus the
// append bit 0x40 and is refused. BootNext has the shape of a numbered option, Boot plus four
// characters, but they are not hex digits, so it depends on its table row.
const GlobalCase kCases[] = {
    {u"Lang", 0x07, true, "table row, exact attributes"},
    {u"Lang", 0x06, false, "table row, other attributes"},
    {u"Lang", 0x47, false, "append bit is removed by the caller, not here"},
    {u"KEK", 0x27, true, "authenticated row"},
    {u"KEK", 0x07, false, "authenticated row without the time-based bit"},
    {u"PK", 0x27, true, "two-character name found in the table"},
    {u"OsRecoveryOrder", 0x27, true, "last authenticated row"},
    {u"DeployedMode", 0x06, true, "last row of the table"},
    {u"LangCodes", 0x06, true, "first row of the table"},
    {u"lang", 0x07, false, "names compare case-sensitively"},
    {u"Boot0001", 0x07, true, "numbered boot option"},
    {u"Boot0001", 0x06, false, "numbered boot option, wrong attributes"},
    {u"Boot00aF", 0x07, true, "lower- and upper-case hex digits"},
    {u"Boot00G1", 0x07, false, "non-hex digit"},
    {u"Boot00011", 0x07, false, "one digit too many"},
    {u"Boot001", 0x07, false, "one digit too few"},
    {u"Boot", 0x07, false, "prefix alone, four characters"},
    {u"Key", 0x07, false, "short name not in the table"},
    {u"", 0x07, false, "empty name"},
    {u"BootOrder", 0x07, true, "BootOrder comes from the table, not the pattern"},
    {u"BootNext", 0x06, false, "BootNext is Boot + four non-hex characters"},
    {u"BootFFFF", 0x07, true, "highest option number"},
    {u"Driver1234", 0x07, true, "driver option"},
    {u"Driver12345", 0x07, false, "driver option, too long"},
    {u"Key0000", 0x07, true, "hot key"},
    {u"SysPrep00A0", 0x07, true, "system preparation option"},
    {u"PlatformRecovery0001", 0x06, true, "platform recovery is volatile"},
    {u"PlatformRecovery0001", 0x07, false, "platform recovery with NV"},
    {u"PlatformRecoveryZZZZ", 0x06, false, "platform recovery, non-hex"},
    {u"Xoot0001", 0x07, false, "prefix differs"},
    {u"SysPrepOrder", 0x07, true, "SysPrepOrder from the table"},
    {u"SysPrepOrdeX", 0x07, false, "SysPrep + four non-hex characters"},
};

TEST(CheckGlobalVariable, TableOfCases) {
  for (const GlobalCase& c : kCases) {
    EXPECT_EQ(CheckGlobalVariable(reinterpret_cast<const CHAR16*>(c.name.c_str()), c.attributes),
              c.allowed)
        << c.why;
  }
}

// 0x07 is right for many names, so the refusal comes from the null pointer and not from the
// attributes.
TEST(CheckGlobalVariable, NullNameIsRefused) { EXPECT_FALSE(CheckGlobalVariable(nullptr, 0x07)); }

// The global variables and the attributes each must carry, written out here on their own so
// that a wrong, missing or extra row of the driver's table fails the test.
struct GlobalRow {
  const char16_t* name;
  UINT32 attributes;
};
const GlobalRow kGlobalRows[] = {
    {u"LangCodes", 0x06},         {u"Lang", 0x07},
    {u"Timeout", 0x07},           {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07},      {u"ConIn", 0x07},
    {u"ConOut", 0x07},            {u"ErrOut", 0x07},
    {u"ConInDev", 0x06},          {u"ConOutDev", 0x06},
    {u"ErrOutDev", 0x06},         {u"BootOrder", 0x07},
    {u"BootNext", 0x07},          {u"BootCurrent", 0x06},
    {u"BootOptionSupport", 0x06}, {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07},      {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06}, {u"OsIndications", 0x07},
    {u"SetupMode", 0x06},         {u"KEK", 0x27},
    {u"PK", 0x27},                {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},        {u"KEKDefault", 0x06},
    {u"PKDefault", 0x06},         {u"dbDefault", 0x06},
    {u"dbxDefault", 0x06},        {u"dbtDefault", 0x06},
    {u"VendorKeys", 0x06},        {u"dbrDefault", 0x06},
    {u"OsRecoveryOrder", 0x27},   {u"AuditMode", 0x06},
    {u"DeployedMode", 0x06},
};
// Prefixes of the numbered names, in the order of GlobalVariablePatterns. Four hex digits follow
// each one, as in Boot0001.
const GlobalRow kPatterns[] = {
    {u"Boot", 0x07}, {u"Driver", 0x07}, {u"Key", 0x07}, {u"SysPrep", 0x07},
    {u"PlatformRecovery", 0x06},
};

const CHAR16* Name16(const char16_t* s) { return reinterpret_cast<const CHAR16*>(s); }

TEST(CheckGlobalVariable, EveryRowIsAllowedWithItsAttributesOnlyAndInOrder) {
  // A row missing from or added to either side stops the build here, before the loop can index
  // past the shorter array.
  static_assert(sizeof(kGlobalRows) / sizeof(kGlobalRows[0]) == kGlobalVariableCount);
  for (UINTN i = 0; i < kGlobalVariableCount; ++i) {
    const GlobalRow& row = kGlobalRows[i];
    const std::u16string name(row.name);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(GlobalVariableTable[i].Name)), name)
        << i;
    EXPECT_EQ(GlobalVariableTable[i].Attributes, row.attributes) << i;
    EXPECT_TRUE(CheckGlobalVariable(Name16(row.name), row.attributes)) << i;
    // The 64 values 0x00 to 0x3F cover each combination of the low six bits; the row's own value
    // is skipped and the other 63 must be refused. For Lang with 0x07 that includes 0x06 and 0x27.
    // The append bit 0x40 lies outside this range and has its own case in kCases.
    for (UINT32 other = 0; other <= 0x3F; ++other) {
      if (other == row.attributes) continue;
      EXPECT_FALSE(CheckGlobalVariable(Name16(row.name), other)) << i << " with " << other;
    }
  }
}

TEST(CheckGlobalVariable, EveryPatternTakesFourHexDigitsWithItsAttributesOnly) {
  static_assert(sizeof(kPatterns) / sizeof(kPatterns[0]) == kGlobalVariablePatternCount);
  for (UINTN i = 0; i < kGlobalVariablePatternCount; ++i) {
    const std::u16string prefix(kPatterns[i].name);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(GlobalVariablePatterns[i].Name)),
              prefix)
        << i;
    // The suffixes reach both ends of the range, 0000 and FFFF, and use both letter cases.
    for (const char16_t* digits : {u"0000", u"09af", u"ABCD", u"FFFF"}) {
      const std::u16string name = prefix + digits;
      EXPECT_TRUE(CheckGlobalVariable(Name16(name.c_str()), kPatterns[i].attributes)) << i;
      for (UINT32 other = 0; other <= 0x3F; ++other) {
        if (other == kPatterns[i].attributes) continue;
        EXPECT_FALSE(CheckGlobalVariable(Name16(name.c_str()), other)) << i << " with " << other;
      }
    }
    // Attributes are correct here, so the suffix causes the refusal: g lies just past the hex
    // letters, a blank and an x stand at an inner and the first position, and 000 and 00000 miss
    // the length of four by one.
    for (const char16_t* digits : {u"000g", u"00 1", u"x000", u"000", u"00000"}) {
      const std::u16string name = prefix + digits;
      EXPECT_FALSE(CheckGlobalVariable(Name16(name.c_str()), kPatterns[i].attributes))
          << i << " " << std::string(name.begin(), name.end());
    }
  }
}

}  // namespace
