// Boot entries built by boot add read the same in efibootmgr -v (over an efivarfs export) as in
// our show; signature lists decode to what OpenSSL prints for their certificates.
#include <algorithm>

#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

namespace fs = std::filesystem;

// Checks the tool's readable output against other programs reading the same data: efibootmgr reads
// an efivarfs export of the image, and openssl reads the DER certificates. PeerOutput runs such a
// program and LineStarting picks one line from its text, which is then compared with what show
// prints. Both programs must be installed, or the tests that call them fail. The GUID in kEsp is
// stored as the bytes 00, 01 and so on up to 0f, since its first three fields are little-endian,
// so a wrongly swapped field would show.
const char* kEsp = "03020100-0504-0706-0809-0a0b0c0d0e0f";

// Runs a peer program through the shell; its standard output.
std::string PeerOutput(const std::string& command, const fs::path& out) {
  // Standard error goes into the same file, so a failure message reaches the test log, but a
  // warning would also become part of the compared text. The command is passed to the shell as it
  // is, so callers must quote their paths. A failed command is recorded and its output is still
  // returned.
  int rc = std::system((command + " > " + Quote(out.string()) + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << command << "\n" << ReadText(out);
  return ReadText(out);
}

// Gives the first matching line without its newline, which callers add back when they compare
// whole output, or an empty string when no line matches.
std::string LineStarting(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return "";
}

TEST_F(NvramctlTest, BootEntriesReadTheSameInEfibootmgrAsInShow) {
  Ok({"create", "nv.img", "--size", "64K"});
  // No number is given, so the entry becomes Boot0000. The decimal arguments come back in hex:
  // 2048 is 0x800 and 1048576 is 0x100000.
  Outcome added = Ok({"boot", "add", "nv.img", "--label", "debian", "--loader", "\\EFI\\debian\\shimx64.efi",
                      "--part", "1", "--part-guid", kEsp, "--part-start", "2048", "--part-size", "1048576"});
  EXPECT_EQ(added.out, "Boot0000* debian\tHD(1,GPT,03020100-0504-0706-0809-0a0b0c0d0e0f,0x800,0x100000)"
                       "/File(\\EFI\\debian\\shimx64.efi)\n");
  // The data bytes spell "WINDOWS" and a zero byte, which is printed as a dot, hence the
  // "WINDOWS." expected at the end of this entry.
  Ok({"boot", "add", "nv.img", "--label", "Windows Boot Manager", "--loader", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi",
      "--part", "2", "--part-guid", "11111111-2222-3333-4444-555555555555", "--part-start", "0x100800",
      "--part-size", "0x32000", "--data", "57494e444f575300"});
  // The literal is split after \xA9 because a hex escape takes in every hex digit that follows,
  // and the "c" of "cup" is one. The number 000A checks that boot numbers are hex.
  Ok({"boot", "add", "nv.img", "--label", "r\xC3\xA9" "cup\xC3\xA9ration", "--loader", "\\EFI\\tools\\shell.efi",
      "--part-guid", kEsp, "--part-start", "2048", "--part-size", "1048576", "--num", "000A", "--inactive"});
  // Both values are 16-bit little-endian: 0300 is 3 seconds, and 0100 below is boot number 0001.
  Ok({"set", "nv.img", "Timeout", "global", "--hex", "0300"});
  Ok({"set", "nv.img", "BootNext", "global", "--hex", "0100"});
  Ok({"export", "nv.img", "vars", "--format", "efivarfs"});

  // libefivar reads EFIVARFS_PATH (with its trailing slash) in place of /sys/firmware/efi/efivars.
  std::string peer = PeerOutput("EFIVARFS_PATH=" + Quote(Path("vars").string() + "/") + " efibootmgr -v", Path("peer.txt"));
  // Stops here if the export was not read, since the comparisons below would then only repeat that
  // failure.
  ASSERT_NE(peer.find("Boot000A"), std::string::npos) << "efibootmgr did not read the export:\n" << peer;
  std::string ours = Ok({"show", "nv.img"}).out;
  EXPECT_EQ(ours, peer);
  // The entries were added as 0000, 0001 and 000A, so each add puts its number at the front of the
  // order.
  EXPECT_EQ(LineStarting(peer, "BootOrder:"), "BootOrder: 000A,0001,0000");
  EXPECT_EQ(LineStarting(peer, "Boot0001"), "Boot0001* Windows Boot Manager\tHD(2,GPT,11111111-2222-3333-4444-555555555555,"
                                            "0x100800,0x32000)/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)WINDOWS.");
  for (const char* entry : {"Boot0000", "Boot0001", "Boot000A"}) {
    EXPECT_EQ(Ok({"show", "nv.img", entry, "global"}).out, LineStarting(peer, entry) + "\n") << entry;
  }
  EXPECT_EQ(Ok({"get", "nv.img", "Timeout", "global", "--decode"}).out, "Timeout: 3 seconds\n");

  // boot order and boot delete keep BootOrder as efibootmgr -o and -B leave it.
  Ok({"boot", "order", "nv.img", "0000,000A"});
  // The new order has already dropped 0001, so taking out 000A leaves just 0000. The entry's own
  // variable must go too, which the failing show below confirms.
  Ok({"boot", "delete", "nv.img", "000A"});
  EXPECT_EQ(Ok({"show", "nv.img", "BootOrder", "global"}).out, "BootOrder: 0000\n");
  EXPECT_EQ(Run({"show", "nv.img", "Boot000A", "global"}).exit_code, 1);
  for (const auto& [words, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"boot", "order", "nv.img", "0000,0007"}, "EFI_NOT_FOUND: Boot0007 does not exist"},
           {{"boot", "order", "nv.img", "0000,0000"}, "Boot0000 is named twice"},
           {{"boot", "order", "nv.img", "12"}, "'12' is not a boot number"},
           {{"boot", "add", "nv.img", "--label", "x", "--loader", "\\x.efi"}, "give --part-guid, --part-start and --part-size"},
           {{"show", "nv.img", "Lang", "global"}, "EFI_NOT_FOUND: GetVariable of \"Lang\" global failed"}}) {
    Outcome o = Run(words);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
  }
}

