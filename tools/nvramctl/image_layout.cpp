/*
 * Builds the bytes of a flash image and recognizes them again. Creation puts a JSON board
 * description into the first file of a firmware volume and appends one or two empty NVRAM areas;
 * reading takes the same steps backwards and falls back to the bare form when that first file is
 * absent. The board size links the two, since the area offsets and the total size are computed
 * from it. A bad area size is an input error when creating and a corrupted image when reading.
 */
#include "tools/nvramctl/image_layout.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/guid.h"
#include "common/guids.h"
#include "store/record_format.h"
#include "tools/nvramctl/firmware_volume_format.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

// 6630D522-35F7-4372-8F97-1EF174FF3F8B
const EFI_GUID kBoardFileGuid = {0x6630D522, 0x35F7, 0x4372, {0x8F, 0x97, 0x1E, 0xF1, 0x74, 0xFF, 0x3F, 0x8B}};

namespace {

// ReadLayout compares this text exactly, so changing it makes existing images unreadable.
constexpr const char* kBoardFormat = "nvramctl-board/1";

const BitName kFlagNames[] = {
    {"mfg-defaults", kFlagMfgDefaults},
    {"rebuild-defaults", kFlagRebuildDefaults},
    {"defaults-first", kFlagDefaultsFirst},
    {"memory-only", kFlagMemoryOnly},
};

// Smallest area the driver can open and still hold a variable or two.
constexpr uint32_t kMinimumAreaSize = 0x2000;
constexpr uint32_t kMaximumAreaSize = 0x1000000;  // the file header's 24-bit size

// Takes 64 bits so that a size is judged before anything narrows it. 0x3000 passes; 0x2800 fails
// because it is not a whole number of blocks.
void CheckAreaSize(uint64_t size) {
  if (size < kMinimumAreaSize || size > kMaximumAreaSize || size % kBlockSize != 0) {
    BadInput("area size " + Hex32(size) + " must be a multiple of 4 KiB between 8 KiB and 16 MiB");
  }
}

// The ordered JSON type keeps the keys in insertion order. The defaults image is not mentioned
// here; ReadLayout finds it by its file GUID.
std::vector<uint8_t> BoardDescription(const ImageLayout& layout) {
  nlohmann::ordered_json j;
  j["format"] = kBoardFormat;
  j["area_size"] = layout.area_size;
  j["spare"] = layout.spare;
  j["nvram_flags"] = layout.nvram_flags;
  std::string text = j.dump() + "\n";
  return std::vector<uint8_t>(text.begin(), text.end());
}

[[noreturn]] void NotAnImage(const std::string& path, const std::string& why) {
  throw ToolError(EFI_VOLUME_CORRUPTED, "'" + path + "' is not an NVRAM image: " + why);
}

// The bare form: one or two NVRAM areas from offset 0.
bool ReadBareLayout(std::span<const uint8_t> image, ImageLayout* layout) {
  // Either check is enough to go on. ReadLayout also comes here after the strict check has failed,
  // and then only the second one can let the image through.
  if (!IsStandardVolume(image.data(), image.size()) &&
      VolumeHeaderLength(image.data(), image.size()) == 0) {
    return false;
  }
  uint64_t area = VolumeLength(image.data());
  // With an area of 0x40000 the image must be 0x40000 or 0x80000 bytes. The upper bound is tested
  // before the doubling, so 2 * area cannot overflow.
  if (area == 0 || area % kBlockSize != 0 || area > kMaximumAreaSize ||
      (image.size() != area && image.size() != 2 * area)) {
    return false;
  }
  UINTN l = VolumeHeaderLength(image.data(), image.size());
  // The first file header follows the volume header and starts with its name GUID. A zero length
  // must be refused here, because the strict check alone may have passed above and the comparison
  // would then read the start of the volume.
  if (l == 0 || !GuidEquals(image.data() + l, &NvarStoreFileGuid)) return false;
  layout->area_size = static_cast<uint32_t>(area);
  layout->spare = image.size() == 2 * area;
  layout->board_size = 0;
  return true;
}

}  // namespace

// A number is taken as it is, even with bits that have no name; 3 equals
// "mfg-defaults|rebuild-defaults".
uint32_t ParseNvramFlags(const std::string& text) {
  uint64_t number = 0;
  if (ParseUnsigned(text, &number)) {
    if (number > 0xFFFFFFFFu) BadInput("NVRAM flags '" + text + "' do not fit 32 bits");
    return static_cast<uint32_t>(number);
  }
  uint32_t flags = 0;
  std::string unknown;
  if (!ParseBitNames(text, kFlagNames, &flags, &unknown)) {
    BadInput("unknown NVRAM flag '" + unknown +
             "' (mfg-defaults, rebuild-defaults, defaults-first, memory-only)");
  }
  return flags;
}

std::string NvramFlagsText(uint32_t flags) {
  return BitNamesText(flags, kFlagNames, "|", "0");
}

