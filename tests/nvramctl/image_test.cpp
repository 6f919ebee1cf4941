// create lays down standard firmware volumes; inspect, export/import and defaults build over
// the images the tool makes.
#include <cstring>
#include <set>

#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

// These readers assemble little-endian fields byte by byte, so they do not depend on the host's
// byte order or on alignment. They do not check the range: callers make sure that the image is
// long enough.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le24(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
// The top byte is cast before the shift, because as an int a value of 0x80 or more would run into
// the sign bit.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return Le24(b, at) | static_cast<uint32_t>(b[at + 3]) << 24; }
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) { return Le32(b, at) | static_cast<uint64_t>(Le32(b, at + 4)) << 32; }

// EFI_FIRMWARE_FILE_SYSTEM2_GUID and the NVAR store file name in their byte layout.
const uint8_t kFfs2[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
const uint8_t kNvarFile[16] = {0xA3, 0xB9, 0xF5, 0xCE, 0x6D, 0x47, 0x7F, 0x49, 0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C};

// Checks a standard volume header at `at` of `size` bytes, as firmware-image tools read it.
void ExpectStandardVolume(const std::vector<uint8_t>& b, size_t at, uint64_t size) {
  SCOPED_TRACE("volume at " + std::to_string(at));
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(b[at + i], 0) << "zero vector";
  EXPECT_EQ(std::memcmp(&b[at + 0x10], kFfs2, 16), 0) << "file system GUID";
  EXPECT_EQ(Le64(b, at + 0x20), size);
  EXPECT_EQ(std::memcmp(&b[at + 0x28], "_FVH", 4), 0);
  // With this bit set, erased flash reads as ones. That fits the 0xFF filling of the free record
  // area and the file states, which advance by clearing bits.
  EXPECT_NE(Le32(b, at + 0x2C) & 0x800, 0u) << "erase polarity";
  // The fixed part of the header is 0x38 bytes and the block map adds two entries of 8 bytes, one
  // for the blocks and one of zeros that ends it: 0x38 + 0x10 = 0x48.
  EXPECT_EQ(Le16(b, at + 0x30), 0x48);
  EXPECT_EQ(Le16(b, at + 0x34), 0) << "no extended header";
  EXPECT_EQ(b[at + 0x37], 2) << "revision";
  // A single map entry describes the whole volume: an area of 0x10000 bytes is 16 blocks of 4096.
  EXPECT_EQ(Le32(b, at + 0x38), size / 4096) << "block count";
  EXPECT_EQ(Le32(b, at + 0x3C), 4096u) << "block length";
  EXPECT_EQ(Le64(b, at + 0x40), 0u) << "block map end";
  uint16_t sum = 0;
  // The header is summed as 36 words of 16 bits. Its checksum field is chosen so that the sum
  // wraps round to 0, so a change to any single field breaks this check.
  for (size_t i = 0; i < 0x48; i += 2) sum = static_cast<uint16_t>(sum + Le16(b, at + i));
  EXPECT_EQ(sum, 0) << "header checksum";
}

// A file header whose checksums hold: the 8-bit sum without State and file checksum is 0, and
// the file checksum is the fixed 0xAA of a file without checksum.
void ExpectFileHeader(const std::vector<uint8_t>& b, size_t at) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 24; ++i) {
    // Byte 17 is the file checksum and byte 23 the state. The state changes during the life of the
    // file, so it is left out of the sum and the header checksum stays right.
    if (i != 17 && i != 23) sum = static_cast<uint8_t>(sum + b[at + i]);
  }
  EXPECT_EQ(sum, 0) << "file header checksum at " << at;
  EXPECT_EQ(b[at + 17], 0xAA);
  EXPECT_EQ(b[at + 19] & 0x40, 0) << "no file checksum attribute";
}

