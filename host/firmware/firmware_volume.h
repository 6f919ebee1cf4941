// A firmware volume of files made of typed sections, with its EFI_FIRMWARE_VOLUME2_PROTOCOL
// instance. ReadSection allocates from the boot pool when the caller passes no buffer, so the
// caller gives it back with the boot services' FreePool.
#pragma once

#include <cstdint>
#include <vector>

#include "host/firmware/firmware_core.h"
#include "platform/firmware_volume.h"

namespace host {

class FirmwareVolume {
 public:
  explicit FirmwareVolume(FirmwareCore& firmware);
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  void AddSection(const EFI_GUID& file, EFI_SECTION_TYPE type, std::vector<uint8_t> bytes);
  void AddRawFile(const EFI_GUID& file, std::vector<uint8_t> bytes) {
    AddSection(file, EFI_SECTION_RAW, std::move(bytes));
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol() { return &instance_.protocol; }
  size_t reads() const { return reads_; }

 private:
  struct Section {
    EFI_GUID file;
    EFI_SECTION_TYPE type;
    std::vector<uint8_t> bytes;
  };
  struct Instance {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
    FirmwareVolume* volume;
  };
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self,
                                       const EFI_GUID* file, EFI_SECTION_TYPE type,
                                       UINTN instance, VOID** buffer, UINTN* size,
                                       UINT32* authenticationStatus);
  EFI_STATUS Read(const EFI_GUID* file, EFI_SECTION_TYPE type, UINTN instance, VOID** buffer,
                  UINTN* size, UINT32* authenticationStatus);

  FirmwareCore& firmware_;
  Instance instance_{};
  std::vector<Section> sections_;
  size_t reads_ = 0;
};

}  // namespace host
