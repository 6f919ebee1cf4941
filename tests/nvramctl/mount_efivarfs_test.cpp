// The mount answers plain system calls as the kernel's efivarfs does: file content, sizes and
// listings after every change, the errno of each refusal, the immutable flag, and the runtime and
// read-only mounts.
#include <dirent.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <set>

#include "mount_fixture.h"

namespace nvramctl_test {
namespace {

const std::string kVendor = "5a1e5a1e-0001-4abc-0102-030405060708";

std::string Vendor(const std::string& name) { return name + "-" + kVendor; }
std::string Global(const std::string& name) { return name + "-" + kGlobalGuid; }

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// 0 or the errno of the first call that failed: open, then one write() of all the bytes.
int OpenAndWrite(const std::string& path, int flags, const std::string& bytes) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int result = 0;
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) result = errno;
  close(fd);
  return result;
}

// The size a stat shows, or -1 when there is no such file.
long long SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::set<std::string> Listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

enum class Op { kWrite, kUnlink };

struct Step {
  const char* what;
  Op op;
  std::string file;
  int flags;
  std::string bytes;        // attributes + data, written in one write()
  int expected_errno;       // 0: success
  long long size_after;     // -1: no file afterwards
};

TEST_F(MountTest, SystemCallsAreAnsweredAsEfivarfsAnswersThem) {
  ExportMap before = Export();
  MOUNT_OR_SKIP();
  std::set<std::string> listed = Listing(MountDir());  // what the driver keeps of its own
  const std::string nvbsrt = Bytes({7, 0, 0, 0});
  const std::string big = nvbsrt + std::string(0x10000, 'x');
  const Step steps[] = {
      {"create a vendor variable", Op::kWrite, Vendor("Counter"), O_WRONLY | O_CREAT | O_EXCL, nvbsrt + "abc", 0, 7},
      {"O_EXCL on an existing variable", Op::kWrite, Vendor("Counter"), O_WRONLY | O_CREAT | O_EXCL, "", EEXIST, 7},
      {"write-open of an immutable variable", Op::kWrite, Vendor("Counter"), O_WRONLY, nvbsrt + "x", EPERM, 7},
      {"unlink of an immutable variable", Op::kUnlink, Vendor("Counter"), 0, "", EPERM, 7},
      {"create BootOrder", Op::kWrite, Global("BootOrder"), O_WRONLY | O_CREAT | O_EXCL, nvbsrt + Bytes({1, 0}), 0, 6},
      {"O_APPEND appends", Op::kWrite, Global("BootOrder"), O_WRONLY | O_APPEND, nvbsrt + Bytes({2, 0}), 0, 8},
      {"attribute 0x40 appends", Op::kWrite, Global("BootOrder"), O_WRONLY, Bytes({0x47, 0, 0, 0, 3, 0}), 0, 10},
      {"a shorter value replaces", Op::kWrite, Global("BootOrder"), O_WRONLY, nvbsrt + Bytes({5, 0}), 0, 6},
      {"fewer than 4 bytes", Op::kWrite, Global("BootOrder"), O_WRONLY, Bytes({7, 0, 0}), EINVAL, 6},
      {"an attribute bit efivarfs does not know", Op::kWrite, Global("BootOrder"), O_WRONLY,
       Bytes({0x87, 0, 0, 0, 1, 0}), EINVAL, 6},
      {"BootOrder without runtime access (the service refuses)", Op::kWrite, Global("BootOrder"), O_WRONLY,
       Bytes({3, 0, 0, 0, 1, 0}), EINVAL, 6},
      {"a value over 64 KiB (no room)", Op::kWrite, Global("BootOrder"), O_WRONLY, big, ENOSPC, 6},
      {"attributes alone delete", Op::kWrite, Global("BootOrder"), O_WRONLY, nvbsrt, 0, -1},
      {"deleting what is not there", Op::kWrite, Global("Boot0009"), O_WRONLY | O_CREAT | O_EXCL, nvbsrt, EIO, -1},
      {"a name without its GUID", Op::kWrite, "Counter", O_WRONLY | O_CREAT, nvbsrt + "a", EINVAL, -1},
      {"opening what is not there", Op::kWrite, Vendor("Missing"), O_RDONLY, "", ENOENT, -1},
      {"create Timeout", Op::kWrite, Global("Timeout"), O_WRONLY | O_CREAT, nvbsrt + Bytes({5, 0}), 0, 6},
      {"unlink of a boot-manager variable", Op::kUnlink, Global("Timeout"), 0, "", 0, -1},
      {"unlink of what is not there", Op::kUnlink, Global("Timeout"), 0, "", ENOENT, -1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::string path = FilePath(step.file);
    int result = step.op == Op::kUnlink ? (unlink(path.c_str()) == 0 ? 0 : errno)
                                        : OpenAndWrite(path, step.flags, step.bytes);
    EXPECT_EQ(result, step.expected_errno) << std::strerror(result);
    EXPECT_EQ(SizeOf(path), step.size_after);
  }
  EXPECT_EQ(ReadText(FilePath(Vendor("Counter"))), nvbsrt + "abc");
  listed.insert(Vendor("Counter"));
  EXPECT_EQ(Listing(MountDir()), listed);
  Unmount();
  before[Vendor("Counter")] = {7, "616263"};
  EXPECT_EQ(Export(), before);
}

// FS_IOC_GETFLAGS shows the immutable flag where efivarfs sets it (everything but the
// boot-manager variables); FS_IOC_SETFLAGS takes nothing else. The kernel reads a FUSE file's flags
// in the extended form (FS_IOC_FSGETXATTR) before it passes FS_IOC_SETFLAGS on, so both forms
// answer, and chattr and lsattr work as on efivarfs.
TEST_F(MountTest, ImmutableFlagAsEfivarfsSetsIt) {
  Ok({"set", "nv.img", "Counter", kVendor, "--hex", "01"});
  Ok({"set", "nv.img", "BootOrder", "global", "--hex", "0000"});
  MOUNT_OR_SKIP();
  auto ioctl_on = [&](const std::string& file, unsigned long request, void* arg) {
    int fd = open(FilePath(file).c_str(), O_RDONLY | O_CLOEXEC);
    int result = ioctl(fd, request, arg) == 0 ? 0 : errno;
    close(fd);
    return result;
  };
  auto flags_of = [&](const std::string& file) {
    unsigned int flags = 0xFFFF;
    EXPECT_EQ(ioctl_on(file, FS_IOC_GETFLAGS, &flags), 0);
    return flags;
  };
  auto xflags_of = [&](const std::string& file) {
    struct fsxattr x {};
    x.fsx_xflags = 0xFFFF;
    EXPECT_EQ(ioctl_on(file, FS_IOC_FSGETXATTR, &x), 0);
    return x.fsx_xflags;
  };
  EXPECT_EQ(flags_of(Vendor("Counter")), static_cast<unsigned>(FS_IMMUTABLE_FL));
  EXPECT_EQ(xflags_of(Vendor("Counter")), static_cast<unsigned>(FS_XFLAG_IMMUTABLE));
  EXPECT_EQ(flags_of(Global("BootOrder")), 0u);
  EXPECT_EQ(xflags_of(Global("BootOrder")), 0u);

  unsigned int other = FS_APPEND_FL;
  EXPECT_EQ(ioctl_on(Vendor("Counter"), FS_IOC_SETFLAGS, &other), EOPNOTSUPP);
  struct fsxattr append {};
  append.fsx_xflags = FS_XFLAG_APPEND;
  EXPECT_EQ(ioctl_on(Vendor("Counter"), FS_IOC_FSSETXATTR, &append), EOPNOTSUPP);
  EXPECT_EQ(flags_of(Vendor("Counter")), static_cast<unsigned>(FS_IMMUTABLE_FL));
  EXPECT_EQ(OpenAndWrite(FilePath(Vendor("Counter")), O_WRONLY, Bytes({7, 0, 0, 0, 2})), EPERM);

  unsigned int cleared = 0;
  EXPECT_EQ(ioctl_on(Vendor("Counter"), FS_IOC_SETFLAGS, &cleared), 0);
  EXPECT_EQ(flags_of(Vendor("Counter")), 0u);
  EXPECT_EQ(OpenAndWrite(FilePath(Vendor("Counter")), O_WRONLY, Bytes({7, 0, 0, 0, 2})), 0);
  struct fsxattr immutable {};
  immutable.fsx_xflags = FS_XFLAG_IMMUTABLE;
  EXPECT_EQ(ioctl_on(Vendor("Counter"), FS_IOC_FSSETXATTR, &immutable), 0);
  EXPECT_EQ(flags_of(Vendor("Counter")), static_cast<unsigned>(FS_IMMUTABLE_FL));
  EXPECT_EQ(unlink(FilePath(Vendor("Counter")).c_str()), -1);
  EXPECT_EQ(errno, EPERM);

  // e2fsprogs' chattr and lsattr, as a user clears the flag before an update.
  Tool("chattr -i " + Quote(FilePath(Vendor("Counter"))));
  EXPECT_EQ(Tool("lsattr " + Quote(FilePath(Vendor("Counter")))).out.substr(0, 5), "-----");
  Tool("chattr +i " + Quote(FilePath(Vendor("Counter"))));
  EXPECT_EQ(Tool("lsattr " + Quote(FilePath(Vendor("Counter")))).out.substr(0, 5), "----i");
  Tool("chattr -i " + Quote(FilePath(Vendor("Counter"))));
  EXPECT_EQ(unlink(FilePath(Vendor("Counter")).c_str()), 0);
  Unmount();
  EXPECT_EQ(Run({"get", "nv.img", "Counter", kVendor}).exit_code, 1);
}

// --runtime serves the phase after exit-boot-services: variables without runtime access vanish,
// volatile writes are refused; non-volatile runtime writes go on.
TEST_F(MountTest, RuntimeMountServesTheRuntimePhase) {
  Ok({"set", "nv.img", "BootOnly", kVendor, "--attrs", "NV|BS", "--hex", "01"});
  Ok({"set", "nv.img", "Everywhere", kVendor, "--attrs", "NV|BS|RT", "--hex", "02"});
  MOUNT_OR_SKIP({"--runtime"});
  std::set<std::string> listed = Listing(MountDir());
  EXPECT_EQ(listed.count(Vendor("Everywhere")), 1u);
  EXPECT_EQ(listed.count(Vendor("BootOnly")), 0u);
  EXPECT_EQ(SizeOf(FilePath(Vendor("BootOnly"))), -1);
  EXPECT_EQ(OpenAndWrite(FilePath(Vendor("Volatile")), O_WRONLY | O_CREAT, Bytes({6, 0, 0, 0, 1})), EINVAL);
  EXPECT_EQ(OpenAndWrite(FilePath(Vendor("Later")), O_WRONLY | O_CREAT, Bytes({7, 0, 0, 0, 3})), 0);
  listed.insert(Vendor("Later"));
  EXPECT_EQ(Listing(MountDir()), listed);
  TerminateServer();
  ExportMap vars = Export();
  EXPECT_EQ(vars.count(Vendor("BootOnly")), 1u) << "hidden at runtime, still stored";
  EXPECT_EQ(vars[Vendor("Later")], (Exported{7, "03"}));
}

// --read-only refuses every change and never writes the image. Its files are, byte for byte,
// those of nvramctl export --format efivarfs.
TEST_F(MountTest, ReadOnlyMountChangesNothing) {
  Ok({"set", "nv.img", "Timeout", "global", "--hex", "0500"});
  Ok({"set", "nv.img", "Counter", kVendor, "--attrs", "NV|BS", "--hex", "0102"});
  Ok({"export", "nv.img", "exported", "--format", "efivarfs", "--all"});
  std::vector<uint8_t> image = ReadBytes(Path("nv.img"));
  MOUNT_OR_SKIP({"--read-only"});
  std::set<std::string> files = Listing(MountDir());
  EXPECT_EQ(files.count(Global("Timeout")) + files.count(Vendor("Counter")), 2u);
  EXPECT_EQ(files, Listing(Path("exported")));
  for (const std::string& file : files) EXPECT_EQ(ReadText(FilePath(file)), ReadText(Path("exported") / file)) << file;
  EXPECT_EQ(ReadText(FilePath(Global("Timeout"))), Bytes({7, 0, 0, 0, 5, 0}));
  EXPECT_EQ(OpenAndWrite(FilePath(Global("Timeout")), O_WRONLY, Bytes({7, 0, 0, 0, 1, 0})), EROFS);
  EXPECT_EQ(OpenAndWrite(FilePath(Global("BootNext")), O_WRONLY | O_CREAT, Bytes({7, 0, 0, 0, 1, 0})), EROFS);
  EXPECT_EQ(unlink(FilePath(Global("Timeout")).c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  Unmount();
  EXPECT_EQ(ReadBytes(Path("nv.img")), image);
}

}  // namespace
}  // namespace nvramctl_test
