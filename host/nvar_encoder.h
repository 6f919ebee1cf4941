// The host's own encoder of the NVAR record format, written apart from the store's record writer:
// the images the simulated firmware starts from (the counterpart's stores, the firmware's defaults
// image) must not inherit a fault of the writer that the tests compare against them. It writes
// header records only, one per variable: the GUID as an index into the area's table at the top
// (inline once 256 slots are taken), the name single-byte when every character is below 0x100,
// and for an authenticated variable the 43-byte extension with a zero Freshness and KeyDigest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/efi_types.h"

namespace host {

class NvarAreaEncoder {
 public:
  // The record area of the size bytes at area: records from recordsStart up, the GUID table down
  // from the top. Records ("NVAR" headers) and GUID slots already there are kept and appended to.
  NvarAreaEncoder(uint8_t* area, size_t size, size_t recordsStart);

  // Appends a header record; false, with nothing written, when it does not fit between the
  // records and the table. Throws std::invalid_argument for a record larger than the format
  // allows.
  bool Add(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
           const std::vector<uint8_t>& data);

  // Offset of the first byte after the records.
  size_t free_offset() const { return free_; }
  size_t guid_count() const { return guids_; }

  // Bytes a header record of this variable takes, with an indexed GUID.
  static size_t IndexedRecordSize(const std::u16string& name, uint32_t attributes,
                                  size_t dataSize);

 private:
  // Slot of guid in the table, or -1.
  int FindGuid(const EFI_GUID& guid) const;
  uint8_t* Slot(size_t index) const { return area_ + size_ - 16 * (index + 1); }

  uint8_t* area_;
  size_t size_;
  size_t free_;
  size_t guids_;
};

}  // namespace host
