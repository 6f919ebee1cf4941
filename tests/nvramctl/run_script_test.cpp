// A scripted boot that uses every run command, answers checked field by field.
#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

constexpr const char* kVendor = "5A1E5A1E-0001-4ABC-0102-030405060708";

std::string Script() {
  std::string v = kVendor;
  return "# every command once\n"
         "set Lang global NV|BS|RT 656e67 => EFI_SUCCESS\n"        // 2
         "get Lang global\n"                                         // 3
         "get Lang global 1 => EFI_BUFFER_TOO_SMALL\n"               // 4
         "set Counter " + v + " NV|BS 01\n"                          // 5
         "set Counter " + v + " 3 02   # an update\n"               // 6
         "next Lang global\n"                                        // 7
         "query NV|BS|RT\n"                                          // 8
         "lock Counter " + v + "\n"                                  // 9
         "smi 03000000000000C0" "0700000000000000" + std::string(48, '0') + "\n"  // 10
         "smi 05000000000000C000000000 => EFI_INVALID_PARAMETER\n"   // 11
         "ready-to-lock\n"                                           // 12
         "set Counter " + v + " NV|BS 03 => EFI_WRITE_PROTECTED\n"   // 13
         "lock Other " + v + " => EFI_ACCESS_DENIED\n"               // 14
         "power-cut-after 1\n"                                       // 15
         "set Torn " + v + " NV|BS|RT 0102 => POWER_CUT\n"           // 16
         "get Torn " + v + " => EFI_NOT_FOUND\n"                     // 17
         "power-cut-after 1\n"                                       // 18
         "get Counter " + v + "\n"                                   // 19
         "set Later " + v + " NV|BS @later.bin\n"                    // 20
         "exit-boot-services\n"                                      // 21
         "get Counter " + v + " => EFI_NOT_FOUND\n"                  // 22
         "reboot\n"                                                  // 23
         "get Later " + v + "\n"                                     // 24
         "delete Counter " + v + "\n"                                // 25
         "next \"\" 00000000-0000-0000-0000-000000000000 8\n"        // 26
         "get Counter " + v + " => EFI_NOT_FOUND\n";                 // 27
}

