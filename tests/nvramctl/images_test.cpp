// nvramctl --images: the same commands on the PE32+ driver images give the same answers and
// leave the same image as the linked-in drivers.
#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

const std::string kImages = NVRAM_IMAGES_DIR;

TEST_F(NvramctlTest, TheDriverImagesAnswerAsTheLinkedInDrivers) {
  // Foo has attributes 0x3 (NV|BS, no RT), so its delete and the expected EFI_NOT_FOUND come
  // before exit-boot-services; Boot0001 has 0x7 and is read again after the reboot.
  const std::string script =
      "set Boot0001 global 0x7 0102\n"
      "set Foo 5A1E5A1E-0001-4ABC-0102-030405060708 0x3 DEADBEEF\n"
      "get Foo 5A1E5A1E-0001-4ABC-0102-030405060708\n"
      "next \"\" global\n"
      "query 0x7\n"
      "ready-to-lock\n"
      "delete Foo 5A1E5A1E-0001-4ABC-0102-030405060708\n"
      "get Foo 5A1E5A1E-0001-4ABC-0102-030405060708 => EFI_NOT_FOUND\n"
      "exit-boot-services\n"
      "reboot\n"
      "get Boot0001 global\n";
  WriteText(Path("boot.txt"), script);
  std::vector<std::vector<uint8_t>> images;
  std::vector<std::string> answers;
  // Each pass creates its own image, so neither starts from the other's state; index 0 is the
  // linked-in run, index 1 the --images run.
  for (bool useImages : {false, true}) {
    std::string name = useImages ? "images.img" : "linked.img";
    ASSERT_EQ(Run({"create", name}).exit_code, 0);
    std::vector<std::string> words = {"run", name, "boot.txt"};
    // The option goes ahead of the subcommand: --images DIR run images.img boot.txt.
    if (useImages) words.insert(words.begin(), {"--images", kImages});
    Outcome o = Run(words);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    answers.push_back(o.out);
    images.push_back(ReadBytes(Path(name)));
  }
  EXPECT_EQ(answers[0], answers[1]);
  // Compares whole files, so bytes outside the live variables must match too.
  EXPECT_EQ(images[0], images[1]);
}

TEST_F(NvramctlTest, AMissingImageFolderIsOneLineNamingTheFile) {
  ASSERT_EQ(Run({"create", "nv.img"}).exit_code, 0);
  std::vector<uint8_t> before = ReadBytes(Path("nv.img"));
  Outcome o = Run({"--images", "no-such-folder", "list", "nv.img"});
  EXPECT_EQ(o.exit_code, 1);
  // The trailing slash demands a path inside the folder, not just the option's value echoed back.
  EXPECT_NE(o.err.find("no-such-folder/"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(ReadBytes(Path("nv.img")), before);
}

}  // namespace
}  // namespace nvramctl_test