TEST_F(NvramctlTest, CreateLaysDownStandardVolumes) {
  Ok({"create", "nv.img", "--size", "64K", "--flags", "mfg-defaults|0x4"});
  std::vector<uint8_t> b = ReadBytes(Path("nv.img"));
  // An assertion, because the checks below index into the image without looking at its size. It is
  // one 4 KiB header volume and two areas: 4096 + 2 * 65536 = 135168 bytes.
  ASSERT_EQ(b.size(), 4096u + 2 * 0x10000);
  ExpectStandardVolume(b, 0, 4096);
  ExpectFileHeader(b, 0x48);
  // The primary area starts at 4096 and the spare directly after it, at 4096 + 0x10000. Both have
  // the same layout and differ only in the state byte of their file.
  for (size_t area : {size_t{4096}, size_t{4096 + 0x10000}}) {
    ExpectStandardVolume(b, area, 0x10000);
    ExpectFileHeader(b, area + 0x48);
    EXPECT_EQ(std::memcmp(&b[area + 0x48], kNvarFile, 16), 0);
    EXPECT_EQ(b[area + 0x48 + 18], 0x01) << "raw file";
    // The file fills the area after the volume header and its size counts its own 24-byte header:
    // 0x10000 - 0x48 = 0xFFB8.
    EXPECT_EQ(Le24(b, area + 0x48 + 20), 0x10000u - 0x48);
    // Records begin at 0x60, which is the 0x48 bytes of the volume header plus the 24 of the file
    // header.
    for (size_t i = 0x60; i < 0x10000; ++i) ASSERT_EQ(b[area + i], 0xFF) << "erased record area";
  }
  // States are marked by clearing bits from the low end: 0xF8 has three cleared, and 0xE0 in the
  // spare has five.
  EXPECT_EQ(b[4096 + 0x48 + 23], 0xF8) << "primary: data valid, not yet in service";
  EXPECT_EQ(b[4096 + 0x10000 + 0x48 + 23], 0xE0) << "spare: superseded";
  nlohmann::json j = nlohmann::json::parse(Ok({"inspect", "nv.img", "--json"}).out);
  // The named flag and the number are combined: mfg-defaults contributes 1, and 1 | 4 is 5.
  EXPECT_EQ(j["nvram_flags"], 5);
  EXPECT_EQ(j["area_size"], 0x10000);
  EXPECT_EQ(j["in_service"], "primary");

  Ok({"create", "one.img", "--no-spare"});
  // Without --size an area is 0x40000 bytes, and --no-spare leaves the header volume and a single
  // area.
  EXPECT_EQ(ReadBytes(Path("one.img")).size(), 4096u + 0x40000);
}