// The EFI_SIGNATURE_LIST entries of a value: (offset, size) of each entry's data after its owner.
std::vector<std::pair<size_t, size_t>> SignatureEntries(const std::vector<uint8_t>& esl) {
  // Bytes are promoted to int before the shift; the top one is cast first because a value of 0x80
  // or more shifted by 24 would not fit a signed int.
  auto le32 = [&](size_t at) { return esl[at] | esl[at + 1] << 8 | esl[at + 2] << 16 | static_cast<uint32_t>(esl[at + 3]) << 24; };
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = 0; at + 28 <= esl.size();) {
    uint32_t listSize = le32(at + 16), headerSize = le32(at + 20), entrySize = le32(at + 24);
    // A list starts with 28 bytes: a 16-byte type GUID and three 32-bit sizes. Each entry is a
    // 16-byte owner GUID followed by its data. For a list of 76 bytes with no extra header and
    // entries of 48, the one entry starts at 28 and yields the pair (44, 32).
    for (size_t e = at + 28 + headerSize; e + entrySize <= at + listSize; e += entrySize) out.push_back({e + 16, entrySize - 16});
    at += listSize;
  }
  return out;
}

TEST_F(NvramctlTest, SignatureListsShowWhatOpensslPrintsOfTheirCertificates) {
  // OVMF's enrolled keys (tests/data/realworld/ovmf-ms-vars), as defaults of the image.
  std::string data = NVRAM_TEST_DATA_DIR "/realworld/ovmf-ms-vars/";
  for (const char* file : {"db.esl", "dbx.esl", "KEK.esl"}) {
    if (!fs::exists(data + file)) FAIL() << "missing test data file " << data + file;
  }
  // Attributes 39 is 0x27: non-volatile, boot service, runtime and time-based authenticated
  // access. The last one makes SetVariable expect an authentication header before the data,
  // whereas the defaults take the bare lists.
  WriteText(Path("d.json"), R"({"std": [{"name": "db", "guid": "security", "attributes": 39, "file": ")" + data + R"(db.esl"},
    {"name": "dbx", "guid": "security", "attributes": 39, "file": ")" + data + R"(dbx.esl"},
    {"name": "KEK", "guid": "global", "attributes": 39, "file": ")" + data + R"(KEK.esl"}]})");
  Ok({"defaults", "build", "d.json", "d.bin"});
  Ok({"create", "nv.img", "--defaults", "d.bin"});
  // These two hold certificates, which openssl can print; dbx holds SHA-256 hashes and is checked
  // on its own below.
  for (const char* name : {"db", "KEK"}) {
    SCOPED_TRACE(name);
    std::string guid = std::string(name) == "db" ? "security" : "global";
    std::string shown = Ok({"show", "nv.img", name, guid}).out;
    std::vector<uint8_t> esl = ReadBytes(data + name + ".esl");
    std::vector<std::pair<size_t, size_t>> entries = SignatureEntries(esl);
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(shown.find("(X.509 Certificate), 1 entry of " + std::to_string(entries[0].second) + " bytes"), std::string::npos) << shown;
    EXPECT_NE(shown.find("owner 77fa9abd-0359-4d32-bd60-28f4e78f784b (Microsoft)"), std::string::npos) << shown;
    for (const auto& [at, size] : entries) {
      // Each certificate overwrites the one before, and the temporary stream closes the file
      // before openssl reads it.
      std::ofstream(Path("cert.der"), std::ios::binary).write(reinterpret_cast<const char*>(esl.data() + at), static_cast<std::streamsize>(size));
      std::string openssl = PeerOutput("openssl x509 -inform DER -in " + Quote(Path("cert.der").string()) +
                                           " -noout -subject -issuer -serial -dates -nameopt oneline",
                                       Path("openssl.txt"));
      std::istringstream lines(openssl);
      std::string line;
      while (std::getline(lines, line)) {
        // openssl names the serial "serial=" and its dates "notBefore="/"notAfter=", as we do.
        EXPECT_NE(shown.find("    " + line + "\n"), std::string::npos) << line << "\n" << shown;
      }
    }
  }
  std::string dbx = Ok({"show", "nv.img", "dbx", "security"}).out;
  EXPECT_NE(dbx.find("(SHA-256), 1 entry of 32 bytes"), std::string::npos) << dbx;
  EXPECT_NE(dbx.find("  1 owned by a0baa8a3-041d-48a8-bc87-c36d121b5e3d"), std::string::npos) << dbx;
}

