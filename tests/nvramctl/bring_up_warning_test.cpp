// Every command that boots an image says, on one warning line on standard error, what the driver
// met when it brought the store up; --quiet drops the line, and a sound image gets none.
#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

constexpr uint64_t kVolumeSignatureOffset = 0x28;  // "_FVH" in the area's volume header
constexpr uint64_t kFileStateOffset = 23;          // of the store file's header, after the volume header

class BringUpWarningTest : public NvramctlTest {
 protected:
  // The area's offset in the image file and its volume header length, as inspect reads them.
  std::pair<uint64_t, uint64_t> Area(const std::string& image, size_t index) {
    nlohmann::json j = nlohmann::json::parse(Ok({"inspect", image, "--json"}).out);
    const nlohmann::json& area = j["areas"].at(index);
    return {area["image_offset"].get<uint64_t>(), area["volume_header_length"].get<uint64_t>()};
  }
  void Patch(const std::string& image, uint64_t offset, uint8_t value) {
    std::vector<uint8_t> bytes = ReadBytes(Path(image));
    bytes.at(offset) = value;
    std::ofstream(Path(image), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A used image: the primary is in service and holds Lang.
  void UsedImage(const std::string& image, const std::vector<std::string>& createOptions = {}) {
    std::vector<std::string> create = {"create", image};
    create.insert(create.end(), createOptions.begin(), createOptions.end());
    Ok(create);
    Ok({"set", image, "Lang", "global", "--text", "eng"});
  }
};

struct WarningCase {
  const char* what;
  std::string image;
  std::vector<std::string> words;  // IMAGE stands for the image
  std::string warning;             // the whole line, without the "nvramctl: warning: bring-up: "
};

TEST_F(BringUpWarningTest, EveryBootingCommandSaysWhatBringUpMet) {
  // One flipped byte of the primary's volume signature.
  UsedImage("flipped.img");
  auto [primary, header] = Area("flipped.img", 0);
  Patch("flipped.img", primary + kVolumeSignatureOffset, static_cast<uint8_t>('_' ^ 1));
  // Both volume signatures flipped: no usable area, the store is formatted.
  UsedImage("both.img");
  Patch("both.img", primary + kVolumeSignatureOffset, static_cast<uint8_t>('_' ^ 1));
  uint64_t bothSpare = Area("both.img", 1).first;
  Patch("both.img", bothSpare + kVolumeSignatureOffset, static_cast<uint8_t>('_' ^ 1));
  // The spare area left "being filled" by a rewrite that stopped.
  UsedImage("cut.img");
  auto [spare, spareHeader] = Area("cut.img", 1);
  Patch("cut.img", spare + spareHeader + kFileStateOffset, 0xFC);  // header construction + header valid
  // Defaults the board asks to rebuild at every boot.
  WriteText(Path("d.txt"), "[std]\nTimeout global NV|BS|RT 0500\n");
  UsedImage("rebuild.img", {"--defaults-from", "d.txt", "--flags", "rebuild-defaults"});

  const std::string flipped = "the primary area has no valid volume header, so it is not used; the variables are served "
                              "from the spare area alone";
  const WarningCase cases[] = {
      {"flipped: list", "flipped.img", {"list", "IMAGE"}, flipped},
      {"flipped: get", "flipped.img", {"get", "IMAGE", "SetupMode", "global"}, flipped},
      {"flipped: set", "flipped.img", {"set", "IMAGE", "Lang", "global", "--text", "fra"}, flipped},
      {"flipped: run", "flipped.img", {"run", "IMAGE", "-"}, flipped},
      {"flipped: secureboot status", "flipped.img", {"secureboot", "status", "IMAGE"}, flipped},
      {"both flipped: get", "both.img", {"get", "IMAGE", "SetupMode", "global"},
       "the primary area has no valid volume header, so it is not used; the spare area has no valid volume header, so "
       "it is not used; no area was usable: the store was formatted and holds none of the variables the image had"},
      {"cut rewrite: list", "cut.img", {"list", "IMAGE"},
       "the spare area was being filled when a rewrite stopped, so it is not used; the variables are served from the "
       "primary area alone"},
      {"rebuild: list", "rebuild.img", {"list", "IMAGE"}, "the defaults were rebuilt from the defaults image"},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words = c.words;
    for (std::string& w : words) w = w == "IMAGE" ? c.image : w;
    Outcome o = Run(words, words[0] == "run" ? "query NV|BS|RT\n" : "");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "nvramctl: warning: bring-up: " + c.warning + "\n");
    words.insert(words.begin() + 1, "--quiet");
    Outcome quiet = Run(words, words[0] == "run" ? "query NV|BS|RT\n" : "");
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, o.out);
  }
  // A sound image, fresh or used, boots without a word.
  Ok({"create", "fresh.img"});
  UsedImage("sound.img");
  for (const char* image : {"fresh.img", "sound.img"}) {
    EXPECT_EQ(Ok({"list", image}).err, "") << image;
  }
}

}  // namespace
}  // namespace nvramctl_test
