// How the tool treats the files it is given: writes go through links to their targets, streams
// and devices are written in place, reading commands never touch the image, and an image is
// written back only when its bytes changed.
#include <fcntl.h>
#include <set>
#include <sys/stat.h>

#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

namespace fs = std::filesystem;

const char* kVendor = "5A1E5A1E-0001-4ABC-0102-030405060708";

// Three signs of a write: the inode changes when a new file is renamed over the old one, the time
// changes when the same bytes are written in place, and the bytes show a changed content.
struct FileStamp {
  ino_t inode;
  struct timespec mtime;
  std::vector<uint8_t> bytes;
};

FileStamp Stamp(const fs::path& path) {
  // stat follows links, so for a link the stamp describes the file it leads to.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim, ReadBytes(path)};
}

void ExpectUntouched(const FileStamp& before, const fs::path& path) {
  FileStamp now = Stamp(path);
  EXPECT_EQ(now.inode, before.inode) << "the image was replaced";
  EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(now.bytes, before.bytes);
}

// An old, exact modification time, so that any write shows.
void AgeFile(const fs::path& path) {
  // The first entry is the access time and the second the modification time. The nanoseconds are
  // not zero, so a time restored only to the second would show as well.
  struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(NvramctlTest, WritesThroughLinksChangeTheTargetAndKeepTheLinks) {
  fs::create_directories(Path("real"));
  Ok({"create", "real/nv.img", "--size", "64K"});
  fs::create_symlink("real/nv.img", Path("first.img"));  // relative, then a link to a link
  fs::create_symlink(Path("first.img"), Path("nv.img"));
  fs::create_symlink("real/value.bin", Path("value.link"));  // dangling until the first write
  fs::create_symlink(Path("real/created.img"), Path("created.link"));

  // Three kinds of write go through links: an update over two links, a value written through a
  // link whose target does not exist yet, and a new image created through such a link.
  Ok({"set", "nv.img", "Color", kVendor, "--text", "blue"});
  Ok({"get", "nv.img", "Color", kVendor, "--out", "value.link"});
  Ok({"create", "created.link", "--size", "16K"});
  for (const char* link : {"nv.img", "first.img", "value.link", "created.link"}) {
    EXPECT_TRUE(fs::is_symlink(Path(link))) << link;
  }
  // Read by its real path, which proves that the target itself changed. get --text ends with a
  // newline, while --out, checked next, writes the bare value.
  EXPECT_EQ(Ok({"get", "real/nv.img", "Color", kVendor, "--text"}).out, "blue\n");
  EXPECT_EQ(ReadText(Path("real/value.bin")), "blue");
  EXPECT_TRUE(fs::is_regular_file(Path("real/created.img")));
  // The target's directory is listed because a file left over from replacing the image would show
  // up there as an extra name.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(Path("real"))) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"nv.img", "value.bin", "created.img"})) << "no temporary file left";
  // The mode of the file that was replaced is kept.
  fs::permissions(Path("real/nv.img"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Ok({"set", "nv.img", "Color", kVendor, "--text", "red"});
  EXPECT_EQ(fs::status(Path("real/nv.img")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(NvramctlTest, StreamsAndDevicesAreWrittenInPlace) {
  Ok({"create", "nv.img", "--size", "64K"});
  Ok({"set", "nv.img", "Color", kVendor, "--text", "blue"});
  EXPECT_EQ(Ok({"get", "nv.img", "Color", kVendor, "--out", "-"}).out, "blue");
  // /dev/stdout is the descriptor the caller opened (here a file): written there, not replaced.
  EXPECT_EQ(Ok({"get", "nv.img", "Color", kVendor, "--out", "/dev/stdout"}).out, "blue");
  EXPECT_EQ(Ok({"get", "nv.img", "Color", kVendor, "--out", "/dev/fd/1"}).out, "blue");
  // Had the tool put a new file in place of the path, the link would be gone. The same holds for
  // the device /dev/null below.
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  Ok({"get", "nv.img", "Color", kVendor, "--out", "/dev/null"});
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  Outcome exported = Ok({"export", "nv.img", "--out", "/dev/stdout"});
  EXPECT_NE(exported.out.find("\"Color\""), std::string::npos);
}

TEST_F(NvramctlTest, ReadingCommandsLeaveAReadOnlyImageAlone) {
  fs::create_directories(Path("ro"));
  Ok({"create", "ro/nv.img", "--size", "64K"});
  Ok({"set", "ro/nv.img", "Color", kVendor, "--text", "blue"});
  Ok({"create", "ro/fresh.img", "--size", "64K"});  // its first boot takes the area into service
  fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  for (const std::string image : {"ro/nv.img", "ro/fresh.img"}) {
    SCOPED_TRACE(image);
    // The order matters: the file is made read-only, aged and then stamped, and only after that is
    // its directory closed.
    fs::permissions(Path(image), readOnly);
    AgeFile(Path(image));
    FileStamp before = Stamp(Path(image));
    // Without write permission on the directory no file can be created or renamed in it; the
    // execute bits stay so that the image can still be reached. Root is not held back by these
    // bits, and then the stamp alone has to show a write.
    fs::permissions(Path("ro"), readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    Outcome listed = Ok({"list", image});
    // Color was set only in nv.img, so for fresh.img the exit code 1 stands for a variable that
    // does not exist.
    EXPECT_EQ(Run({"get", image, "Color", kVendor}).exit_code, image == "ro/nv.img" ? 0 : 1);
    Ok({"query", image});
    Ok({"lock", image, "Color", kVendor});
    // The output goes beside the closed directory, since ro cannot take a new file now.
    Ok({"export", image, "--out", "out.json"});
    Ok({"inspect", image});
    // Write permission comes back so that the files in the directory can be removed again.
    fs::permissions(Path("ro"), fs::perms::owner_all);
    ExpectUntouched(before, Path(image));
    if (image == "ro/nv.img") EXPECT_NE(listed.out.find("\"Color\""), std::string::npos);
  }
}

// A reading command reads a regular file straight into the flash; anything else (standard input
// here, a pipe) goes through the general reader. Both boot the same bytes.
TEST_F(NvramctlTest, ReadingCommandsTakeTheImageFromStandardInputAsFromAFile) {
  Ok({"create", "nv.img", "--size", "64K"});
  Ok({"set", "nv.img", "Color", kVendor, "--text", "blue"});
  const std::vector<uint8_t> image = ReadBytes(Path("nv.img"));
  const std::string bytes(image.begin(), image.end());
  EXPECT_EQ(Ok({"get", "-", "Color", kVendor, "--text"}, bytes).out, "blue\n");
  EXPECT_EQ(Ok({"list", "-"}, bytes).out, Ok({"list", "nv.img"}).out);
  // A short read of standard input is an image of another size, refused as such.
  Outcome cut = Run({"list", "-"}, bytes.substr(0, bytes.size() - 0x1000));
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_NE(cut.err.find("is not an NVRAM image"), std::string::npos) << cut.err;
}

TEST_F(NvramctlTest, AnImageIsWrittenBackOnlyWhenItsBytesChanged) {
  Ok({"create", "nv.img", "--size", "64K"});
  Ok({"set", "nv.img", "Color", kVendor, "--text", "blue"});
  Ok({"export", "nv.img", "--out", "all.json"});
  AgeFile(Path("nv.img"));
  FileStamp before = Stamp(Path("nv.img"));
  EXPECT_EQ(Ok({"import", "nv.img", "all.json"}).out,
            "\"Color\" " + std::string(kVendor) + ": unchanged\n0 of 1 variables written, 1 unchanged\n");
  WriteText(Path("read.txt"), "get Color " + std::string(kVendor) + "\nquery NV|BS|RT\n");
  Ok({"run", "nv.img", "read.txt"});
  ExpectUntouched(before, Path("nv.img"));
  Ok({"set", "nv.img", "Color", kVendor, "--text", "red"});
  EXPECT_NE(Stamp(Path("nv.img")).bytes, before.bytes);
}

}  // namespace
}  // namespace nvramctl_test