TEST_F(NvramctlTest, InspectShowsChainsDeletionsAndFreeSpace) {
  Ok({"create", "nv.img", "--size", "64K"});
  // Four commands leave three records: each set of a new value appends one, while the delete only
  // marks the record of Gone.
  WriteText(Path("s.txt"),
            "set A 5A1E5A1E-0001-4ABC-0102-030405060708 NV|BS|RT 01\n"
            "set A 5A1E5A1E-0001-4ABC-0102-030405060708 NV|BS|RT 0203\n"
            "set Gone 5A1E5A1E-0001-4ABC-0102-030405060708 NV|BS 09\n"
            "delete Gone 5A1E5A1E-0001-4ABC-0102-030405060708\n");
  Ok({"run", "nv.img", "s.txt"});
  nlohmann::json j = nlohmann::json::parse(Ok({"inspect", "nv.img", "--json", "--svg", "map.svg"}).out);
  const nlohmann::json& area = j["areas"][0];
  EXPECT_TRUE(area["in_service"].get<bool>());
  // Here the state is given as set bits, the inverse of the byte in the image. A new area's 0xF8
  // would be 0x07, and going into service adds 0x08.
  EXPECT_EQ(area["state"], 0x0F);
  const nlohmann::json& r = area["records"];
  ASSERT_EQ(r.size(), 3u) << area.dump(1);
  EXPECT_EQ(r[0]["name"], "A");
  EXPECT_EQ(r[0]["role"], "superseded");
  EXPECT_EQ(r[0]["offset"], 0x60);
  // next is a distance from the record's own start, not an offset in the area. The second record
  // of A was appended directly behind the first, so the distance equals the first one's size.
  EXPECT_EQ(r[0]["next"], r[0]["size"]);
  // An update is stored as a data record without repeating the name; chain leads back to the
  // record at 0x60 where the variable begins.
  EXPECT_EQ(r[1]["kind"], "data");
  EXPECT_TRUE(r[1]["current"].get<bool>());
  EXPECT_EQ(r[1]["chain"], 0x60);
  EXPECT_EQ(r[2]["name"], "Gone");
  EXPECT_TRUE(r[2]["deleted"].get<bool>());
  // A and Gone have the same vendor GUID, which is stored once and shared by index.
  ASSERT_EQ(area["guid_table"].size(), 1u);
  EXPECT_EQ(area["guid_table"][0], "5A1E5A1E-0001-4ABC-0102-030405060708");
  // A reclaim keeps one record of A with its current value (header, GUID index, "A" and NUL,
  // two bytes) and drops the rest.
  uint64_t used = area["free_ptr"].get<uint64_t>() - 0x60;
  // The record that remains takes 10 + 1 + 2 + 2 = 15 bytes, and all other used bytes are won
  // back, those of the deleted Gone included.
  EXPECT_EQ(area["reclaim_gain"].get<uint64_t>(), used - (10 + 1 + 2 + 2));
  // The 16 bytes taken off are the one GUID in the table, which shares the area with the records,
  // so each new vendor GUID costs free space too.
  EXPECT_EQ(area["free_bytes"].get<uint64_t>(), 0x10000 - area["free_ptr"].get<uint64_t>() - 16);
  ASSERT_EQ(area["variables"].size(), 1u);
  EXPECT_EQ(area["variables"][0]["data"], "0203");
  std::string svg = ReadText(Path("map.svg"));
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("superseded"), std::string::npos);
  EXPECT_NE(svg.find("deleted"), std::string::npos);
  EXPECT_NE(svg.find("GUID slot 0"), std::string::npos);
  std::string text = Ok({"inspect", "nv.img"}).out;
  EXPECT_NE(text.find("in service; state 0x0F"), std::string::npos);
  EXPECT_NE(text.find("OPENED BY THE DRIVER"), std::string::npos);
  EXPECT_NE(text.find("reclaim would win"), std::string::npos);
}

TEST_F(NvramctlTest, ImportOfAnExportReproducesEveryVariable) {
  Ok({"create", "a.img"});
  std::string v = "5A1E5A1E-0001-4ABC-0102-030405060708";
  // The variables differ in what could get lost on the way: attributes, a UCS-2 value, a name
  // outside ASCII, and a value with a zero byte in it.
  Ok({"set", "a.img", "Lang", "global", "--attrs", "NV|BS|RT", "--text", "eng"});
  Ok({"set", "a.img", "Wide", v, "--attrs", "3", "--ucs2", "h\xC3\xA9llo"});
  Ok({"set", "a.img", "\xE2\x82\xACuro", v, "--attrs", "NV|BS|RT", "--hex", "00ff10"});
  Ok({"set", "a.img", "Volatile", v, "--attrs", "BS|RT", "--hex", "11"});
  Ok({"export", "a.img", "--json", "--out", "a.json"});
  nlohmann::json exported = nlohmann::json::parse(ReadText(Path("a.json")));
  ASSERT_TRUE(exported["variables"].is_array());
  std::set<std::string> names;
  for (const nlohmann::json& e : exported["variables"]) names.insert(e["name"].get<std::string>());
  // Names are looked up one by one, so the test does not depend on the order of the export or on
  // further variables in it.
  EXPECT_TRUE(names.count("Lang") && names.count("Wide") && names.count("\xE2\x82\xACuro"));
  EXPECT_EQ(names.count("Volatile"), 0u) << "volatile variables end with the boot";

  Ok({"create", "b.img"});
  Ok({"import", "b.img", "a.json"});
  Ok({"export", "b.img", "--json", "--out", "b.json"});
  // The parsed exports are compared, not the images: two images may hold the same variables in
  // differently arranged records.
  EXPECT_EQ(nlohmann::json::parse(ReadText(Path("b.json"))), exported);
  Outcome wide = Ok({"get", "b.img", "Wide", v, "--json"});
  // Each character takes two bytes, low byte first: 6800 is h and e900 is U+00E9. The closing 0000
  // shows that --ucs2 adds a terminating NUL.
  EXPECT_EQ(nlohmann::json::parse(wide.out)["data"], "6800e9006c006c006f000000");
}