TEST_F(NvramctlTest, ScriptedBootAnswersEveryCommand) {
  Ok({"create", "nv.img"});
  WriteText(Path("later.bin"), "\x05\x06");
  WriteText(Path("boot.txt"), Script());
  Outcome o = Ok({"run", "nv.img", "boot.txt"});
  std::vector<nlohmann::json> a = JsonLines(o.out);
  ASSERT_EQ(a.size(), 26u) << o.out;
  auto at = [&](unsigned line) -> const nlohmann::json& {
    for (const nlohmann::json& j : a) {
      if (j["line"] == line) return j;
    }
    ADD_FAILURE() << "no answer for line " << line;
    return a[0];
  };
  EXPECT_EQ(at(2), nlohmann::json::parse(R"({"line":2,"op":"set","status":"EFI_SUCCESS"})"));
  EXPECT_EQ(at(3), nlohmann::json::parse(
                       R"({"line":3,"op":"get","status":"EFI_SUCCESS","attributes":7,"size":3,"data":"656e67"})"));
  EXPECT_EQ(at(4)["status"], "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(at(4)["size"], 3);
  EXPECT_EQ(at(4)["attributes"], 7);
  const nlohmann::json& next = at(7);
  EXPECT_EQ(next["op"], "next");
  EXPECT_EQ(next["status"], "EFI_SUCCESS");
  EXPECT_EQ(next["name"], "Counter");
  EXPECT_EQ(next["guid"], kVendor);
  EXPECT_EQ(next["size"], 16);  // "Counter" and its NUL in UCS-2
  const nlohmann::json& query = at(8);
  EXPECT_EQ(query["status"], "EFI_SUCCESS");
  EXPECT_GT(query["maximum_storage"].get<uint64_t>(), query["remaining_storage"].get<uint64_t>());
  EXPECT_GT(query["maximum_variable_size"].get<uint64_t>(), 0u);
  EXPECT_EQ(at(9)["status"], "EFI_SUCCESS");
  // The raw QueryVariableInfo answers in its buffer: status 0, then the three sizes.
  const nlohmann::json& smi = at(10);
  EXPECT_EQ(smi["status"], "EFI_SUCCESS");
  std::string buffer = smi["buffer"];
  ASSERT_EQ(buffer.size(), 80u);
  EXPECT_EQ(buffer.substr(0, 16), "0000000000000000");
  EXPECT_EQ(buffer.substr(16, 8), "07000000");
  EXPECT_EQ(at(11)["buffer"], "020000000000008000000000");
  EXPECT_EQ(at(12), nlohmann::json::parse(R"({"line":12,"op":"ready-to-lock","status":"EFI_SUCCESS"})"));
  EXPECT_EQ(at(13)["status"], "EFI_WRITE_PROTECTED");
  EXPECT_EQ(at(14)["status"], "EFI_ACCESS_DENIED");
  EXPECT_EQ(at(15), nlohmann::json::parse(R"({"line":15,"op":"power-cut-after","status":"EFI_SUCCESS"})"));
  EXPECT_EQ(at(16)["status"], "POWER_CUT");
  EXPECT_EQ(at(16)["reboot_status"], "EFI_SUCCESS");
  EXPECT_EQ(at(17)["status"], "EFI_NOT_FOUND");
  // The read makes no flash write, so the cut never fires and is dropped: the write after it runs
  // whole. The lock of line 9 ended with the boot the cut took down.
  EXPECT_EQ(at(19)["data"], "02");
  EXPECT_EQ(at(20)["status"], "EFI_SUCCESS");
  EXPECT_EQ(at(21)["status"], "EFI_SUCCESS");
  EXPECT_EQ(at(22)["status"], "EFI_NOT_FOUND");  // boot-service only, hidden at runtime
  EXPECT_EQ(at(23), nlohmann::json::parse(R"({"line":23,"op":"reboot","status":"EFI_SUCCESS"})"));
  EXPECT_EQ(at(24)["data"], "0506");
  EXPECT_EQ(at(25)["status"], "EFI_SUCCESS");
  EXPECT_EQ(at(26)["status"], "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(at(26)["name"], "");
  EXPECT_EQ(at(26)["size"], 10);  // "Lang" and its NUL
  EXPECT_EQ(at(27)["status"], "EFI_NOT_FOUND");
  for (const nlohmann::json& j : a) {
    EXPECT_TRUE(j.contains("line") && j.contains("op") && j.contains("status")) << j.dump();
  }
}

TEST_F(NvramctlTest, RunKeepsItsWritesInTheImage) {
  Ok({"create", "nv.img"});
  WriteText(Path("one.txt"), "set BootOrder global NV|BS|RT 01000200\n");
  Ok({"run", "nv.img", "one.txt"});
  Outcome o = Ok({"get", "nv.img", "BootOrder", "global"});
  EXPECT_EQ(o.out, "01000200\n");
}

// A buffer SIZE the tool cannot allocate is that line's answer; the run goes on and the write answered
// before it stays on the image. Both from a file and from standard input.
TEST_F(NvramctlTest, AnUnallocatableSizeIsThatLinesAnswerAndEarlierWritesStay) {
  const std::string script = "set Lang global NV|BS|RT 656e67\n"
                             "get Lang global 18446744073709551615\n"
                             "next Lang global 1099511627776\n"
                             "get Lang global\n";
  WriteText(Path("s.txt"), script);
  for (const std::string& source : {std::string("s.txt"), std::string("-")}) {
    SCOPED_TRACE(source);
    Ok({"create", "nv.img", "--force"});
    Outcome o = Run({"run", "nv.img", source}, source == "-" ? script : "");
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err, "");
    std::vector<nlohmann::json> a = JsonLines(o.out);
    ASSERT_EQ(a.size(), 4u) << o.out;
    EXPECT_EQ(a[0]["status"], "EFI_SUCCESS");
    for (int i : {1, 2}) {
      EXPECT_EQ(a[i]["status"], "EFI_OUT_OF_RESOURCES") << a[i].dump();
      EXPECT_NE(a[i]["error"].get<std::string>().find("more than the tool can allocate"), std::string::npos);
    }
    EXPECT_EQ(a[3]["data"], "656e67");
    EXPECT_EQ(Ok({"get", "nv.img", "Lang", "global"}).out, "656e67\n");
  }
  // Foreseen by its expectation, the refusal is no failure of the run.
  Ok({"create", "nv.img", "--force"});
  WriteText(Path("e.txt"), "get Lang global 18446744073709551615 => EFI_OUT_OF_RESOURCES\n");
  Ok({"run", "nv.img", "e.txt"});
}

TEST_F(NvramctlTest, UnmetExpectationNamesTheLineAndFails) {
  Ok({"create", "nv.img"});
  WriteText(Path("s.txt"), "get Missing global => EFI_SUCCESS\nset Lang global 7 656e67\n");
  Outcome o = Run({"run", "nv.img", "s.txt"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("line 1"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("EFI_NOT_FOUND"), std::string::npos) << o.err;
  EXPECT_EQ(JsonLines(o.out).size(), 2u);  // the script goes on
}

TEST_F(NvramctlTest, StandardInputIsAnsweredLineByLine) {
  Ok({"create", "nv.img"});
  Outcome o = Run({"run", "nv.img", "-"}, "set Lang global 7 656e67\nbogus line\nget Lang global\n");
  EXPECT_EQ(o.exit_code, 1);  // the line that does not parse
  std::vector<nlohmann::json> a = JsonLines(o.out);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1]["op"], "error");
  EXPECT_EQ(a[1]["status"], "EFI_INVALID_PARAMETER");
  EXPECT_EQ(a[2]["data"], "656e67");
}

}  // namespace
}  // namespace nvramctl_test
