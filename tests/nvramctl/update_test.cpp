// nvramctl update through the built binary: what a firmware update's new NVRAM area carries over,
// shown before anything is committed, then committed.
#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

const std::string kVendor = "5A1E5A1E-0001-4ABC-0102-030405060708";

// Lays out variables for the possible outcomes. ConIn and Keep are to be carried over, Both exists
// on the two sides and the new area's value wins, Drop is left behind, Volatile is not part of an
// update, and Fresh comes with the new area.
class UpdateCommandTest : public NvramctlTest {
 protected:
  void SetUp() override {
    NvramctlTest::SetUp();
    Ok({"create", "nv.img"});
    Ok({"set", "nv.img", "ConIn", "global", "--text", "console"});
    Ok({"set", "nv.img", "Keep", "preserve-any-name", "--attrs", "NV|BS", "--text", "old keep"});
    Ok({"set", "nv.img", "Both", "preserve-any-name", "--text", "old both"});
    Ok({"set", "nv.img", "Drop", kVendor, "--text", "dropped"});
    // No NV among the attributes, so it must show up in none of the answer's lists.
    Ok({"set", "nv.img", "Volatile", kVendor, "--attrs", "BS|RT", "--text", "v"});
    // The update's area: a variable of its own, and its own value of a preserved one.
    Ok({"create", "new.img", "--no-spare"});
    Ok({"set", "new.img", "Fresh", kVendor, "--text", "new"});
    Ok({"set", "new.img", "Both", "preserve-any-name", "--text", "new both"});
  }
  // name -> the JSON entry, per list of the answer.
  static std::map<std::string, nlohmann::json> Names(const nlohmann::json& list) {
    std::map<std::string, nlohmann::json> names;
    // Keyed by name without the GUID, which is enough while the fixture uses a name once per
    // image; a repeated name would overwrite the earlier entry and lower the size the tests count.
    for (const auto& e : list) names[e["name"].get<std::string>()] = e;
    return names;
  }
};

TEST_F(UpdateCommandTest, ShowsWhatIsCarriedOverAndChangesNothingWithoutCommit) {
  const std::vector<uint8_t> image = ReadBytes(Path("nv.img"));
  const std::vector<uint8_t> area = ReadBytes(Path("new.img"));
  Outcome o = Ok({"update", "nv.img", "new.img", "--json"});
  nlohmann::json j = nlohmann::json::parse(o.out);
  EXPECT_FALSE(j["committed"].get<bool>());
  auto carried = Names(j["carried_over"]);
  ASSERT_EQ(carried.size(), 2u) << o.out;
  EXPECT_EQ(carried["ConIn"]["guid"], "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  // The 7 letters of "console": --text stores no terminator.
  EXPECT_EQ(carried["ConIn"]["size"], 7);
  // NV|BS as given in SetUp (1 + 2), so the attributes travel with the value.
  EXPECT_EQ(carried["Keep"]["attributes"], 3);
  auto own = Names(j["from_new_area"]);
  EXPECT_EQ(own.size(), 2u);
  EXPECT_EQ(own.count("Fresh"), 1u);
  EXPECT_EQ(own.count("Both"), 1u);
  auto dropped = Names(j["dropped"]);
  ASSERT_EQ(dropped.size(), 1u) << "volatile variables are not the update's to drop";
  EXPECT_EQ(dropped.count("Drop"), 1u);
  EXPECT_EQ(ReadBytes(Path("nv.img")), image);
  EXPECT_EQ(ReadBytes(Path("new.img")), area);

  // Can run on the same files because the first run, without --commit, left them as they were.
  Outcome text = Ok({"update", "nv.img", "new.img"});
  EXPECT_NE(text.out.find("2 carried over, 2 from the new area, 1 dropped"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("not committed"), std::string::npos);
}

TEST_F(UpdateCommandTest, CommitMakesTheMergedAreaTheStore) {
  Outcome o = Ok({"update", "nv.img", "new.img", "--commit", "--json"});
  EXPECT_TRUE(nlohmann::json::parse(o.out)["committed"].get<bool>());
  Outcome list = Ok({"export", "nv.img", "--json"});
  std::map<std::string, std::string> values;
  const nlohmann::json exported = nlohmann::json::parse(list.out);
  for (const auto& v : exported["variables"]) {
    values[v["name"].get<std::string>()] = v["data"].get<std::string>();
  }
  // ConIn, Keep, Both and Fresh; Volatile is not among them either.
  EXPECT_EQ(values.size(), 4u) << list.out;
  EXPECT_EQ(values["Both"], "6e657720626f7468");  // "new both": the new area's value
  EXPECT_EQ(values["Keep"], "6f6c64206b656570");  // "old keep": carried over
  EXPECT_EQ(values["Fresh"], "6e6577");
  EXPECT_EQ(values.count("Drop"), 0u);
  // Asked for separately, as the map above holds data without attributes.
  Outcome keep = Ok({"get", "nv.img", "Keep", "preserve-any-name", "--json"});
  EXPECT_EQ(nlohmann::json::parse(keep.out)["attributes"], 3);
}

TEST_F(UpdateCommandTest, RefusalsLeaveBothFilesAlone) {
  Ok({"create", "small.img", "--size", "128K", "--no-spare"});
  std::vector<uint8_t> torn = ReadBytes(Path("new.img"));
  // Takes the last 4 KiB off and leaves the start of the area intact.
  torn.resize(torn.size() - 0x1000);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a command reads it.
  std::ofstream(Path("torn.img"), std::ios::binary).write(reinterpret_cast<const char*>(torn.data()),
                                                          static_cast<std::streamsize>(torn.size()));
  struct Case {
    std::vector<std::string> words;
    std::string status;
  };
  // The size case needs --commit to fail; the others are refused without it.
  const std::vector<Case> cases = {
      {{"update", "nv.img", "small.img", "--commit"}, "EFI_BAD_BUFFER_SIZE"},
      {{"update", "nv.img", "torn.img"}, "EFI_VOLUME_CORRUPTED"},
      {{"update", "nv.img", "missing.img"}, "EFI_NOT_FOUND"},
      {{"update", "nv.img"}, "EFI_INVALID_PARAMETER"},
  };
  const std::vector<uint8_t> image = ReadBytes(Path("nv.img"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.words.back());
    Outcome o = Run(k.words);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find(k.status), std::string::npos) << o.err;
    EXPECT_EQ(ReadBytes(Path("nv.img")), image);
  }
  // A smaller area is fine to look at: only a commit needs the store's size.
  Outcome look = Ok({"update", "nv.img", "small.img", "--json"});
  // small.img holds no variables, so Both has no rival and is carried over along with ConIn and
  // Keep.
  EXPECT_EQ(Names(nlohmann::json::parse(look.out)["carried_over"]).size(), 3u);
}

}  // namespace
}  // namespace nvramctl_test
