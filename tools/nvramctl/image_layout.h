// The layout of an nvramctl image: a whole flash part as the simulated machine boots it.
//
//   offset 0           board volume: a firmware volume holding the board description (area size,
//                      spare area, NVRAM HOB flags) and, optionally, the defaults image file
//   board size         primary NVRAM area (a firmware volume with the NVAR store file)
//   board + area size  spare NVRAM area, when there is one
//
// The board volume is never written by the variable driver: it is the part of the firmware
// image that tells the machine how to boot. A bare image of one or two NVRAM areas (without board
// volume) is read too, with HOB flags 0 and no defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/efi_types.h"

namespace nvramctl {

constexpr uint32_t kDefaultAreaSize = 0x40000;

// NVRAM HOB flags.
constexpr uint32_t kFlagMfgDefaults = 0x01;
constexpr uint32_t kFlagRebuildDefaults = 0x02;
constexpr uint32_t kFlagDefaultsFirst = 0x04;
constexpr uint32_t kFlagMemoryOnly = 0x08;

struct ImageLayout {
  uint32_t area_size = kDefaultAreaSize;
  bool spare = true;
  uint32_t nvram_flags = 0;
  std::optional<std::vector<uint8_t>> defaults_image;  // content of the defaults file's raw section
  uint64_t board_size = 0;                              // 0 for a bare image

  uint64_t primary_offset() const { return board_size; }
  uint64_t spare_offset() const { return board_size + area_size; }
  uint64_t image_size() const { return board_size + uint64_t{area_size} * (spare ? 2 : 1); }
};

// The tool's own file in the board volume.
extern const EFI_GUID kBoardFileGuid;

// "mfg-defaults|memory-only" style or a number; throws on an unknown name.
uint32_t ParseNvramFlags(const std::string& text);
std::string NvramFlagsText(uint32_t flags);

// A fresh image: board volume, the primary area as an empty NVRAM area ready for service, and the
// spare area as an empty superseded one. Throws on a bad area size.
std::vector<uint8_t> CreateImage(ImageLayout& layout);
// One empty NVRAM area of size bytes whose file header carries storedState.
std::vector<uint8_t> BuildNvramArea(uint32_t size, uint8_t storedState);

// The layout of an image's bytes; throws ToolError (EFI_VOLUME_CORRUPTED) naming what is wrong
// when the bytes are not an nvramctl image or bare NVRAM areas.
ImageLayout ReadLayout(std::span<const uint8_t> image, const std::string& path);

}  // namespace nvramctl