// shim's variables: MokList, MokListX and MokNew hold signature lists, SbatLevel is text.
TEST_F(NvramctlTest, ShowDecodesShimsMokListsAndSbatLevel) {
  Ok({"create", "nv.img"});
  EXPECT_EQ(Ok({"show", "nv.img"}).out, "no boot entries (no Boot#### variable)\n");
  Ok({"esl", "mok.esl", "--cert", FixturePath("x509/leaf.der").string()});
  std::string subject = PeerOutput("openssl x509 -inform DER -in " + Quote(FixturePath("x509/leaf.der").string()) +
                                       " -noout -subject -nameopt oneline",
                                   Path("openssl.txt"));
  for (const char* name : {"MokList", "MokListX", "MokNew"}) {
    SCOPED_TRACE(name);
    // Written under the spelled-out GUID and read back as "shim", so the alias must stand for this
    // very GUID.
    Ok({"set", "nv.img", name, "605DAB50-E046-4300-ABB6-3DD810DD8B23", "--attrs", "NV|BS", "--file", "mok.esl"});
    std::string shown = Ok({"show", "nv.img", name, "shim"}).out;
    EXPECT_NE(shown.find("(X.509 Certificate), 1 entry of"), std::string::npos) << shown;
    // The subject still ends with the newline openssl printed, so the whole line has to match, not
    // just its start.
    EXPECT_NE(shown.find("    " + subject), std::string::npos) << subject << "\n" << shown;
  }
  const std::string sbat = "sbat,1,2022052400\ngrub,2\n";
  Ok({"set", "nv.img", "SbatLevel", "shim", "--attrs", "NV|BS", "--text", sbat});
  // The value ends with its own newline, and the exact comparison shows that nothing is added to
  // it.
  EXPECT_EQ(Ok({"show", "nv.img", "SbatLevel", "shim"}).out, sbat);
  EXPECT_EQ(Ok({"get", "nv.img", "SbatLevel", "shim", "--decode"}).out, sbat);
}

}  // namespace
}  // namespace nvramctl_test
