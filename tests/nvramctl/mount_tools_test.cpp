// efibootmgr, efivar and mokutil, unchanged, on an image mounted with nvramctl mount; afterwards
// nvramctl export shows exactly what they wrote.
#include <random>

#include "mount_fixture.h"

namespace nvramctl_test {
namespace {

std::string Global(const std::string& name) { return name + "-" + kGlobalGuid; }

// The hex of a UCS-2 text without terminator.
std::string Ucs2Hex(const std::string& text) {
  std::string hex;
  for (char c : text) {
    char unit[5];
    std::snprintf(unit, sizeof(unit), "%02x00", static_cast<unsigned char>(c));
    hex += unit;
  }
  return hex;
}

// A load option's hex: its attributes (active 01000000 or not 00000000), then the path-list
// length, then the description.
void ExpectLoadOption(const ExportMap& vars, const std::string& boot, bool active, const std::string& label) {
  ASSERT_EQ(vars.count(Global(boot)), 1u) << boot;
  const std::string& data = vars.at(Global(boot)).data;
  EXPECT_EQ(data.substr(0, 8), active ? "01000000" : "00000000") << boot;
  EXPECT_EQ(data.substr(12, label.size() * 4 + 4), Ucs2Hex(label) + "0000") << boot;
}

TEST_F(MountTest, EfibootmgrCreatesReordersAndDeletesBootEntries) {
  ExportMap before = Export();
  MOUNT_OR_SKIP({}, /*daemon=*/true);
  BootTarget disk = BootDisk();
  ASSERT_FALSE(disk.arguments.empty());
  for (const char* label : {"one", "two", "three"}) {
    Tool("efibootmgr -q -c " + disk.arguments + " -L " + label + " -l '\\EFI\\" + label + ".efi'");
  }
  EXPECT_EQ(Tool("efibootmgr").out,
            "BootOrder: 0002,0001,0000\nBoot0000* one\nBoot0001* two\nBoot0002* three\n");
  Tool("efibootmgr -q -o 0000,0001,0002");
  Tool("efibootmgr -q -n 0002");
  Tool("efibootmgr -q -t 7");
  std::istringstream verbose(Tool("efibootmgr -v").out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(verbose, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "BootNext: 0002");
  EXPECT_EQ(lines[1], "Timeout: 7 seconds");
  EXPECT_EQ(lines[2], "BootOrder: 0000,0001,0002");
  const char* labels[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    // The device path efibootmgr built, decoded back from the variable.
    std::string decoded = "Boot000" + std::to_string(i) + "* " + labels[i] + "\t" + disk.decoded;
    EXPECT_EQ(lines[3 + i].substr(0, decoded.size()), decoded);
    if (disk.names_file) EXPECT_EQ(lines[3 + i], decoded + labels[i] + ".efi)");
  }
  // (efibootmgr 17 refuses -N and -A once the entry numbers have a gap: the delete comes last.)
  Tool("efibootmgr -q -N");
  Tool("efibootmgr -q -A -b 0002");
  Tool("efibootmgr -q -b 0001 -B");
  EXPECT_EQ(Tool("efibootmgr").out, "Timeout: 7 seconds\nBootOrder: 0000,0002\nBoot0000* one\nBoot0002  three\n");
  Unmount();

  // The image holds exactly those variables, with the attributes efibootmgr gave them.
  ExportMap after = Export();
  ExportMap expected = before;
  expected[Global("Timeout")] = {7, "0700"};
  expected[Global("BootOrder")] = {7, "00000200"};
  expected[Global("Boot0000")] = {7, after[Global("Boot0000")].data};
  expected[Global("Boot0002")] = {7, after[Global("Boot0002")].data};
  EXPECT_EQ(after, expected);
  ExpectLoadOption(after, "Boot0000", true, "one");
  ExpectLoadOption(after, "Boot0002", false, "three");

  ExpectNoTornRecord();
}

TEST_F(MountTest, EfivarListsPrintsWritesAndAppends) {
  ExportMap before = Export();
  MOUNT_OR_SKIP();
  const std::string vendor = "5a1e5a1e-0001-4abc-0102-030405060708";
  WriteText(Path("abc.bin"), "abc");
  WriteText(Path("lang1.bin"), "en-US");
  WriteText(Path("lang2.bin"), "de-DE");
  WriteText(Path("order.bin"), std::string("\x00\x00", 2));
  WriteText(Path("more.bin"), std::string("\x01\x00", 2));

  Tool("efivar -w -n " + vendor + "-Counter -f abc.bin -t 7");
  Tool("efivar -w -n " + std::string(kGlobalGuid) + "-PlatformLang -f lang1.bin -t 7");
  Tool("efivar -w -n " + std::string(kGlobalGuid) + "-PlatformLang -f lang2.bin -t 7");
  Tool("efivar -w -n " + std::string(kGlobalGuid) + "-BootOrder -f order.bin -t 7");
  Tool("efivar -a -n " + std::string(kGlobalGuid) + "-BootOrder -f more.bin");

  std::string listed = Tool("efivar -l").out;
  for (const std::string& name : {vendor + "-Counter", std::string(kGlobalGuid) + "-PlatformLang",
                                  std::string(kGlobalGuid) + "-BootOrder"}) {
    EXPECT_NE(listed.find(name + "\n"), std::string::npos) << name << " in:\n" << listed;
  }
  EXPECT_EQ(Tool("efivar -p -n " + vendor + "-Counter").out,
            "GUID: " + vendor + "\nName: \"Counter\"\nAttributes:\n\tNon-Volatile\n\tBoot Service Access\n"
            "\tRuntime Service Access\nValue:\n00000000  61 62 63                                          |abc             |\n");
  std::string order = Tool("efivar -p -n " + std::string(kGlobalGuid) + "-BootOrder").out;
  EXPECT_NE(order.find("00000000  00 00 01 00 "), std::string::npos) << "appended:\n" << order;
  Unmount();

  ExportMap expected = before;
  expected["Counter-" + vendor] = {7, "616263"};
  expected[Global("PlatformLang")] = {7, "64652d4445"};
  expected[Global("BootOrder")] = {7, "00000100"};
  EXPECT_EQ(Export(), expected);
}

// mokutil reads SecureBoot and SetupMode; what it reports must be what the variable service
// holds, read here through the communication buffer on the same image.
TEST_F(MountTest, MokutilReportsTheSecureBootState) {
  std::filesystem::copy_file(Path("nv.img"), Path("copy.img"));
  std::vector<nlohmann::json> state =
      JsonLines(Ok({"run", "copy.img", "-"}, "get SecureBoot global\nget SetupMode global\n").out);
  ASSERT_EQ(state.size(), 2u);
  std::string expected;
  if (state[0]["status"] != "EFI_SUCCESS") {
    expected = "This system doesn't support Secure Boot\n";
  } else {
    bool setup = state[1]["status"] == "EFI_SUCCESS" && state[1]["data"] == "01";
    expected = state[0]["data"] == "01" && !setup ? "SecureBoot enabled\n"
                                                  : std::string("SecureBoot disabled\n") +
                                                        (setup ? "Platform is in Setup Mode\n" : "");
  }
  MOUNT_OR_SKIP();
  Outcome o = Shell("mokutil --sb-state");
  EXPECT_EQ(o.out + o.err, expected) << "SecureBoot: " << state[0].dump() << ", SetupMode: " << state[1].dump();
}

// What the platform says is what it enforces: a fresh image has no PK, so it is in Setup mode
// and mokutil says so; an image whose defaults store brings PK is in User mode.
TEST_F(MountTest, MokutilSaysSetupModeOnAFreshImageAndEnabledWithADefaultsPk) {
  MOUNT_OR_SKIP();
  Outcome fresh = Shell("mokutil --sb-state");
  EXPECT_EQ(fresh.out + fresh.err, "SecureBoot disabled\nPlatform is in Setup Mode\n");
  Unmount();

  Ok({"esl", "pk.esl", "--cert", FixturePath("secureboot/pk.crt").string()});
  WriteText(Path("defaults.json"),
            R"({"std": [{"name": "PK", "guid": "global", "attributes": 39, "file": "pk.esl"}]})");
  std::filesystem::remove(Path("nv.img"));
  Ok({"create", "nv.img", "--defaults-from", "defaults.json"});
  MOUNT_OR_SKIP();
  Outcome keyed = Shell("mokutil --sb-state");
  EXPECT_EQ(keyed.out + keyed.err, "SecureBoot enabled\n");
}

// A stream of efibootmgr writes, the mount killed with SIGKILL in its middle: the image opens,
// and every write efibootmgr saw answered is in it.
TEST_F(MountTest, KilledMidStreamKeepsEveryAnsweredWrite) {
  MOUNT_OR_SKIP();
  BootTarget disk = BootDisk();
  ASSERT_FALSE(disk.arguments.empty());
  // Each command writes Boot#### and then BootOrder; one that exits 0 had both answered. The
  // stream is long enough that a test process starved by a loaded machine still kills it midway.
  constexpr size_t kStream = 1000;
  std::string loop = "for i in $(seq 1 " + std::to_string(kStream) + "); do efibootmgr -q -c " + disk.arguments +
                     " -L entry$i -l '\\EFI\\e.efi' || exit 0; echo $i >> answered.txt; done";
  WriteText(Path("answered.txt"), "");
  pid_t writer = Spawn({"sh", "-c", "cd " + Quote(dir_.string()) + " && export EFIVARFS_PATH=" +
                                        Quote(EfivarfsPath()) + " && " + loop},
                       Path("writer.out"), Path("writer.err"));
  ASSERT_GT(writer, 0);
  bool streaming = PollFor(120, [&] { return ReadText(Path("answered.txt")).size() >= 8; });
  // Somewhere inside the next command (one takes some 100 ms under the sanitizers): the seed
  // names the moment.
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill delay seed " + std::to_string(seed));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::mt19937(seed)() % 150));
  KillServerLeavingTheMount();
  std::optional<int> writer_status = WaitBounded(writer, 60);
  if (!writer_status) {
    kill(writer, SIGKILL);
    WaitBounded(writer, 10);
  }
  UnmountDeadServer();
  ASSERT_TRUE(streaming) << "efibootmgr did not get going: " << ReadText(Path("writer.err"));
  ASSERT_TRUE(writer_status.has_value()) << "efibootmgr hung on the dead mount";

  std::vector<std::string> answered;
  std::istringstream lines(ReadText(Path("answered.txt")));
  for (std::string n; std::getline(lines, n);) answered.push_back(n);
  ASSERT_GE(answered.size(), 3u);
  ASSERT_LT(answered.size(), kStream) << "the kill came after the stream ended";

  ExpectNoTornRecord();       // the image holds what the flash held after a whole write
  ExportMap after = Export();  // boots the machine on the image: it opens
  ASSERT_EQ(after.count(Global("BootOrder")), 1u);
  const std::string& order = after[Global("BootOrder")].data;
  for (size_t i = 0; i < answered.size(); ++i) {
    // entryN went into Boot(N-1): efibootmgr takes the lowest free number.
    char boot[16], entry[8];
    std::snprintf(boot, sizeof(boot), "Boot%04zX", i);
    std::snprintf(entry, sizeof(entry), "%02zx%02zx", i & 0xFF, i >> 8);
    ExpectLoadOption(after, boot, true, "entry" + answered[i]);
    EXPECT_NE(order.find(entry), std::string::npos) << boot << " in BootOrder " << order;
  }
}

}  // namespace
}  // namespace nvramctl_test
