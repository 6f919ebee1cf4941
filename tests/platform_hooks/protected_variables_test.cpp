/*
 * Pins down the list of protected variables and the lookup that answers whether a name and GUID
 * pair is on it. The expected rows are kept as text, and Parse turns their GUIDs into binary form
 * when a test runs. One test compares ProtectedVariableTable with those rows position by position,
 * and the others call IsProtectedVariable with listed pairs, near misses, null pointers and
 * unaligned copies. The tests share only constant data, so they can run in any order. A change to
 * the table needs the same change in kExpected, at the same position.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "common/guid.h"
#include "common/guids.h"
#include "platform_hooks/protected_variables.h"

namespace {

// One expected row. The GUID stays a string so that a mistyped byte in the table's binary form
// shows up as a mismatch instead of being copied into the test.
struct TextEntry {
  std::u16string name;
  const char* guid;
};

// The board's list written out in registry text form, independently of the table's initialisers.
const TextEntry kExpected[] = {
    {u"StdDefaults", "4599D26F-1A11-49B8-B91F-858745CFF824"},
    {u"HobRomImage", "DDE1BC72-D45E-4209-AB85-14462D2F5074"},
    {u"TcgInternalSyncFlag", "F3ED95DF-828E-41C7-BCA0-16C41965A634"},
    {u"PegGen3PresetSearchData", "40312829-7891-4ABD-B200-0C541B061939"},
    {u"MrcS3Resume", "87F22DCB-7304-4105-BB7C-317143CCC23B"},
    {u"AcpiGlobalVariable", "C020489E-6DB2-4EF2-9AA5-CA06FC11D36A"},
    {u"FPDT_Variable", "01368881-C4AD-4B1D-B631-D57A8EC8DB6B"},
    {u"SbAslBufferPtrVar", "01F33C25-764D-43EA-AEEA-6B5A41F3F3E8"},
    {u"SioSerialPortsLocationVar", "560BF58A-1E0D-4D7E-953F-2980A261E031"},
    {u"PciSerialPortsLocationVar", "560BF58A-1E0D-4D7E-953F-2980A261E031"},
    {u"MemCeil.", "40312829-7891-4ABD-B200-0C541B061939"},
    {u"PttInfoVariable", "9E6EAE27-C452-49E6-99D9-B45D1CF91C5A"},
    {u"ConsoleLock", "368CDA0D-CF31-4B9B-8CF6-E7D1BFFF157E"},
    {u"SetupAmtFeatures", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {u"NetworkStackVar", "D1405D16-7AFC-4695-BB12-41459D3695A2"},
    {u"SecureBootSetup", "7B59104A-C00D-4158-87FF-F04D6396A915"},
    {u"SdioDevConfiguration", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {u"IgdVBIOSRevH", "DB9A1E3D-45CB-4ABB-853B-E5387FDB2E2D"},
    {u"IgdVBIOSRevL", "DB9A1E3D-45CB-4ABB-853B-E5387FDB2E2D"},
    {u"LegacyDevOrder", "A56074DB-65FE-45F7-BD21-2D2BDD8E9652"},
    {u"OldLegacyDevOrder", "A56074DB-65FE-45F7-BD21-2D2BDD8E9652"},
    {u"AcpiGlobalVariable", "AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E"},
    {u"PetAlertCfg", "D54F49F6-0DD4-4276-B09C-DFE1FD8085F0"},
    {u"MeBiosExtensionSetup", "1BAD711C-D451-4241-B1F3-8537812E0C70"},
    {u"PreviousMemoryTypeInformation", "4C19049F-4137-4DD3-9C10-8B97A83FFDFA"},
    {u"VEXKelSetup", "C811FA38-42C8-4579-A9BB-60E94EDDFB34"},
    {u"IccAdvancedSetupDataVar", "7B77FB8B-1E0D-4D7E-953F-3980A261E077"},
    {u"UsbSupport", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {u"MemoryTypeInformation", "4C19049F-4137-4DD3-9C10-8B97A83FFDFA"},
    {u"Setup", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {u"PchInit", "E6C2F70A-B604-4877-85BA-DEEC89E117EB"},
    {u"MeSetupStorage", "5432122D-D034-49D2-A6DE-65A829EB4C74"},
    {u"CpuSetup", "B08F97FF-E6E8-4193-A997-5E9E9B0ADB32"},
    {u"SaSetup", "72C5E28C-7783-43A1-8767-FAD73FCCAFA4"},
    {u"PchSetup", "4570B7F1-ADE8-4943-8DC3-406472842384"},
    {u"MeSetup", "5432122D-D034-49D2-A6DE-65A829EB4C74"},
    {u"SiSetup", "AAF8E719-48F8-4099-A6F7-645FBD694C3D"},
    {u"SetUpdateCountVar", "81C76078-BFDE-4368-9790-570914C01A65"},
    {u"VexHardwareSignatureSetupUpdateCountVar", "81C76078-BFDE-4368-9790-570914C01A65"},
    {u"LastKnownGoodConfig", "C54906F9-EB09-4457-A007-4154652FCFA5"},
    {u"UserDefaults", "C54906F9-EB09-4457-A007-4154652FCFA5"},
    {u"FactoryDefaults", "C54906F9-EB09-4457-A007-4154652FCFA5"},
    {u"MPDTContent", "56C2A9A8-2663-4227-A480-822593986790"},
    {u"TarnEdiagsEnabled", "417ACEE0-6FA9-4A82-99D7-F9B1DD271E48"},
    {u"VexGopPolicySetupData", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {u"VexGopOutputDp", "01368881-C4AD-4B1D-B631-D57A8EC8DB6B"},
    {u"DebuggerSerialPortsEnabledVar", "97CA1A5B-B760-4D1F-A54B-D19092032C90"},
    {u"DriverHealthCount", "7459A7D4-6533-4480-BBA7-79E25A4443C9"},
    {u"DriverHlthEnable", "0885F288-418C-4BE1-A6AF-8BAD61DA08FE"},
    {u"FPDT_Variable", "01368881-C4AD-4B1D-B631-D57A8EC8DB6B"},
    {u"MBPDataPoint", "818F6BF7-9B70-406E-A8F1-5742274B9532"},
    {u"MeBiosExtensionSetup", "1BAD711C-D451-4241-B1F3-8537812E0C70"},
    {u"NBPlatformData", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {u"NBGopPlatformData", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {u"PCI_COMMON", "ACA9F304-21E2-4852-9875-7FF4881D67A5"},
    {u"SerialPortsEnabledVar", "560BF58A-1E0D-4D7E-953F-2980A261E031"},
    {u"TPM_NVSelection", "8E1A7A52-DF0D-460D-A825-D08ACF2BB44D"},
    {u"UsbMassDevValid", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {u"UsbMassDevNum", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {u"LastBoot", "B540A530-6978-4DA7-91CB-7207D764D262"},
    {u"FastBootOption", "B540A530-6978-4DA7-91CB-7207D764D262"},
    {u"SetupCpuFeatures", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
};

// Converts a row's GUID text. The result starts zeroed, and a parse failure is recorded against
// the offending text while the caller carries on with whatever the guid then holds.
EFI_GUID Parse(const char* text) {
  EFI_GUID guid{};
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so does
  // not compile in a function that returns EFI_GUID.
  EXPECT_TRUE(ParseGuid(text, &guid)) << text;
  return guid;
}

// Lends out the string's own null-terminated buffer without copying it, so the pointer is good
// only while the string lives and is not modified.
const CHAR16* Name(const std::u16string& s) { return reinterpret_cast<const CHAR16*>(s.c_str()); }

TEST(ProtectedVariableTable, HoldsTheBoardListInOrder) {
  // Must be fatal: the loop below indexes kExpected with the table's count, and would read past
  // its end if the table were longer.
  ASSERT_EQ(std::size(kExpected), kProtectedVariableCount);
  for (UINTN i = 0; i < kProtectedVariableCount; ++i) {
    const ProtectedVariable& entry = ProtectedVariableTable[i];
    // The u16string is built up to the terminator of entry.Name, so the comparison covers the
    // whole name, and the row index is printed on a mismatch.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(entry.Name)), kExpected[i].name) << i;
    EFI_GUID guid = Parse(kExpected[i].guid);
    EXPECT_TRUE(GuidEquals(&entry.VendorGuid, &guid)) << i;
  }
}

// Repeated rows, such as FPDT_Variable with the same GUID, are simply looked up twice. Names that
// share a GUID must each be found under it.
TEST(IsProtectedVariable, EveryEntryIsProtected) {
  for (const TextEntry& e : kExpected) {
    EFI_GUID guid = Parse(e.guid);
    EXPECT_TRUE(IsProtectedVariable(Name(e.name), &guid));
  }
}

TEST(IsProtectedVariable, NameAndGuidMustBothMatchWhole) {
  struct Case {
    std::u16string name;
    EFI_GUID guid;
    bool expected;
    const char* why;
  };
  // AcpiGlobalVariable is listed twice, first under C020489E-... and later under this GUID. A
  // lookup that gave up at the first matching name would wrongly answer false here.
  const EFI_GUID acpiSecond = Parse("AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E");
  // "Setu" catches a comparison that stops at the end of the argument, and "SetupX" one that stops
  // at the end of the table's name.
  const Case cases[] = {
      {u"Setup", SetupVariableGuid, true, "plain entry"},
      {u"Setup", EFI_GLOBAL_VARIABLE, false, "right name, other GUID"},
      {u"setup", SetupVariableGuid, false, "case differs"},
      {u"Setu", SetupVariableGuid, false, "prefix of an entry"},
      {u"SetupX", SetupVariableGuid, false, "entry is a prefix of the name"},
      {u"", SetupVariableGuid, false, "empty name"},
      {u"AcpiGlobalVariable", acpiSecond, true, "shared name, second GUID"},
      {u"StdDefaults", DefaultsGuid, true, "defaults store variable"},
      {u"MfgDefaults", DefaultsGuid, false, "the other defaults store is not listed"},
      {u"MemCeil.", Parse("40312829-7891-4ABD-B200-0C541B061939"), true, "name with a dot"},
      {u"MemCeil", Parse("40312829-7891-4ABD-B200-0C541B061939"), false, "without the dot"},
      {u"SecureBootSetup", SecureBootSetupGuid, true, "secure boot setup"},
      {u"Lang", EFI_GLOBAL_VARIABLE, false, "standard variable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsProtectedVariable(Name(c.name), &c.guid), c.expected) << c.why;
  }
}

TEST(IsProtectedVariable, NullArgumentsAreNotProtected) {
  // Only one argument is null in each call and the other belongs to the listed Setup entry, so
  // each null is tested by itself.
  EXPECT_FALSE(IsProtectedVariable(nullptr, &SetupVariableGuid));
  EXPECT_FALSE(IsProtectedVariable(u"Setup", nullptr));
}

TEST(IsProtectedVariable, UnalignedArgumentsCompareByValue) {
  // The buffer is aligned to 8, which makes offsets 1 and 33 certain to be odd addresses.
  alignas(8) unsigned char buffer[64] = {};
  const char16_t name[] = u"Setup";
  // sizeof(name) includes the terminator: six 2-byte units, so 12 bytes at offsets 1 to 12. The 16
  // GUID bytes then take 33 to 48, clear of the name and inside the 64.
  memcpy(buffer + 1, name, sizeof(name));
  memcpy(buffer + 33, &SetupVariableGuid, sizeof(EFI_GUID));
  // Both arguments are copies at new addresses, so a match has to come from their contents and not
  // from comparing pointers.
  EXPECT_TRUE(IsProtectedVariable(reinterpret_cast<const CHAR16*>(buffer + 1),
                                  reinterpret_cast<const EFI_GUID*>(buffer + 33)));
}

}  // namespace
