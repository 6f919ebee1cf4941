// Bad input gets a one-line error naming the problem, a non-zero exit, and leaves the image as it
// was, byte for byte.
#include <algorithm>

#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

// Drives the tool with wrong command lines, unusable files and help requests, and checks its exit
// code, its text and the files it was pointed at. The refusal tests share one pattern: prepare
// files, run each case through Run, then compare the outcome and the image bytes. Ok is used for
// the steps that are expected to succeed, Run where a failure is the result under test. In the two
// table tests all rows share one nv.img and one copy of its bytes taken before the loop, so a row
// that altered the image would make the later rows fail as well.
struct BadCase {
  const char* what;
  std::vector<std::string> words;
  const char* names;   // expected in the message
  const char* status;  // UEFI status name in the message
};

// The copy in before is taken after Lang has been set, so the rows run against an image that
// already holds a variable. The row that names new.img is the only one whose target lies outside
// that comparison, which is why it gets its own check after the loop.
TEST_F(NvramctlTest, BadInputIsRefusedAndLeavesTheImageUntouched) {
  Ok({"create", "nv.img"});
  Ok({"set", "nv.img", "Lang", "global", "--text", "eng"});
  WriteText(Path("bad.txt"), "set Lang global 7 656e67\nget Lang\n");
  // Five digits make two whole bytes and half of a third, which cannot be stored.
  WriteText(Path("odd.txt"), "set Lang global 7 656e6\n");
  WriteText(Path("alias.txt"), "get Lang nosuchvendor\n");
  WriteText(Path("status.txt"), "get Lang global => EFI_MAYBE\n");
  WriteText(Path("quote.txt"), "get \"Lang global\n");
  WriteText(Path("notjson.json"), "{not json");
  // This one parses as JSON but has no attributes or data, so it gets past the check that
  // notjson.json fails. Variables are counted from 0 in the message, unlike script lines.
  WriteText(Path("fields.json"), R"({"variables": [{"name": "X", "guid": "global"}]})");
  std::vector<uint8_t> before = ReadBytes(Path("nv.img"));
  // Rows fail at different depths: some in the argument parser, some on reading a second file, and
  // "service refusal" only in SetVariable, after its command line was accepted. In "bad area
  // size", 5000 is 4096 + 904, hence not a multiple of 4 KiB.
  const BadCase cases[] = {
      {"unknown alias", {"set", "nv.img", "X", "nosuchvendor", "--hex", "00"}, "unknown GUID alias 'nosuchvendor'", "EFI_INVALID_PARAMETER"},
      {"malformed GUID", {"get", "nv.img", "X", "8BE4DF61-93CA-11D2-AA0D-00E098032B8Z"}, "malformed GUID", "EFI_INVALID_PARAMETER"},
      {"odd hex", {"set", "nv.img", "X", "global", "--hex", "abc"}, "odd number of digits", "EFI_INVALID_PARAMETER"},
      {"bad hex digit", {"set", "nv.img", "X", "global", "--hex", "zz"}, "bad digit 'z'", "EFI_INVALID_PARAMETER"},
      {"unknown attribute", {"set", "nv.img", "X", "global", "--attrs", "NV|XX", "--hex", "00"}, "unknown attribute 'XX'", "EFI_INVALID_PARAMETER"},
      {"missing file", {"set", "nv.img", "X", "global", "--file", "missing.bin"}, "missing.bin", "EFI_NOT_FOUND"},
      {"two values", {"set", "nv.img", "X", "global", "--hex", "00", "--text", "a"}, "exactly one of", "EFI_INVALID_PARAMETER"},
      {"unknown option", {"get", "nv.img", "X", "global", "--bogus"}, "--bogus", "EFI_INVALID_PARAMETER"},
      {"missing argument", {"get", "nv.img", "X"}, "needs GUID", "EFI_INVALID_PARAMETER"},
      {"unknown command", {"frobnicate", "nv.img"}, "unknown command 'frobnicate'", "EFI_INVALID_PARAMETER"},
      {"script line", {"run", "nv.img", "bad.txt"}, "bad.txt: line 2: expected 'get NAME GUID [SIZE]'", "EFI_INVALID_PARAMETER"},
      {"script odd hex", {"run", "nv.img", "odd.txt"}, "line 1: hex data '656e6' has an odd number of digits", "EFI_INVALID_PARAMETER"},
      {"script alias", {"run", "nv.img", "alias.txt"}, "line 1: unknown GUID alias 'nosuchvendor'", "EFI_INVALID_PARAMETER"},
      {"script status", {"run", "nv.img", "status.txt"}, "unknown status name 'EFI_MAYBE'", "EFI_INVALID_PARAMETER"},
      {"script quote", {"run", "nv.img", "quote.txt"}, "unclosed quote", "EFI_INVALID_PARAMETER"},
      {"missing script", {"run", "nv.img", "none.txt"}, "none.txt", "EFI_NOT_FOUND"},
      {"import not JSON", {"import", "nv.img", "notjson.json"}, "is not JSON", "EFI_INVALID_PARAMETER"},
      {"import fields", {"import", "nv.img", "fields.json"}, "variable 0: needs name, guid, attributes and data", "EFI_INVALID_PARAMETER"},
      {"service refusal", {"set", "nv.img", "Lang", "global", "--attrs", "BS", "--text", "x"}, "SetVariable of \"Lang\" global failed", "EFI_INVALID_PARAMETER"},
      {"create over image", {"create", "nv.img"}, "exists", "EFI_ACCESS_DENIED"},
      {"bad area size", {"create", "new.img", "--size", "5000"}, "multiple of 4 KiB", "EFI_INVALID_PARAMETER"},
      {"mount on no directory", {"mount", "nv.img", "nodir"}, "'nodir' is not a directory", "EFI_INVALID_PARAMETER"},
      {"mount of no image", {"mount", "none.img", "."}, "none.img", "EFI_NOT_FOUND"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Run(c.words);
    EXPECT_NE(o.exit_code, 0);
    // Exactly one newline means the message is neither split over lines nor followed by usage
    // text.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test: program
    // name, then status, then the message.
    EXPECT_EQ(o.err.rfind(std::string("nvramctl: ") + c.status + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.names), std::string::npos) << o.err;
    EXPECT_EQ(ReadBytes(Path("nv.img")), before);
  }
  // The bad size has to be refused before the output file is created, or an unusable new.img would
  // be left behind.
  EXPECT_FALSE(std::filesystem::exists(Path("new.img")));
}

// The whole error line for files, folders, GUIDs and sizes the tool is given wrong: each names the
// thing at fault and the status that fits it.
TEST_F(NvramctlTest, ErrorLinesNameTheFileTheFolderTheGuidAndTheSizes) {
  Ok({"create", "nv.img"});
  // The size option sets the area: 128K is 131072 bytes, against the 262144 of nv.img, which was
  // created without the option. The update row needs the two to differ.
  Ok({"create", "small.img", "--size", "128K"});
  std::filesystem::create_directory(Path("folder"));
  // The first bad GUID has 11 digits in its last group instead of 12. It and the braced fragment
  // are reported as malformed GUIDs, while "globl" is reported as an unknown alias. The two export
  // rows separate a parent folder that is absent from a parent that exists but is a file.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"list", "folder"}, "EFI_INVALID_PARAMETER: cannot read file 'folder': it is a folder"},
      {{"set", "folder", "X", "global", "--hex", "00"}, "EFI_INVALID_PARAMETER: cannot read file 'folder': it is a folder"},
      {{"set", "nv.img", "X", "global", "--file", "folder"}, "EFI_INVALID_PARAMETER: cannot read file 'folder': it is a folder"},
      {{"get", "nv.img", "Lang", "8BE4DF61-93CA-11D2-AA0D-00E098032B8"},
       "EFI_INVALID_PARAMETER: malformed GUID '8BE4DF61-93CA-11D2-AA0D-00E098032B8': a GUID is 8-4-4-4-12 hex digits, "
       "e.g. 8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {{"get", "nv.img", "Lang", "{8BE4DF61-93CA-11D2}"},
       "EFI_INVALID_PARAMETER: malformed GUID '{8BE4DF61-93CA-11D2}': a GUID is 8-4-4-4-12 hex digits, "
       "e.g. 8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {{"get", "nv.img", "Lang", "globl"}, "EFI_INVALID_PARAMETER: unknown GUID alias 'globl' (see 'nvramctl guids')"},
      {{"get", "nv.img", "SetupMode", "global", "--out", "nofolder/x.bin"},
       "EFI_NOT_FOUND: cannot write 'nofolder/x.bin': the folder 'nofolder' does not exist"},
      {{"export", "nv.img", "nofolder/x.json"}, "EFI_NOT_FOUND: cannot write 'nofolder/x.json': the folder 'nofolder' does not exist"},
      {{"export", "nv.img", "nv.img/x.json"}, "EFI_NOT_FOUND: cannot write 'nv.img/x.json': 'nv.img' is not a folder"},
      {{"update", "nv.img", "small.img", "--commit"},
       "EFI_BAD_BUFFER_SIZE: MergeImage of small.img failed: its area is 131072 bytes, the store's is 262144 bytes; "
       "--commit takes only an area of the store's size"},
  };
  std::vector<uint8_t> before = ReadBytes(Path("nv.img"));
  for (const auto& [words, line] : cases) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    Outcome o = Run(words);
    EXPECT_EQ(o.exit_code, 1);
    // The whole line is compared, final newline included, so a change of wording in the tool must
    // be repeated in the table.
    EXPECT_EQ(o.err, "nvramctl: " + line + "\n");
    EXPECT_EQ(ReadBytes(Path("nv.img")), before);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("nofolder")));
}

