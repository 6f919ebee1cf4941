/*
 * Lays out firmware volumes byte by byte and walks them again. BuildVolumeOfFiles writes the file
 * and section headers into a body first, because the volume header needs the final size, and then
 * puts that header in front. On the reading side the caller's size bounds ListFiles, whose entries
 * RawSectionOf then opens; neither of them checks the volume header again. File offsets count from
 * the volume start.
 */
#include "tools/nvramctl/firmware_volume_format.h"

#include <cstring>

#include "common/endian.h"
#include "common/guids.h"
#include "store/record_format.h"

namespace nvramctl {

namespace {

// The usual read, write and lock capabilities and states, sticky write, memory mapped, erase
// polarity 1, 16-byte alignment.
constexpr uint32_t kVolumeAttributes = 0x0004FEFF;
constexpr uint8_t kFixedFileChecksum = 0xAA;  // FFS_FIXED_CHECKSUM: no file checksum kept
constexpr size_t kFileAlignment = 8;

// Rounds up by division, so alignment need not be a power of two; 105 to 8 gives 112, and 112
// stays 112.
size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

// The tool's volume header is the one the driver reads and rebuilds: one checksum for both.
static_assert(kVolumeHeaderSize == kFvHeaderLength);

// Leaving out the state byte means a later state change keeps the checksum good.
uint8_t FileHeaderChecksum(const uint8_t* header) {
  uint8_t sum = 0;
  for (size_t i = 0; i < kFileHeaderSize; ++i) {
    if (i == 17 || i == 23) continue;  // the file checksum and the state are outside the sum
    sum = static_cast<uint8_t>(sum + header[i]);
  }
  return sum;
}

std::vector<uint8_t> BuildVolumeHeader(uint64_t volumeSize) {
  std::vector<uint8_t> h(kVolumeHeaderSize, 0);
  std::memcpy(h.data() + 0x10, &EFI_FIRMWARE_FILE_SYSTEM2_GUID, 16);
  WriteLe64(h.data() + 0x20, volumeSize);
  std::memcpy(h.data() + 0x28, "_FVH", 4);
  WriteLe32(h.data() + 0x2C, kVolumeAttributes);
  WriteLe16(h.data() + 0x30, kVolumeHeaderSize);
  WriteLe16(h.data() + 0x34, 0);  // no extended header
  h[0x37] = 2;                    // revision
  // One run of equal blocks: 0x40000 bytes give 64 blocks of 4096. The zeros left after it end the
  // block map.
  WriteLe32(h.data() + 0x38, static_cast<uint32_t>(volumeSize / kBlockSize));
  WriteLe32(h.data() + 0x3C, kBlockSize);
  // Sealing comes last because the checksum covers the fields set above.
  SealVolumeHeader(h.data());
  return h;
}

std::vector<uint8_t> BuildFileHeader(const EFI_GUID& name, uint8_t type, uint32_t fileSize,
                                     uint8_t storedState) {
  std::vector<uint8_t> h(kFileHeaderSize, 0);
  std::memcpy(h.data(), &name, 16);
  h[18] = type;
  h[19] = 0;  // attributes: no file checksum, no alignment
  WriteLe24(h.data() + 20, fileSize);
  // Byte 16 is still 0 here and type and size are already set, so the sum covers the other fields;
  // a sum of 0x5A stores 0xA6, which brings the total to 0 modulo 256.
  h[16] = static_cast<uint8_t>(0x100 - FileHeaderChecksum(h.data()));
  h[17] = kFixedFileChecksum;
  h[23] = storedState;
  return h;
}

std::vector<uint8_t> BuildVolumeOfFiles(const std::vector<RawSectionFile>& files,
                                        uint64_t volumeSize) {
  std::vector<uint8_t> body;
  size_t offset = kVolumeHeaderSize;
  for (const RawSectionFile& f : files) {
    // Padding goes between files. 5 bytes of content make a 9-byte section and a 33-byte file, so
    // after the first file offset is 72 + 33 = 105 and the next starts at 112, behind 7 bytes of
    // 0xFF.
    size_t padded = AlignUp(offset, kFileAlignment);
    body.insert(body.end(), padded - offset, 0xFF);
    offset = padded;
    uint32_t sectionSize = static_cast<uint32_t>(kSectionHeaderSize + f.section.size());
    uint32_t fileSize = static_cast<uint32_t>(kFileHeaderSize + sectionSize);
    std::vector<uint8_t> header = BuildFileHeader(f.name, kFileTypeFreeform, fileSize, kStoredFileValid);
    body.insert(body.end(), header.begin(), header.end());
    uint8_t section[kSectionHeaderSize];
    WriteLe24(section, sectionSize);
    section[3] = kSectionTypeRaw;
    body.insert(body.end(), section, section + kSectionHeaderSize);
    body.insert(body.end(), f.section.begin(), f.section.end());
    offset += fileSize;
  }
  if (volumeSize == 0) volumeSize = AlignUp(offset, kBlockSize);
  std::vector<uint8_t> volume = BuildVolumeHeader(volumeSize);
  volume.insert(volume.end(), body.begin(), body.end());
  volume.resize(volumeSize, 0xFF);
  return volume;
}

uint64_t VolumeLength(const uint8_t* bytes) { return ReadLe64(bytes + 0x20); }

bool IsStandardVolume(const uint8_t* bytes, size_t size) {
  if (size < kVolumeHeaderSize) return false;
  if (std::memcmp(bytes + 0x28, "_FVH", 4) != 0) return false;
  if (ReadLe16(bytes + 0x30) != kVolumeHeaderSize || bytes[0x37] != 2) return false;
  if (!VolumeHeaderSumsToZero(bytes)) return false;
  uint64_t length = VolumeLength(bytes);
  // Bytes after the volume are allowed, which lets a board volume be followed by NVRAM areas.
  return length >= kVolumeHeaderSize + kFileHeaderSize && length <= size && length % kBlockSize == 0;
}

std::vector<VolumeFile> ListFiles(const uint8_t* volume, size_t size) {
  std::vector<VolumeFile> files;
  size_t offset = kVolumeHeaderSize;
  while (offset + kFileHeaderSize <= size) {
    const uint8_t* h = volume + offset;
    bool erased = true;
    for (size_t i = 0; i < kFileHeaderSize; ++i) erased = erased && h[i] == 0xFF;
    if (erased) break;
    size_t fileSize = ReadLe24(h + 20);
    // The lower limit keeps the walk moving and the upper one keeps the file inside the volume;
    // the subtraction cannot wrap because of the loop condition.
    if (fileSize < kFileHeaderSize || fileSize > size - offset) break;
    VolumeFile f{};
    std::memcpy(&f.name, h, 16);
    f.type = h[18];
    f.storedState = h[23];
    f.offset = offset;
    f.size = fileSize;
    files.push_back(f);
    offset = AlignUp(offset + fileSize, kFileAlignment);
  }
  return files;
}

std::optional<std::vector<uint8_t>> RawSectionOf(const uint8_t* volume, size_t size,
                                                 const VolumeFile& file) {
  if (file.type != kFileTypeFreeform || file.offset + file.size > size) return std::nullopt;
  size_t at = file.offset + kFileHeaderSize;
  size_t end = file.offset + file.size;
  while (at + kSectionHeaderSize <= end) {
    size_t sectionSize = ReadLe24(volume + at);
    if (sectionSize < kSectionHeaderSize || sectionSize > end - at) return std::nullopt;
    if (volume[at + 3] == kSectionTypeRaw) {
      return std::vector<uint8_t>(volume + at + kSectionHeaderSize, volume + at + sectionSize);
    }
    // Sections start on 4-byte boundaries, so a 9-byte section moves on by 12.
    at += AlignUp(sectionSize, 4);
  }
  return std::nullopt;
}

}  // namespace nvramctl
