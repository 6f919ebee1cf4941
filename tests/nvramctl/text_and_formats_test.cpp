// Text in and out (UTF-8 checked by iconv, UCS-2 values, hex dumps) and the variable files of
// other tools: virt-fw-vars JSON and efivarfs folders, each read back to the same variables.
#include <algorithm>
#include <set>

#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

namespace fs = std::filesystem;

// The efivarfs file names checked below carry this GUID in lower case, so those checks spell it
// out instead of reusing the constant.
const char* kVendor = "5A1E5A1E-0001-4ABC-0102-030405060708";

struct Utf8Case {
  const char* what;
  // Filled from a literal, so it would end at a first zero byte. The overlong NUL is the two bytes
  // C0 80, neither of them zero, and so reaches the tool whole as an argument.
  std::string bytes;
};

// Worked through: C1 81 decodes to 0x41, which has a one-byte form; ED A0 80 gives U+D800; E2 82
// opens a three-byte sequence and lacks the third; F4 90 80 80 gives U+110000, one past the last
// code point.
const Utf8Case kMalformed[] = {
    {"overlong A", "\xC1\x81"},
    {"overlong NUL", "\xC0\x80"},
    {"encoded lone surrogate", "\xED\xA0\x80"},
    {"truncated sequence", "ab\xE2\x82"},
    {"above U+10FFFF", "\xF4\x90\x80\x80"},
    {"stray continuation byte", "\x80"},
    {"invalid byte", "\xFF"},
};

TEST_F(NvramctlTest, MalformedUtf8IsRefusedWherePeopleTypeText) {
  Ok({"create", "nv.img", "--size", "64K"});
  // Taken once before the loop and compared once at the end, so a write by any of the refused
  // commands shows up.
  std::vector<uint8_t> before = ReadBytes(Path("nv.img"));
  for (const Utf8Case& c : kMalformed) {
    SCOPED_TRACE(c.what);
    // Inside the script the malformed bytes stand as the variable's name, so `run` has to check
    // its lines just as the command line is checked.
    WriteText(Path("s.txt"), "set \"" + c.bytes + "\" " + kVendor + " 7 01\n");
    // The first element names its type because the loop's list type is deduced from it; bare
    // nested braces alone would not compile.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"set", "nv.img", "X", kVendor, "--ucs2", c.bytes},
          {"set", "nv.img", "X", kVendor, "--text", c.bytes},
          {"set", "nv.img", c.bytes, kVendor, "--hex", "01"},
          {"get", "nv.img", c.bytes, kVendor},
          {"run", "nv.img", "s.txt"}}) {
      Outcome o = Run(words);
      EXPECT_EQ(o.exit_code, 1) << words[0];
      // Exactly one newline means the whole error is a single line, even with malformed input.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_EQ(o.err.rfind("nvramctl: EFI_INVALID_PARAMETER: ", 0), 0u) << o.err;
      EXPECT_NE(o.err.find("not valid UTF-8"), std::string::npos) << o.err;
    }
  }
  // These four bytes are valid UTF-8 for U+1F600, so the text check passes and the refusal comes
  // from UCS-2, whose 16-bit units end at U+FFFF.
  Outcome wide = Run({"set", "nv.img", "X", kVendor, "--ucs2", "\xF0\x9F\x98\x80"});
  EXPECT_NE(wide.err.find("outside UCS-2 (above U+FFFF) at byte 0"), std::string::npos) << wide.err;
  EXPECT_EQ(ReadBytes(Path("nv.img")), before);
}