// The 0xFF fill is erased flash, so everything after the two headers reads as free space.
std::vector<uint8_t> BuildNvramArea(uint32_t size, uint8_t storedState) {
  std::vector<uint8_t> area(size, 0xFF);
  std::vector<uint8_t> volume = BuildVolumeHeader(size);
  std::memcpy(area.data(), volume.data(), volume.size());
  // The store file covers all of the area behind the volume header. For the largest area,
  // 0x1000000, that is 0xFFFFB8, which still fits the 24-bit size field.
  std::vector<uint8_t> file = BuildFileHeader(NvarStoreFileGuid, kFileTypeRaw,
                                              size - static_cast<uint32_t>(kVolumeHeaderSize), storedState);
  std::memcpy(area.data() + kVolumeHeaderSize, file.data(), file.size());
  return area;
}

// Also writes board_size into the caller's layout, whose offsets are not right for the new image
// until then.
std::vector<uint8_t> CreateImage(ImageLayout& layout) {
  CheckAreaSize(layout.area_size);
  // The board file has to stay first: ReadLayout looks for it only at index 0.
  std::vector<RawSectionFile> files = {{kBoardFileGuid, BoardDescription(layout)}};
  if (layout.defaults_image) files.push_back({DefaultsImageFileGuid, *layout.defaults_image});
  std::vector<uint8_t> image = BuildVolumeOfFiles(files, 0);
  layout.board_size = image.size();
  // A freshly built area: data valid, not yet taken into service; the driver takes it over at
  // its first boot.
  std::vector<uint8_t> primary = BuildNvramArea(layout.area_size, kStoredFileValid);
  image.insert(image.end(), primary.begin(), primary.end());
  // With a board volume of 0x1000 and areas of 0x40000, the primary starts at 0x1000, the spare at
  // 0x41000, and the image ends at 0x81000.
  if (layout.spare) {
    std::vector<uint8_t> spare = BuildNvramArea(layout.area_size, kStoredFileSuperseded);
    image.insert(image.end(), spare.begin(), spare.end());
  }
  return image;
}

ImageLayout ReadLayout(std::span<const uint8_t> image, const std::string& path) {
  ImageLayout layout;
  if (image.size() < kBlockSize) NotAnImage(path, "it is only " + std::to_string(image.size()) + " bytes");
  if (!IsStandardVolume(image.data(), image.size())) {
    if (ReadBareLayout(image, &layout)) return layout;
    NotAnImage(path, "no firmware volume header at offset 0");
  }
  uint64_t boardSize = VolumeLength(image.data());
  std::vector<VolumeFile> files = ListFiles(image.data(), boardSize);
  // A bare NVRAM area can be a standard volume too, so the first file's GUID decides between the
  // two forms.
  if (files.empty() || !GuidEquals(&files[0].name, &kBoardFileGuid)) {
    if (ReadBareLayout(image, &layout)) return layout;
    NotAnImage(path, "the first volume holds neither a board description nor an NVRAM area");
  }
  std::optional<std::vector<uint8_t>> description = RawSectionOf(image.data(), boardSize, files[0]);
  if (!description) NotAnImage(path, "the board description has no raw section");
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // reports.
  nlohmann::json j = nlohmann::json::parse(description->begin(), description->end(), nullptr, false);
  // The object test must come before the value() calls, which throw on anything that is not an
  // object. Requiring an unsigned area size rules out negative numbers and fractions.
  if (j.is_discarded() || !j.is_object() || j.value("format", "") != kBoardFormat ||
      !j.contains("area_size") || !j["area_size"].is_number_unsigned() ||
      !j.value("spare", nlohmann::json(false)).is_boolean() ||
      !j.value("nvram_flags", nlohmann::json(0)).is_number_unsigned()) {
    NotAnImage(path, "the board description is malformed");
  }
  uint64_t area = j["area_size"].get<uint64_t>();
  // Checked before the cast to 32 bits; otherwise 0x100040000 would pass as 0x40000.
  if (area < kMinimumAreaSize || area > kMaximumAreaSize || area % kBlockSize != 0) {
    NotAnImage(path, "the board description names a bad area size");
  }
  layout.area_size = static_cast<uint32_t>(area);
  // A description without this key means no spare area, although a new ImageLayout starts with
  // one.
  layout.spare = j.value("spare", false);
  layout.nvram_flags = j.value("nvram_flags", 0u);
  layout.board_size = boardSize;
  for (const VolumeFile& f : files) {
    if (GuidEquals(&f.name, &DefaultsImageFileGuid)) {
      layout.defaults_image = RawSectionOf(image.data(), boardSize, f);
      if (!layout.defaults_image) NotAnImage(path, "the defaults file has no raw section");
    }
  }
  // The size must match exactly, so both a truncated image and one with trailing bytes are
  // refused.
  if (image.size() != layout.image_size()) {
    NotAnImage(path, "it is " + std::to_string(image.size()) + " bytes, its layout needs " +
                         std::to_string(layout.image_size()));
  }
  return layout;
}

}  // namespace nvramctl
