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

TEST(CheckGlobalVariable, NullNameIsRefused) { EXPECT_FALSE(CheckGlobalVariable(nullptr, 0x07)); }

TEST(CheckGlobalVariable, EveryTableRowIsAllowedWithItsAttributesOnly) {
  for (UINTN i = 0; i < kGlobalVariableCount; ++i) {
    const GlobalVariableRule& rule = GlobalVariableTable[i];
    ASSERT_NE(rule.Name, nullptr);
    EXPECT_TRUE(CheckGlobalVariable(rule.Name, rule.Attributes)) << i;
    for (UINT32 other : {0x01u, 0x03u, 0x06u, 0x07u, 0x27u}) {
      if (other == rule.Attributes) continue;
      EXPECT_FALSE(CheckGlobalVariable(rule.Name, other)) << i << " with " << other;
    }
  }
}

}  // namespace
