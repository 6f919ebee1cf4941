// A write the variable service refuses says which rule refused it, on the one error line after
// the status, and leaves the image as it was.
#include <algorithm>

#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

const char* kVendor = "5A1E5A1E-0001-4ABC-0102-030405060708";

struct RefusalCase {
  const char* what;
  std::vector<std::string> words;
  const char* status;
  const char* rule;
};

TEST_F(NvramctlTest, ARefusedWriteNamesTheRuleThatRefusedIt) {
  Ok({"create", "nv.img", "--size", "16K"});
  Ok({"set", "nv.img", "Kept", kVendor, "--attrs", "NV|BS", "--hex", "01"});
  WriteText(Path("big.bin"), std::string(17000, 'a'));
  WriteText(Path("huge.bin"), std::string(0x10000, 'b'));
  WriteText(Path("d.txt"), "[std]\nTimeout global NV|BS|RT 0500\n[mfg]\nTimeout global NV|BS|RT 0100\n");
  Ok({"create", "d.img", "--size", "64K", "--defaults-from", "d.txt"});
  std::vector<uint8_t> before = ReadBytes(Path("nv.img"));
  std::vector<uint8_t> beforeDefaults = ReadBytes(Path("d.img"));
  const RefusalCase cases[] = {
      {"global attributes", {"set", "nv.img", "BootOrder", "global", "--attrs", "NV|BS", "--hex", "0100"},
       "EFI_INVALID_PARAMETER", "failed: the global variable \"BootOrder\" takes attributes NV|BS|RT (0x7), not NV|BS (0x3)"},
      {"numbered global name", {"set", "nv.img", "Boot00G1", "global", "--hex", "00"},
       "EFI_INVALID_PARAMETER", "\"Boot00G1\" is no Boot#### name: the last four characters must be hex digits"},
      {"unknown global name", {"set", "nv.img", "MyVar", "global", "--hex", "00"},
       "EFI_INVALID_PARAMETER", "\"MyVar\" is not a variable a caller may write under EFI_GLOBAL_VARIABLE"},
      {"runtime without boot service", {"set", "nv.img", "X", kVendor, "--attrs", "NV|RT", "--hex", "00"},
       "EFI_INVALID_PARAMETER", "runtime access (RT) needs boot-service access (BS) too"},
      {"undefined attribute bit", {"set", "nv.img", "X", kVendor, "--attrs", "0x87", "--hex", "00"},
       "EFI_INVALID_PARAMETER", "attribute bits 0x80 are not defined"},
      {"signature database", {"set", "nv.img", "db", "security", "--hex", "00"},
       "EFI_INVALID_PARAMETER", "\"db\" takes attributes NV|BS|RT|AT (0x27), not NV|BS|RT (0x7)"},
      {"hardware error record", {"set", "nv.img", "HwErrRec01", "hardware-error", "--attrs", "0x0F", "--hex", "00"},
       "EFI_INVALID_PARAMETER", "HwErrRec#### (four hex digits)"},
      {"other store", {"set", "nv.img", "Kept", kVendor, "--attrs", "BS", "--hex", "02"},
       "EFI_INVALID_PARAMETER", "the variable exists as non-volatile (NV|BS (0x3)): a write that asks for the other store"},
      {"above the service's maximum", {"set", "nv.img", "Big", kVendor, "--file", "big.bin"},
       "EFI_OUT_OF_RESOURCES", "is above the maximum variable size"},
      {"above the largest record", {"set", "nv.img", "Huge", kVendor, "--file", "huge.bin"},
       "EFI_OUT_OF_RESOURCES", "a value of 65536 bytes is above the largest record (65535 bytes)"},
      {"delete of nothing", {"delete", "nv.img", "Missing", kVendor},
       "EFI_NOT_FOUND", "there is no such variable to delete"},
      {"delete of a default", {"delete", "d.img", "Timeout", "global"},
       "EFI_NOT_FOUND", "the variable exists only as a default, and a default cannot be deleted"},
      {"DeployedMode in Setup mode (a fresh image has no PK)",
       {"set", "nv.img", "DeployedMode", "global", "--attrs", "BS|RT", "--hex", "01"},
       "EFI_WRITE_PROTECTED", "in Setup mode DeployedMode cannot be changed to that value"},
      {"defaults store", {"delete", "d.img", "MfgDefaults", "defaults"},
       "EFI_WRITE_PROTECTED", "StdDefaults and MfgDefaults cannot be deleted"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Run(c.words);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.err.rfind(std::string("nvramctl: ") + c.status + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.rule), std::string::npos) << o.err;
    EXPECT_EQ(ReadBytes(Path("nv.img")), before);
    EXPECT_EQ(ReadBytes(Path("d.img")), beforeDefaults);
  }
  // The size rule quotes the figure QueryVariableInfo gives for the request's attributes.
  nlohmann::json q = nlohmann::json::parse(Ok({"query", "nv.img", "--json"}).out);
  Outcome o = Run({"set", "nv.img", "Big", kVendor, "--file", "big.bin"});
  EXPECT_NE(o.err.find("maximum variable size " + std::to_string(q["maximum_variable_size"].get<uint64_t>()) +
                       " that QueryVariableInfo reports for NV|BS|RT"),
            std::string::npos)
      << o.err;
}

TEST_F(NvramctlTest, ARunScriptAnswersARefusalWithItsRule) {
  Ok({"create", "nv.img", "--size", "64K"});
  WriteText(Path("s.txt"), "set BootOrder global BS 0100 => EFI_INVALID_PARAMETER\nset BootOrder global 7 0100\n"
                           "delete Missing global => EFI_NOT_FOUND\n");
  std::vector<nlohmann::json> a = JsonLines(Ok({"run", "nv.img", "s.txt"}).out);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["rule"], "the global variable \"BootOrder\" takes attributes NV|BS|RT (0x7), not BS (0x2)");
  EXPECT_FALSE(a[1].contains("rule"));
  EXPECT_EQ(a[2]["rule"], "there is no such variable to delete");
}

}  // namespace
}  // namespace nvramctl_test