TEST_F(NvramctlTest, GetShowsValuesAsTextUcs2OrAHexDump) {
  Ok({"create", "nv.img", "--size", "64K"});
  Ok({"set", "nv.img", "Text", kVendor, "--text", "gr\xC3\xBC\xC3\x9F"});
  Ok({"set", "nv.img", "Wide", kVendor, "--ucs2", "h\xC3\xA9llo \xE2\x82\xAC"});
  // 3 + 45 + 3 + 3 = 54 bytes. Offsets 16 to 47 are two full rows of zeros, so the dump must fold
  // the second into a `*` line. The first byte that is not UTF-8 is 0x80 at 3 + 45 + 3 + 1 = 52,
  // the offset the --text error names below.
  std::string bytes = "abc" + std::string(45, '\0') + "xyz\x7f\x80\xff";
  std::string hex;
  // High digit first, then low. The unsigned type matters: as a negative char, 0x80 or 0xff would
  // index before the digit string.
  for (unsigned char b : bytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  Ok({"set", "nv.img", "Raw", kVendor, "--hex", hex});
  Ok({"set", "nv.img", "Odd", kVendor, "--hex", "414243"});
  EXPECT_EQ(Ok({"get", "nv.img", "Text", kVendor, "--text"}).out, "gr\xC3\xBC\xC3\x9F\n");
  EXPECT_EQ(Ok({"get", "nv.img", "Wide", kVendor, "--ucs2"}).out, "h\xC3\xA9llo \xE2\x82\xAC\n");
  // Units are little-endian, so U+20AC appears as ac20. The closing 0000 is a terminator that
  // --ucs2 adds on writing and leaves out when printing.
  EXPECT_EQ(Ok({"get", "nv.img", "Wide", kVendor}).out, "6800e9006c006c006f002000ac200000\n");
  // The dump is the one hexdump -C prints for the same bytes.
  WriteText(Path("raw.bin"), bytes);
  int rc = std::system(("hexdump -C " + Quote(Path("raw.bin").string()) + " > " + Quote(Path("peer.txt").string())).c_str());
  ASSERT_EQ(rc, 0) << "hexdump (bsdextrautils) is needed";
  EXPECT_EQ(Ok({"get", "nv.img", "Raw", kVendor, "--hexdump"}).out, ReadText(Path("peer.txt")));
  // Raw has an even size, so under --ucs2 it gets past the size check and fails on the zero unit
  // after "abc"; Odd, with three bytes, fails on size.
  for (const auto& [words, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"get", "nv.img", "Raw", kVendor, "--text"}, "is not valid UTF-8 (malformed sequence at byte 52)"},
           {{"get", "nv.img", "Raw", kVendor, "--ucs2"}, "holds a NUL inside its UCS-2 text"},
           {{"get", "nv.img", "Odd", kVendor, "--ucs2"}, "odd size (3 bytes)"},
           {{"get", "nv.img", "Text", kVendor, "--text", "--hexdump"}, "at most one of"}}) {
    Outcome o = Run(words);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
  }
}

// The records of an nvramctl JSON export, whatever their order.
std::multiset<std::string> Records(const fs::path& path) {
  // A multiset keeps duplicates, so a variable exported twice would not compare equal to one
  // exported once. Object keys are dumped in sorted order, so field order within a record does not
  // matter.
  std::multiset<std::string> out;
  nlohmann::json doc = nlohmann::json::parse(ReadText(path));
  for (const nlohmann::json& v : doc["variables"]) out.insert(v.dump());
  return out;
}

class FormatsTest : public NvramctlTest {
 protected:
  // Exports `image` in `format`, imports that into a fresh image, compares both as nvramctl JSON.
  void ExpectRoundTrip(const std::string& image, const std::string& format) {
    SCOPED_TRACE(image + " as " + format);
    std::string out = image + "." + format;
    // "a.img" as "json" gives a.img.json and a.img.json.img, so each format gets its own image.
    // again.json and want.json are shared and overwritten by each call.
    std::string fresh = image + "." + format + ".img";
    Ok({"export", image, out, "--format", format});
    Ok({"create", fresh});
    Ok({"import", fresh, out, "--format", format});
    Ok({"export", fresh, "again.json"});
    Ok({"export", image, "want.json"});
    EXPECT_EQ(Records(Path("again.json")), Records(Path("want.json")));
  }
};

TEST_F(FormatsTest, ExportThenImportGivesByteIdenticalVariables) {
  Ok({"create", "a.img"});
  std::string every;
  // Builds 512 digits, 00 to ff, so each byte value passes through each format once.
  for (int b = 0; b < 256; ++b) every += "0123456789abcdef"[b >> 4], every += "0123456789abcdef"[b & 15];
  Ok({"set", "a.img", "Every", kVendor, "--hex", every});
  Ok({"set", "a.img", "\xE2\x82\xAC-name", kVendor, "--attrs", "NV|BS", "--hex", "00"});
  Ok({"set", "a.img", "Lang", "global", "--text", "eng"});
  for (const char* format : {"json", "virt-fw-vars", "efivarfs"}) ExpectRoundTrip("a.img", format);

  // A name with a lone surrogate has no UTF-8 form: nvramctl's JSON gives its UCS-2 code units,
  // the formats that need UTF-8 names refuse it.
  fs::copy_file(Path("a.img"), Path("odd.img"));
  WriteText(Path("odd.json"), R"({"variables": [{"name_ucs2": "41000dd84200", "guid": ")" + std::string(kVendor) +
                                  R"(", "attributes": 7, "data": "01"}]})");
  Ok({"import", "odd.img", "odd.json"});
  ExpectRoundTrip("odd.img", "json");
  EXPECT_NE(ReadText(Path("odd.img.json")).find("\"name_ucs2\": \"41000dd84200\""), std::string::npos);
  for (const char* format : {"virt-fw-vars", "efivarfs"}) {
    Outcome o = Run({"export", "odd.img", "refused", "--format", format});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find("\"A\\uD80DB\" holds a lone surrogate"), std::string::npos) << o.err;
    // Every has a valid name, yet its file must be absent too: one bad name must not leave a
    // partly written efivarfs folder.
    EXPECT_FALSE(fs::exists(Path("refused/Every-5a1e5a1e-0001-4abc-0102-030405060708")));
  }
}

