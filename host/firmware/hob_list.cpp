/*
 * Collects HOBs as separate byte blocks and joins them in Build() into one list: handoff table,
 * blocks in the order added, end marker. The typed Add methods fill a HOB structure, strip its
 * header with DataOf and let GuidHob write a fresh one with the right length. Build() leaves the
 * builder unchanged, so it can be called again.
 */
#include "host/firmware/hob_list.h"

#include <cstring>
#include <stdexcept>

#include "common/guids.h"

namespace host {
namespace {

std::vector<uint8_t> GuidHob(const EFI_GUID& name, const void* data, size_t size) {
  // HOB lengths are rounded up to 8 bytes so that the next one starts aligned. With the 24-byte
  // header, 5 data bytes give (24 + 5 + 7) / 8 * 8 = 32; the padding stays zero.
  size_t length = (sizeof(EFI_HOB_GUID_TYPE) + size + 7) / 8 * 8;
  // The header stores the length in 16 bits. The largest multiple of 8 that fits is 65528, which
  // leaves 65504 data bytes.
  if (length > 0xFFFF) throw std::invalid_argument("HOB data too large");
  std::vector<uint8_t> bytes(length, 0);
  EFI_HOB_GUID_TYPE header{{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), 0}, name};
  std::memcpy(bytes.data(), &header, sizeof(header));
  if (size != 0) std::memcpy(bytes.data() + sizeof(header), data, size);
  return bytes;
}

// Hob must begin with the GUID HOB header, as everything after that many bytes is taken as data.
template <typename Hob>
std::vector<uint8_t> DataOf(const Hob& hob) {
  const auto* p = reinterpret_cast<const uint8_t*>(&hob) + sizeof(EFI_HOB_GUID_TYPE);
  return std::vector<uint8_t>(p, p + sizeof(Hob) - sizeof(EFI_HOB_GUID_TYPE));
}

}  // namespace

HobListBuilder& HobListBuilder::AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  hobs_.push_back(GuidHob(name, data.data(), data.size()));
  return *this;
}

HobListBuilder& HobListBuilder::AddNvramHob(const NvramHobFields& fields) {
  NvramHob hob{};
  hob.NvramAddress = fields.nvram_address;
  hob.SpareAddress = fields.spare_address;
  hob.NvramSize = fields.nvram_size;
  hob.NvramFlags = fields.nvram_flags;
  return AddGuidHob(NvramHobGuid, DataOf(hob));
}

HobListBuilder& HobListBuilder::AddTickFrequencyHob(uint64_t ticks_per_second) {
  TickFrequencyHob hob{};
  hob.Frequency = ticks_per_second;
  return AddGuidHob(TickFrequencyHobGuid, DataOf(hob));
}

HobListBuilder& HobListBuilder::AddNetworkStackHob(uint8_t enabled) {
  NetworkStackHob hob{};
  hob.NetworkStackEnabled = enabled;
  return AddGuidHob(NetworkStackHobGuid, DataOf(hob));
}

HobListBuilder& HobListBuilder::AddPlatformKeyHob(const EFI_GUID& key_type,
                                                  const std::vector<uint8_t>& key) {
  // The HOB holds just the address of the key, so the bytes are shared between the builder and the
  // lists it builds, and stay alive while one of them does. The vector must not be changed, or the
  // address could go stale.
  auto kept = std::make_shared<std::vector<uint8_t>>(key);
  key_bytes_.push_back(kept);
  PlatformKeyHob hob{};
  hob.KeyType = key_type;
  hob.KeyAddress = reinterpret_cast<uintptr_t>(kept->data());
  hob.KeySize = static_cast<UINT32>(kept->size());
  return AddGuidHob(PlatformKeyGuid, DataOf(hob));
}

// The bytes go in as given, without padding or a length check, so malformed HOBs can be built; an
// odd size shifts the HOBs after it.
HobListBuilder& HobListBuilder::AddRawHob(const std::vector<uint8_t>& bytes) {
  hobs_.push_back(bytes);
  return *this;
}

std::unique_ptr<HobListBuilder::HobList> HobListBuilder::Build() const {
  size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  for (const auto& h : hobs_) total += h.size();
  auto list = std::make_unique<HobList>();
  // Storage is counted in 8-byte units, rounded up, which also keeps the start of the list
  // aligned.
  list->storage.assign((total + 7) / 8, 0);
  list->key_bytes = key_bytes_;
  auto* base = reinterpret_cast<uint8_t*>(list->storage.data());
  size_t offset = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const auto& h : hobs_) {
    std::memcpy(base + offset, h.data(), h.size());
    offset += h.size();
  }
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(base + offset, &end, sizeof(end));
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  // The end address is known once the blocks are copied, so the handoff table is written last. It
  // points into storage, which must not be resized afterwards.
  handoff.EfiEndOfHobList = reinterpret_cast<uintptr_t>(base + offset);
  std::memcpy(base, &handoff, sizeof(handoff));
  return list;
}

}  // namespace host