TEST_F(NvramctlTest, DefaultsImageSuppliesDefaultValues) {
  WriteText(Path("d.json"), R"({"std": [{"name": "Timeout", "guid": "global", "attributes": "NV|BS|RT", "data": "0500"}],
                                "mfg": [{"name": "Mode", "guid": "setup", "attributes": 3, "text": "factory"}]})");
  Ok({"defaults", "build", "d.json", "d.bin"});
  // The same content in the text form: a section line, then name, GUID, attributes and hex data.
  // The bytes 666163746f7279 are the ASCII text "factory", and 3 is NV|BS.
  WriteText(Path("d.txt"), "[std]\nTimeout global NV|BS|RT 0500\n[mfg]\nMode setup 3 666163746f7279\n");
  Ok({"defaults", "build", "d.txt", "t.bin"});
  EXPECT_EQ(ReadBytes(Path("d.bin")), ReadBytes(Path("t.bin"))) << "text and JSON describe the same image";
  Ok({"create", "nv.img", "--defaults", "d.bin"});
  nlohmann::json fresh = nlohmann::json::parse(Ok({"inspect", "nv.img", "--json"}).out);
  ASSERT_EQ(fresh["firmware_defaults"].size(), 2u);
  // The alias and the attribute names have been resolved: global appears as its full GUID and
  // NV|BS|RT as 7.
  EXPECT_EQ(fresh["firmware_defaults"][0]["variables"][0],
            nlohmann::json::parse(R"({"name":"Timeout","guid":"8BE4DF61-93CA-11D2-AA0D-00E098032B8C","attributes":7,"data":"0500"})"));
  EXPECT_EQ(fresh["firmware_defaults"][1]["store"], "MfgDefaults");
  // The main store has no StdDefaults at the first boot: the driver installs the firmware's. A
  // get only reads the image; the first write keeps what the driver installed.
  std::vector<uint8_t> created = ReadBytes(Path("nv.img"));
  Outcome o = Ok({"get", "nv.img", "Timeout", "global"});
  EXPECT_EQ(o.out, "0500\n");
  // The value came from defaults installed in memory for this one command, so reading it must
  // leave the file as created.
  EXPECT_EQ(ReadBytes(Path("nv.img")), created);
  Ok({"set", "nv.img", "Other", "5A1E5A1E-0001-4ABC-0102-030405060708", "--hex", "01"});
  nlohmann::json j = nlohmann::json::parse(Ok({"inspect", "nv.img", "--json"}).out);
  const nlohmann::json& areas = j["areas"];
  // The installed defaults are looked up in whichever area is in service, so the test holds
  // whether or not the write moved the store to the other area.
  const nlohmann::json& used = areas[0]["in_service"].get<bool>() ? areas[0] : areas[1];
  const nlohmann::json& defaults = used["defaults"];
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0]["store"], "StdDefaults");
  EXPECT_EQ(defaults[0]["variables"][0]["name"], "Timeout");
  // The manufacturing defaults come second, as in the firmware's own image, and their value is
  // again the bytes of "factory".
  EXPECT_EQ(defaults[1]["variables"][0]["data"], "666163746f7279");
}

}  // namespace
}  // namespace nvramctl_test
