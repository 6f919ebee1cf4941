/*
 * Appends NVAR records to a memory area that fills from both ends: records grow upward and the
 * table of GUIDs grows downward from the top. The constructor finds where both stop by scanning
 * what is already there, and Add then places a record at the free offset and, for a new GUID, a
 * slot below the table. The two positions are cached, so the area must not be changed by other
 * code while an encoder is in use.
 */
#include "host/nvar_encoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace host {

namespace {

constexpr uint8_t kSignature[4] = {'N', 'V', 'A', 'R'};
constexpr size_t kHeaderSize = 10;
constexpr size_t kGuidSize = 16;
constexpr size_t kMaxGuidSlots = 256;
// The record size is stored in 16 bits, and this limit keeps out 0xFFFF, which is how an erased
// field reads.
constexpr size_t kMaxRecordSize = 0xFFFE;

constexpr uint8_t kFlagRuntime = 0x01;
constexpr uint8_t kFlagAsciiName = 0x02;
constexpr uint8_t kFlagGuidInline = 0x04;
constexpr uint8_t kFlagExtension = 0x10;
constexpr uint8_t kFlagHardwareError = 0x20;
constexpr uint8_t kFlagAuthenticated = 0x40;
constexpr uint8_t kFlagValid = 0x80;

constexpr uint32_t kAuthenticatedWrite = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// ExtFlags, Freshness (8), KeyDigest (32), ExtSize (2).
constexpr size_t kAuthExtensionSize = 43;

bool Authenticated(uint32_t attributes) { return (attributes & kAuthenticatedWrite) != 0; }

// The extension ends with its own size in little-endian order: 43 puts 0x2B in byte 41 and leaves
// byte 42 zero.
std::vector<uint8_t> AuthExtension(uint32_t attributes) {
  std::vector<uint8_t> ext(kAuthExtensionSize, 0);
  ext[0] = static_cast<uint8_t>(attributes & kAuthenticatedWrite);
  ext[kAuthExtensionSize - 2] = static_cast<uint8_t>(kAuthExtensionSize);
  return ext;
}

bool SingleByteName(const std::u16string& name) {
  return std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x100; });
}

// The terminator is as wide as the characters. "Ab" is stored as 41 62 00, while one character of
// 0x100 or above makes the whole name two bytes per character, low byte first, with two zero bytes
// at the end.
std::vector<uint8_t> StoredName(const std::u16string& name) {
  std::vector<uint8_t> out;
  const bool single = SingleByteName(name);
  for (char16_t c : name) {
    out.push_back(static_cast<uint8_t>(c));
    if (!single) out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  if (!single) out.push_back(0);
  return out;
}

bool Erased(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

NvarAreaEncoder::NvarAreaEncoder(uint8_t* area, size_t size, size_t recordsStart)
    : area_(area), size_(size), free_(recordsStart), guids_(0) {
  // Counts slots from the top down to the first one that is all 0xFF, without going below
  // recordsStart. recordsStart must not exceed size, or the subtraction wraps.
  while (guids_ < kMaxGuidSlots && kGuidSize * (guids_ + 1) <= size_ - recordsStart &&
         !Erased(Slot(guids_), kGuidSize)) {
    ++guids_;
  }
  const size_t tableBottom = size_ - kGuidSize * guids_;
  // Steps from record to record by the stored size. The walk ends at the first place without a
  // signature, or at a size that has no body or would reach into the table, and new records go
  // there.
  while (free_ + kHeaderSize <= tableBottom &&
         std::memcmp(area_ + free_, kSignature, sizeof(kSignature)) == 0) {
    const size_t recordSize = area_[free_ + 4] | (area_[free_ + 5] << 8);
    if (recordSize <= kHeaderSize || free_ + recordSize > tableBottom) break;
    free_ += recordSize;
  }
}

size_t NvarAreaEncoder::IndexedRecordSize(const std::u16string& name, uint32_t attributes,
                                          size_t dataSize) {
  // A four-letter single-byte name with 4 data bytes takes 10 + 1 + 5 + 4 = 20 bytes, or 63 when
  // authenticated. A new GUID's table slot is not included.
  return kHeaderSize + 1 + StoredName(name).size() + dataSize +
         (Authenticated(attributes) ? kAuthExtensionSize : 0);
}

int NvarAreaEncoder::FindGuid(const EFI_GUID& guid) const {
  for (size_t i = 0; i < guids_; ++i) {
    if (std::memcmp(Slot(i), &guid, kGuidSize) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool NvarAreaEncoder::Add(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                          const std::vector<uint8_t>& data) {
  int index = FindGuid(guid);
  // Three cases follow: a known GUID reuses its index, a new one takes the next slot, and with a
  // full table the index stays -1 and the GUID goes inline. The 256-slot limit keeps the index
  // within one byte.
  const bool newSlot = index < 0 && guids_ < kMaxGuidSlots;
  if (newSlot) index = static_cast<int>(guids_);
  const bool inlineGuid = index < 0;

  const std::vector<uint8_t> storedName = StoredName(name);
  const std::vector<uint8_t> extension =
      Authenticated(attributes) ? AuthExtension(attributes) : std::vector<uint8_t>{};
  const size_t recordSize = kHeaderSize + (inlineGuid ? kGuidSize : 1) + storedName.size() +
                            data.size() + extension.size();
  if (recordSize > kMaxRecordSize) throw std::invalid_argument("NVAR encoder: record too large");
  // A new GUID's slot is reserved before the fit is tested: in a 0x100-byte area with two slots, a
  // third lowers the limit to 0xD0. If the table alone exceeds the area this subtraction wraps,
  // and the first test below rejects that before the value counts.
  const size_t tableBottom = size_ - kGuidSize * (guids_ + (newSlot ? 1 : 0));
  if (kGuidSize * (guids_ + (newSlot ? 1 : 0)) > size_ || free_ + recordSize > tableBottom) {
    return false;
  }

  uint8_t flags = kFlagValid;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) flags |= kFlagRuntime;
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) flags |= kFlagHardwareError;
  if (SingleByteName(name)) flags |= kFlagAsciiName;
  if (inlineGuid) flags |= kFlagGuidInline;
  if (!extension.empty()) flags |= kFlagAuthenticated | kFlagExtension;

  // Laid out straight into the area: header, GUID or its index, name, data, extension.
  uint8_t* at = area_ + free_;
  auto put = [&at](const void* bytes, size_t length) {
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (length != 0) std::memcpy(at, bytes, length);
    at += length;
  };
  const uint8_t header[kHeaderSize] = {kSignature[0], kSignature[1], kSignature[2], kSignature[3],
                                       static_cast<uint8_t>(recordSize),
                                       static_cast<uint8_t>(recordSize >> 8), 0xFF, 0xFF, 0xFF,
                                       flags};
  put(header, sizeof(header));
  const uint8_t slot = static_cast<uint8_t>(index);
  if (inlineGuid) {
    put(&guid, kGuidSize);
  } else {
    put(&slot, 1);
  }
  put(storedName.data(), storedName.size());
  put(data.data(), data.size());
  put(extension.data(), extension.size());
  free_ += recordSize;
  if (newSlot) {
    // The slot lands just below the existing ones, at the index already written into the record,
    // so the count may rise only afterwards.
    std::memcpy(Slot(guids_), &guid, kGuidSize);
    ++guids_;
  }
  return true;
}

}  // namespace host
