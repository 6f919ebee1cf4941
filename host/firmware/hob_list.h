// Builds the HOB list the earlier boot phase leaves: the hand-off table first, then GUID HOBs
// (the NVRAM, tick-frequency, network-stack and platform-key HOBs, or any other), then the
// end-of-list HOB. Each HOB's length is rounded up to 8 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/efi_types.h"
#include "platform/system_hobs.h"

namespace host {

struct NvramHobFields {
  uint64_t nvram_address = 0;
  uint64_t spare_address = 0;
  uint32_t nvram_size = 0;
  uint32_t nvram_flags = 0;
};

class HobListBuilder {
 public:
  HobListBuilder& AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data);
  HobListBuilder& AddNvramHob(const NvramHobFields& fields);
  HobListBuilder& AddTickFrequencyHob(uint64_t ticks_per_second);
  HobListBuilder& AddNetworkStackHob(uint8_t enabled);
  // The key bytes are kept by the list and the HOB points at them.
  HobListBuilder& AddPlatformKeyHob(const EFI_GUID& key_type, const std::vector<uint8_t>& key);
  // Any HOB as raw bytes (type and length taken from the bytes): for malformed lists.
  HobListBuilder& AddRawHob(const std::vector<uint8_t>& bytes);

  // The finished list; stays valid and 8-byte aligned as long as the returned object lives.
  struct HobList {
    std::vector<uint64_t> storage;
    std::vector<std::shared_ptr<std::vector<uint8_t>>> key_bytes;
    void* first() { return storage.data(); }
    size_t size_bytes() const { return storage.size() * 8; }
  };
  std::unique_ptr<HobList> Build() const;

 private:
  std::vector<std::vector<uint8_t>> hobs_;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> key_bytes_;
};

}  // namespace host
