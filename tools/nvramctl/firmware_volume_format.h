// Standard firmware volumes as the tool lays them down and reads them back: an
// EFI_FIRMWARE_VOLUME_HEADER (file system EFI_FIRMWARE_FILE_SYSTEM2_GUID, revision 2, erase
// polarity 1, a block map of 4 KiB blocks, a valid header checksum) and EFI_FFS_FILE_HEADERs with
// valid header checksums and the fixed file checksum. Any standard firmware-image tool parses it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/efi_types.h"

namespace nvramctl {

constexpr size_t kBlockSize = 0x1000;
constexpr size_t kVolumeHeaderSize = 0x48;  // 56 fixed bytes and a two-entry block map
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kSectionHeaderSize = 4;
constexpr uint8_t kFileTypeRaw = 0x01;       // EFI_FV_FILETYPE_RAW
constexpr uint8_t kFileTypeFreeform = 0x02;  // EFI_FV_FILETYPE_FREEFORM
constexpr uint8_t kSectionTypeRaw = 0x19;    // EFI_SECTION_RAW
// Stored (erase polarity 1, so inverted) file states.
constexpr uint8_t kStoredFileValid = 0xF8;       // header and data valid
constexpr uint8_t kStoredFileInService = 0xF0;   // and marked for update
constexpr uint8_t kStoredFileSuperseded = 0xE0;  // and deleted

// The volume header of volumeSize bytes (a multiple of 4 KiB) with its checksum.
std::vector<uint8_t> BuildVolumeHeader(uint64_t volumeSize);
// A file header of fileSize bytes (header included) with its header checksum.
std::vector<uint8_t> BuildFileHeader(const EFI_GUID& name, uint8_t type, uint32_t fileSize,
                                     uint8_t storedState);
// A whole volume of volumeSize bytes holding FREEFORM files of one RAW section each, in order,
// the rest erased. volumeSize 0: the smallest multiple of 4 KiB that holds them.
struct RawSectionFile {
  EFI_GUID name;
  std::vector<uint8_t> section;
};
std::vector<uint8_t> BuildVolumeOfFiles(const std::vector<RawSectionFile>& files,
                                        uint64_t volumeSize);

// True when bytes hold a volume header with signature, header length 72, revision 2, a good
// checksum and an FvLength that fits.
bool IsStandardVolume(const uint8_t* bytes, size_t size);
uint64_t VolumeLength(const uint8_t* bytes);
uint8_t FileHeaderChecksum(const uint8_t* header);               // 8-bit sum; 0 when valid

// The files of a standard volume (stops at erased space or a malformed header).
struct VolumeFile {
  EFI_GUID name;
  uint8_t type;
  uint8_t storedState;
  size_t offset;  // of the file header, from the volume start
  size_t size;    // header included
};
std::vector<VolumeFile> ListFiles(const uint8_t* volume, size_t size);
// The RAW section of a FREEFORM file, or none.
std::optional<std::vector<uint8_t>> RawSectionOf(const uint8_t* volume, size_t size,
                                                 const VolumeFile& file);

}  // namespace nvramctl
