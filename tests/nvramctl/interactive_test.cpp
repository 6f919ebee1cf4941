// run IMAGE - answers each line before the next is read, so a program can drive a boot; power
// cuts leave the image in a state the next boot serves.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

// nvramctl run over two pipes: a line goes in, its answer is read back before the next is sent.
class Driver {
 public:
  Driver(const std::filesystem::path& dir, const std::string& image) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl(NVRAMCTL_PATH, NVRAMCTL_PATH, "run", image.c_str(), "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Driver() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  nlohmann::json Ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    char buffer[1 << 16];
    if (std::fgets(buffer, sizeof(buffer), from_) == nullptr) return nullptr;
    return nlohmann::json::parse(buffer);
  }
  // The tool dies where it stands, as in a crash.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int Finish() {
    fclose(to_);
    to_ = nullptr;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

TEST_F(NvramctlTest, AnotherProgramDrivesABootLineByLine) {
  Ok({"create", "nv.img"});
  Driver d(dir_, "nv.img");
  EXPECT_EQ(d.Ask("set Lang global NV|BS|RT 656e67")["status"], "EFI_SUCCESS");
  // The answer decides the next request: read the size first, then with a buffer that fits.
  nlohmann::json small = d.Ask("get Lang global 0");
  EXPECT_EQ(small["status"], "EFI_BUFFER_TOO_SMALL");
  nlohmann::json fits = d.Ask("get Lang global " + std::to_string(small["size"].get<int>()));
  EXPECT_EQ(fits["data"], "656e67");
  EXPECT_EQ(d.Ask("reboot")["status"], "EFI_SUCCESS");
  EXPECT_EQ(d.Ask("get Lang global")["line"], 5);
  EXPECT_EQ(d.Finish(), 0);
  EXPECT_EQ(Ok({"get", "nv.img", "Lang", "global"}).out, "656e67\n");
}

// Each answered write is on the image when it is answered: a tool killed later loses none.
TEST_F(NvramctlTest, AnsweredWritesSurviveTheToolBeingKilled) {
  Ok({"create", "nv.img"});
  Driver d(dir_, "nv.img");
  EXPECT_EQ(d.Ask("set Lang global NV|BS|RT 656e67")["status"], "EFI_SUCCESS");
  EXPECT_EQ(d.Ask("set Timeout global NV|BS|RT 0500")["status"], "EFI_SUCCESS");
  EXPECT_EQ(d.Ask("delete Lang global")["status"], "EFI_SUCCESS");
  d.Kill();
  EXPECT_EQ(Ok({"get", "nv.img", "Timeout", "global"}).out, "0500\n");
  EXPECT_EQ(Run({"get", "nv.img", "Lang", "global"}).exit_code, 1);
}

// A cut at each flash write of a new variable in turn, N = 1, 2, ... until the write runs whole:
// after the reboot the variable is absent or whole, never torn, and the store takes the next
// write. Each N starts from the same image.
TEST_F(NvramctlTest, PowerCutAtEveryWriteLeavesOldOrNewValue) {
  Ok({"create", "base.img", "--size", "16K"});
  Ok({"set", "base.img", "Old", "5A1E5A1E-0001-4ABC-0102-030405060708", "--hex", "01"});
  std::vector<uint8_t> base = ReadBytes(Path("base.img"));
  std::string v = " 5A1E5A1E-0001-4ABC-0102-030405060708";
  bool whole = false;
  for (int n = 1; n <= 40 && !whole; ++n) {
    SCOPED_TRACE("cut at write " + std::to_string(n));
    std::ofstream(Path("nv.img"), std::ios::binary).write(reinterpret_cast<const char*>(base.data()),
                                                           static_cast<std::streamsize>(base.size()));
    WriteText(Path("cut.txt"), "power-cut-after " + std::to_string(n) + " " + std::to_string(n % 3) + "\n"
                               "set New" + v + " NV|BS 0102030405\n"
                               "get New" + v + "\n"
                               "set Old" + v + " NV|BS|RT 0a0b => EFI_SUCCESS\n"
                               "get Old" + v + "\n");
    std::vector<nlohmann::json> a = JsonLines(Ok({"run", "nv.img", "cut.txt"}).out);
    ASSERT_EQ(a.size(), 5u);
    whole = a[1]["status"] == "EFI_SUCCESS";
    if (!whole) EXPECT_EQ(a[1]["status"], "POWER_CUT");
    if (a[2]["status"] == "EFI_SUCCESS") {
      EXPECT_EQ(a[2]["data"], "0102030405");
    } else {
      EXPECT_FALSE(whole);
      EXPECT_EQ(a[2]["status"], "EFI_NOT_FOUND");
    }
    EXPECT_EQ(a[4]["data"], "0a0b");
    nlohmann::json inspect = nlohmann::json::parse(Ok({"inspect", "nv.img", "--json"}).out);
    EXPECT_FALSE(inspect["in_service"].is_null());
  }
  EXPECT_TRUE(whole) << "the write never ran whole within 40 flash operations";
}

TEST_F(NvramctlTest, InspectShowsWhatACutWriteLeftBehind) {
  Ok({"create", "nv.img", "--size", "16K"});
  WriteText(Path("cut.txt"), "set A zero NV|BS|RT 01\n"
                             "power-cut-after 1 3\n"
                             "set New 5A1E5A1E-0001-4ABC-0102-030405060708 NV|BS|RT 0102030405 => POWER_CUT\n");
  Ok({"run", "nv.img", "cut.txt"});
  nlohmann::json j = nlohmann::json::parse(Ok({"inspect", "nv.img", "--json"}).out);
  const nlohmann::json& area = j["areas"][0]["in_service"].get<bool>() ? j["areas"][0] : j["areas"][1];
  EXPECT_GT(area["invalid"].size() + area["stray_guid_slots"].size(), 0u) << area.dump(1);
  ASSERT_EQ(area["variables"].size(), 1u);
  EXPECT_EQ(area["variables"][0]["name"], "A");
  EXPECT_GT(area["reclaim_gain"].get<uint64_t>(), 0u);
}

TEST_F(NvramctlTest, BareNvramAreasAreReadToo) {
  Ok({"create", "nv.img", "--size", "16K", "--no-spare"});
  Ok({"set", "nv.img", "Lang", "global", "--text", "eng"});
  std::vector<uint8_t> image = ReadBytes(Path("nv.img"));
  std::vector<uint8_t> area(image.begin() + 4096, image.end());
  std::ofstream(Path("bare.img"), std::ios::binary).write(reinterpret_cast<const char*>(area.data()),
                                                           static_cast<std::streamsize>(area.size()));
  nlohmann::json j = nlohmann::json::parse(Ok({"inspect", "bare.img", "--json"}).out);
  EXPECT_EQ(j["board_size"], 0);
  EXPECT_EQ(j["areas"][0]["variables"][0]["name"], "Lang");
  EXPECT_EQ(Ok({"get", "bare.img", "Lang", "global"}).out, "656e67\n");
}

}  // namespace
}  // namespace nvramctl_test
