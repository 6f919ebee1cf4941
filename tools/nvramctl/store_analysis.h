// What an image holds, read with the store's own record-format functions: the areas and their
// states, every record with its chain, the GUID table, free space and what a reclaim would win.
// inspect, list and the map are drawn from this one model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "tools/nvramctl/image_layout.h"

namespace nvramctl {

enum class RecordRole {
  kCurrent,     // holds the current value of a live variable
  kSuperseded,  // an older value in a live variable's chain
  kDeleted,     // its variable (or the record itself) was deleted
  kOrphan,      // a complete data-only record no chain reaches
};
const char* RecordRoleName(RecordRole role);

struct RecordInfo {
  uint64_t offset;  // from the start of the area
  uint32_t size;
  uint8_t flags;
  bool data_only;
  bool live;                      // NVAR_F_VALID
  std::optional<uint32_t> next;   // link distance, none when the record has no successor
  uint64_t chain_head;            // offset of the chain's header record (own offset for a header)
  bool in_chain;                  // false for an orphan
  RecordRole role;
  // Header records only (data-only records repeat their chain's).
  std::u16string name;
  EFI_GUID guid{};
  std::optional<unsigned> guid_index;  // none: inline GUID
  uint32_t attributes = 0;
  uint32_t data_size = 0;  // of this record
};

// A stretch of bytes below FreePtr that holds no valid record (a torn write).
struct InvalidRange {
  uint64_t offset;
  uint64_t size;
};

struct VariableInfo {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
  uint64_t header_offset;
  uint64_t current_offset;
  unsigned records;  // in its chain
  // Time-based authenticated variables: the seconds since 1970 of the last accepted write's
  // timestamp, as the store keeps it (0 for an all-zero timestamp).
  bool time_based = false;
  uint64_t freshness = 0;
};

struct DefaultsStoreInfo {
  std::string name;  // StdDefaults, MfgDefaults
  std::vector<VariableInfo> variables;
};

struct AreaInfo {
  std::string role;  // "primary" or "spare"
  uint64_t image_offset;
  uint32_t size;
  unsigned volume_header_length;  // 0: no valid volume header
  uint8_t stored_state;
  uint8_t state;
  bool usable;
  bool in_service;  // the area the driver opens
  // Filled for areas with a volume header.
  uint32_t header_size = 0;
  uint64_t free_ptr = 0;  // offset
  std::vector<RecordInfo> records;
  std::vector<InvalidRange> invalid;
  std::vector<EFI_GUID> guid_table;
  // Slots above the table's count that are programmed all the same (a write cut after its GUID
  // went in and before its record did): the next write of a new GUID takes them over.
  std::vector<EFI_GUID> stray_guid_slots;
  uint64_t free_bytes = 0;
  uint64_t reclaim_gain = 0;
  std::vector<VariableInfo> variables;  // live variables in store order
  std::vector<DefaultsStoreInfo> defaults;
};

struct ImageInfo {
  std::string path;
  uint64_t image_size;
  ImageLayout layout;
  std::vector<AreaInfo> areas;
  // What the firmware's defaults image holds (empty without one).
  std::vector<DefaultsStoreInfo> firmware_defaults;
  // The area the driver would open, or none when no area is usable.
  const AreaInfo* in_service() const;
};

ImageInfo AnalyzeImage(const std::vector<uint8_t>& image, const ImageLayout& layout,
                       const std::string& path);

// The state bits by their EFI_FFS_FILE_HEADER names ("header valid, data valid, ...").
std::string AreaStateText(uint8_t state);
// What the state means for the store: "in service", "superseded", "fresh, not yet taken into
// service", "being filled", "unusable".
std::string AreaStateSummary(uint8_t state);

}  // namespace nvramctl
