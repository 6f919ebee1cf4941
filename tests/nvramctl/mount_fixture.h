// nvramctl mount under test: an image mounted at a directory of the test's own, the real Linux
// variable tools run against it with EFIVARFS_PATH, and the mount taken down on every path
// (fusermount3 -u, then SIGKILL and a lazy unmount if the server does not go). Every wait is
// bounded. Only a machine without /dev/fuse, or one that refuses the mount, skips these tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "nvramctl_fixture.h"

namespace nvramctl_test {

constexpr const char* kGlobalGuid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
// The partition the boot entries point at, laid down by sfdisk with fixed identifiers so that
// efibootmgr -v decodes to a known device path.
constexpr const char* kEspPartitionUuid = "5a1e5a1e-0000-4000-8000-0000000000e5";

// Starts argv with standard output and error going to the files; the child's pid. The child gets
// SIGTERM when the test process dies, so a crashed test leaves no mount server behind.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& out,
                   const std::filesystem::path& err) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The child's wait status, or nullopt when it is still running after `seconds`.
inline std::optional<int> WaitBounded(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Polls until done() holds or `seconds` pass; whether it held.
template <typename Done>
bool PollFor(double seconds, Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One variable of `nvramctl export`.
struct Exported {
  uint32_t attributes;
  std::string data;  // hex
  bool operator==(const Exported&) const = default;
};
// By "Name-guid" (lower-case GUID, the mount's file name).
using ExportMap = std::map<std::string, Exported>;

// Mounts in a test body; a machine that refuses the mount skips the rest of the test.
#define MOUNT_OR_SKIP(...)                        \
  do {                                            \
    ASSERT_NO_FATAL_FAILURE(Mount(__VA_ARGS__));  \
    if (IsSkipped()) return;                      \
  } while (0)

class MountTest : public NvramctlTest {
 protected:
  void SetUp() override {
    NvramctlTest::SetUp();
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
      GTEST_SKIP() << "no usable /dev/fuse on this machine (" << std::strerror(errno)
                   << "): nvramctl mount cannot be tried";
    }
    close(fuse);
    std::filesystem::create_directories(MountDir());
    Ok({"create", "nv.img"});
  }

  void TearDown() override {
    Unmount();
    if (!loop_device_.empty()) Shell("losetup -d " + loop_device_);
  }

  std::filesystem::path MountDir() const { return Path("mnt"); }
  std::string EfivarfsPath() const { return MountDir().string() + "/"; }
  std::string FilePath(const std::string& file) const { return (MountDir() / file).string(); }

  bool Mounted() const {
    struct stat inner {}, outer {};
    return stat(MountDir().c_str(), &inner) == 0 && stat(dir_.c_str(), &outer) == 0 && inner.st_dev != outer.st_dev;
  }

  // Mounts nv.img with the options; in the foreground (a child this test owns) unless daemon,
  // then as a user does: the command returns once the mount is live.
  void Mount(std::vector<std::string> options = {}, bool daemon = false) {
    std::vector<std::string> argv = {NVRAMCTL_PATH, "mount", Path("nv.img").string(), MountDir().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (daemon) {
      Outcome o = Run(std::vector<std::string>(argv.begin() + 1, argv.end()));
      SkipWhenRefused(o.exit_code, o.err);
      if (IsSkipped()) return;
      ASSERT_EQ(o.exit_code, 0) << o.err;
      daemon_ = true;
    } else {
      argv.push_back("--foreground");
      server_ = Spawn(argv, Path("mount.out"), Path("mount.err"));
      ASSERT_GT(server_, 0);
      bool up = PollFor(60, [&] { return Mounted() || WaitBounded(server_, 0).has_value(); });
      if (!Mounted()) {
        std::optional<int> status = WaitBounded(server_, 5);
        if (status) server_ = -1;
        SkipWhenRefused(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, ReadText(Path("mount.err")));
        if (IsSkipped()) return;
        FAIL() << (up ? "nvramctl mount exited: " : "nvramctl mount did not come up in 60 s: ")
               << ReadText(Path("mount.err"));
      }
    }
    ASSERT_TRUE(Mounted()) << "nothing is mounted at " << MountDir();
  }

  // fusermount3 -u, and the server's exit (bounded); a server that stays is killed and the
  // mount dropped lazily. Safe to call on every path.
  void Unmount() {
    if (Mounted() || server_ > 0) Shell("fusermount3 -u " + Quote(MountDir().string()));
    if (daemon_) PollFor(30, [&] { return !Mounted(); });
    daemon_ = false;
    if (server_ > 0) {
      std::optional<int> status = WaitBounded(server_, 30);
      if (!status) {
        kill(server_, SIGKILL);
        WaitBounded(server_, 10);
        ADD_FAILURE() << "nvramctl mount did not exit after fusermount3 -u";
      } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "nvramctl mount ended with status " << *status << ": " << ReadText(Path("mount.err"));
      }
      server_ = -1;
    }
    if (Mounted()) Shell("fusermount3 -uz " + Quote(MountDir().string()));
  }

  // SIGTERM ends the mount as fusermount3 -u does: unmounted, exit status 0.
  void TerminateServer() {
    ASSERT_GT(server_, 0);
    kill(server_, SIGTERM);
    std::optional<int> status = WaitBounded(server_, 30);
    ASSERT_TRUE(status.has_value()) << "nvramctl mount did not end on SIGTERM";
    server_ = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(Mounted());
  }

  // The crash of the mount process: SIGKILL, then the dead mount is dropped.
  void KillServer() {
    KillServerLeavingTheMount();
    UnmountDeadServer();
  }

  // The mount of a killed server stays in place and answers every request ENOTCONN, so a client
  // that is still running fails instead of writing into the bare folder under the mount point.
  void KillServerLeavingTheMount() {
    ASSERT_GT(server_, 0);
    kill(server_, SIGKILL);
    ASSERT_TRUE(WaitBounded(server_, 30).has_value());
    server_ = -1;
  }

  // A dead mount does not stat (ENOTCONN), so Mounted() cannot tell it is there: drop it lazily
  // whenever the plain unmount fails.
  void UnmountDeadServer() {
    if (Shell("fusermount3 -u " + Quote(MountDir().string())).exit_code != 0) {
      Shell("fusermount3 -uz " + Quote(MountDir().string()));
    }
  }

  // A shell command in the test directory with EFIVARFS_PATH at the mount, killed after 120 s.
  Outcome Shell(const std::string& command) {
    std::string line = "cd " + Quote(dir_.string()) + " && EFIVARFS_PATH=" + Quote(EfivarfsPath()) +
                       " timeout -k 5 120 sh -c " + Quote(command) + " > shell.out 2> shell.err";
    int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(Path("shell.out")), ReadText(Path("shell.err"))};
  }

  Outcome Tool(const std::string& command) {
    Outcome o = Shell(command);
    EXPECT_EQ(o.exit_code, 0) << command << ": " << o.err;
    return o;
  }

  // The efibootmgr arguments that name the loader's disk and partition: a GPT disk image with an
  // EFI system partition, attached to a loop device. Where no loop device can be had, a network
  // interface of the machine (efibootmgr -i) stands in; decoded is what efibootmgr -v prints for it.
  struct BootTarget {
    std::string arguments;
    std::string decoded;      // the start of the decoded device path
    bool names_file = false;  // the path ends with File(\EFI\<loader>)
  };
  BootTarget BootDisk() {
    std::string table = "label: gpt\nlabel-id: 5A1E5A1E-0000-4000-8000-000000000001\n"
                        "start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=" +
                        std::string(kEspPartitionUuid) + "\n";
    WriteText(Path("disk.txt"), table);
    Outcome disk = Shell("truncate -s 4M disk.img && sfdisk -q disk.img < disk.txt && losetup -f --show disk.img");
    if (disk.exit_code == 0) {
      loop_device_ = Trim(disk.out);
      return {"-d " + loop_device_ + " -p 1",
              "HD(1,GPT," + std::string(kEspPartitionUuid) + ",0x800,0x1000)/File(\\EFI\\", true};
    }
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
      std::string mac = Trim(ReadText(entry.path() / "address"));
      if (entry.path().filename() == "lo" || mac.empty() || mac == "00:00:00:00:00:00") continue;
      std::erase(mac, ':');
      return {"-i " + entry.path().filename().string(), "MAC(" + mac};
    }
    ADD_FAILURE() << "efibootmgr -c needs a disk it can read or a network interface; no loop device ("
                  << disk.err << ") and no network interface here";
    return {};
  }

  ExportMap Export() {
    ExportMap out;
    Outcome o = Ok({"export", "nv.img", "--json"});
    nlohmann::json doc = nlohmann::json::parse(o.out);
    for (const nlohmann::json& v : doc["variables"]) {
      std::string guid = v["guid"].get<std::string>();
      std::transform(guid.begin(), guid.end(), guid.begin(), ::tolower);
      out[v["name"].get<std::string>() + "-" + guid] = {v["attributes"].get<uint32_t>(), v["data"].get<std::string>()};
    }
    return out;
  }

  // The area in service holds no torn record: the image is what the flash held between writes.
  void ExpectNoTornRecord() {
    nlohmann::json inspect = nlohmann::json::parse(Ok({"inspect", "nv.img", "--json"}).out);
    for (const nlohmann::json& area : inspect["areas"]) {
      if (area.value("in_service", false)) EXPECT_TRUE(area["invalid"].empty()) << area["invalid"].dump();
    }
  }

  static std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

 private:
  void SkipWhenRefused(int exit_code, const std::string& err) {
    if (exit_code != 0 && err.find("cannot mount on") != std::string::npos) {
      GTEST_SKIP() << "this machine refuses the FUSE mount: " << err;
    }
  }

  pid_t server_ = -1;
  bool daemon_ = false;
  std::string loop_device_;
};

}  // namespace nvramctl_test