TEST_F(FormatsTest, EfivarfsFoldersHoldNameGuidFilesWithTheAttributePrefix) {
  Ok({"create", "nv.img", "--size", "64K"});
  Ok({"set", "nv.img", "BootOrder", "global", "--hex", "01000000"});
  Ok({"set", "nv.img", "Boot", kVendor, "--attrs", "NV|BS", "--hex", "aa"});
  Ok({"export", "nv.img", "vars", "--format", "efivarfs"});
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(Path("vars"))) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                                          "Boot-5a1e5a1e-0001-4abc-0102-030405060708"}));
  // Four little-endian attribute bytes come first, then the value. BootOrder was set without
  // --attrs and gets 7 (NV, BS and RT); Boot asked for NV|BS and gets 3.
  EXPECT_EQ(ReadBytes(Path("vars/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c")),
            (std::vector<uint8_t>{7, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(ReadBytes(Path("vars/Boot-5a1e5a1e-0001-4abc-0102-030405060708")), (std::vector<uint8_t>{3, 0, 0, 0, 0xaa}));
  // A folder is read as efivarfs without being told; a stray file is named, not skipped.
  Ok({"create", "b.img", "--size", "64K"});
  Ok({"import", "b.img", "vars"});
  // Only the value comes back: the import has taken the four attribute bytes off again.
  EXPECT_EQ(Ok({"get", "b.img", "BootOrder", "global"}).out, "01000000\n");
  WriteText(Path("vars/notes.txt"), "x");
  Outcome o = Run({"import", "b.img", "vars"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("vars/notes.txt' is not an efivarfs variable file (Name-GUID)"), std::string::npos) << o.err;
  // An export never mixes its files with those already in a folder.
  Outcome again = Run({"export", "nv.img", "vars", "--format", "efivarfs"});
  EXPECT_NE(again.err.find("EFI_ACCESS_DENIED: the folder 'vars' is not empty"), std::string::npos) << again.err;
}

TEST_F(FormatsTest, VirtFwVarsJsonIsReadAndWritten) {
  // Written by hand from the format's description (see the fixture's README).
  fs::path fixture = FixturePath("virt-fw-vars/handwritten-v2.json");
  nlohmann::json wanted = nlohmann::json::parse(ReadText(fixture));
  Ok({"create", "nv.img", "--size", "64K"});
  EXPECT_EQ(Ok({"import", "nv.img", fixture.string()}).out,
            "\"Timeout\" global: written\n\"PlatformLang\" global: written\n"
            "\"SecureBootEnable\" F0A30BC7-AF08-4556-99C4-001009C93A44: written (OVMF's secure-boot switch, which "
            "this firmware does not read)\n\"MTC\" EB704011-1402-11D3-8E77-00A0C969723B: written\n"
            "4 of 4 variables written\n");
  for (const nlohmann::json& v : wanted["variables"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    nlohmann::json got =
        nlohmann::json::parse(Ok({"get", "nv.img", v["name"].get<std::string>(), v["guid"].get<std::string>(), "--json"}).out);
    // The same number has two names: `attributes` in nvramctl's JSON, `attr` in virt-fw-vars'.
    EXPECT_EQ(got["attributes"], v["attr"]);
    EXPECT_EQ(got["data"], v["data"]);
  }
  // Our export in that format is the same document (same order: the enumeration's is the import's).
  Ok({"export", "nv.img", "out.json", "--format", "virt-fw-vars"});
  nlohmann::json exported = nlohmann::json::parse(ReadText(Path("out.json")));
  EXPECT_EQ(exported["version"], 2);
  std::multiset<std::string> want, got;
  // Whole records are compared as text, so the export must also match the fixture in the letter
  // case of GUIDs and data.
  for (const nlohmann::json& v : wanted["variables"]) want.insert(v.dump());
  for (const nlohmann::json& v : exported["variables"]) got.insert(v.dump());
  EXPECT_EQ(got, want);
  // With an empty variable list, the version is all there is to refuse.
  WriteText(Path("v1.json"), R"({"version": 1, "variables": []})");
  Outcome o = Run({"import", "nv.img", "v1.json"});
  EXPECT_NE(o.err.find("version 2 only"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace nvramctl_test