// Four ways of not being an image: filler text of 8192 bytes, a file of four bytes, a real image
// without its last 4096 bytes, and no file at all.
TEST_F(NvramctlTest, FilesThatAreNotNvramImagesAreRefused) {
  WriteText(Path("text.img"), std::string(8192, 'x'));
  WriteText(Path("tiny.img"), "NVAR");
  Ok({"create", "nv.img", "--size", "16K"});
  std::vector<uint8_t> truncated = ReadBytes(Path("nv.img"));
  truncated.resize(truncated.size() - 4096);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(Path("short.img"), std::ios::binary).write(reinterpret_cast<const char*>(truncated.data()),
                                                            static_cast<std::streamsize>(truncated.size()));
  for (const char* image : {"text.img", "tiny.img", "short.img", "missing.img"}) {
    SCOPED_TRACE(image);
    // This also runs for missing.img, so ReadBytes has to cope with an absent file and give the
    // same result before and after.
    std::vector<uint8_t> before = ReadBytes(Path(image));
    for (std::vector<std::string> words : {std::vector<std::string>{"inspect", image},
                                           {"list", image},
                                           {"set", image, "X", "global", "--hex", "00"}}) {
      Outcome o = Run(words);
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_NE(o.err.find(image), std::string::npos) << o.err;
      // The first text is for files that exist but hold no usable image, the second for
      // missing.img.
      EXPECT_TRUE(o.err.find("EFI_VOLUME_CORRUPTED: '") != std::string::npos ||
                  o.err.find("EFI_NOT_FOUND: cannot read") != std::string::npos)
          << o.err;
      EXPECT_EQ(ReadBytes(Path(image)), before);
    }
  }
}

