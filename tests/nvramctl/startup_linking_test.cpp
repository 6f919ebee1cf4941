// Start-up: the dynamic loader's work grows with every shared library the tool needs. libefivar and
// libefiboot (show, boot, signature-list names) are loaded only by the commands that use them, and
// outside the sanitizer builds libcrypto, libfuse3 and the C++ runtime are linked in, so a plain
// `get` starts with libc alone. Its time beside efivar's is a benchmark (bench/startup.cpp).
#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

// The NEEDED entries of the tool's dynamic section, as readelf prints them.
std::string NeededLibraries(const std::filesystem::path& out) {
  std::string command = "readelf -d " + Quote(NVRAMCTL_PATH) + " > " + Quote(out.string()) + " 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("readelf failed: " + ReadText(out));
  std::string needed;
  std::istringstream lines(ReadText(out));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
  }
  return needed;
}

TEST_F(NvramctlTest, StartsWithoutTheLibrariesOnlySomeCommandsNeed) {
  std::string needed = NeededLibraries(Path("readelf.txt"));
  ASSERT_NE(needed.find("libc.so"), std::string::npos) << needed;
  std::vector<std::string> absent = {"libefiboot", "libefivar"};
#if !defined(__SANITIZE_ADDRESS__)
  for (const char* linkedIn : {"libcrypto", "libfuse3", "libstdc++"}) absent.push_back(linkedIn);
#endif
  for (const std::string& library : absent) EXPECT_EQ(needed.find(library), std::string::npos) << library << "\n" << needed;
  // The commands that need libefiboot load it: the owner GUID named by libefivar's own table.
  Ok({"create", "nv.img"});
  Ok({"esl", "db.esl", "--hash", std::string(64, 'a')});
  Ok({"set", "nv.img", "MokList", "shim", "--attrs", "NV|BS", "--file", "db.esl"});
  EXPECT_NE(Ok({"show", "nv.img", "MokList", "shim"}).out.find("owned by 00000000-0000-0000-0000-000000000000 (zeroed sentinal guid)"),
            std::string::npos);
}

}  // namespace
}  // namespace nvramctl_test