TEST_F(NvramctlTest, EveryCommandHasHelp) {
  // The first element spells out its type because the element type of the list is deduced from it;
  // the bare braces after it cannot supply one.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"create"}, {"inspect"}, {"defaults", "build"}, {"list"}, {"get"}, {"set"},
        {"delete"}, {"query"}, {"lock"}, {"export"}, {"import"}, {"run"}, {"guids"}}) {
    words.push_back("--help");
    Outcome o = Ok(words);
    // Only the first word is compared, so "defaults build" is matched by its group name.
    EXPECT_EQ(o.out.rfind("NAME\n    nvramctl " + words[0], 0), 0u) << o.out;
    EXPECT_NE(o.out.find("SYNOPSIS"), std::string::npos);
  }
  Outcome overview = Ok({"--help"});
  EXPECT_NE(overview.out.find("run"), std::string::npos);
}

// A group word with --help prints the pages of its subcommands. With the single "defaults build"
// the page must open the output, while the three boot pages are searched for anywhere in it.
// Without --help a group word is an error that lists what may follow.
TEST_F(NvramctlTest, GroupWordsAndVersionAnswerLikeCommands) {
  Outcome help = Ok({"defaults", "--help"});
  EXPECT_EQ(help.out.rfind("NAME\n    nvramctl defaults build", 0), 0u) << help.out;
  Outcome boot = Ok({"boot", "--help"});
  for (const char* sub : {"boot add", "boot delete", "boot order"}) {
    EXPECT_NE(boot.out.find(std::string("NAME\n    nvramctl ") + sub), std::string::npos) << sub;
  }
  Outcome bare = Run({"defaults"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.err, "nvramctl: EFI_INVALID_PARAMETER: 'defaults' needs a subcommand: build\n");
  Outcome version = Ok({"--version"});
  EXPECT_EQ(version.out.rfind("nvramctl ", 0), 0u);
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace nvramctl_test
