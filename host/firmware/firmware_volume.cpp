/*
 * Keeps sections in a flat list and serves them through a protocol whose static entry point
 * recovers the volume from the protocol pointer, then searches by file, type and instance. Buffers
 * it allocates come from the FirmwareCore given at construction, which must outlive the volume.
 */
#include "host/firmware/firmware_volume.h"

#include <cstring>

namespace host {

FirmwareVolume::FirmwareVolume(FirmwareCore& firmware) : firmware_(firmware) {
  instance_.protocol.ReadSection = &FirmwareVolume::ReadSection;
  instance_.volume = this;
}

void FirmwareVolume::AddSection(const EFI_GUID& file, EFI_SECTION_TYPE type,
                                std::vector<uint8_t> bytes) {
  // Order matters: the instance number in ReadSection counts matching sections in the order they
  // were added.
  sections_.push_back({file, type, std::move(bytes)});
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self,
                                              const EFI_GUID* file, EFI_SECTION_TYPE type,
                                              UINTN instance, VOID** buffer, UINTN* size,
                                              UINT32* authenticationStatus) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // This cast works because protocol is the first member of Instance, so both share one address.
  // Keep it first.
  auto* volume = reinterpret_cast<const Instance*>(self)->volume;
  return volume->Read(file, type, instance, buffer, size, authenticationStatus);
}

EFI_STATUS FirmwareVolume::Read(const EFI_GUID* file, EFI_SECTION_TYPE type, UINTN instance,
                                VOID** buffer, UINTN* size, UINT32* authenticationStatus) {
  ++reads_;
  if (file == nullptr || buffer == nullptr || size == nullptr || authenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN seen = 0;
  for (const Section& s : sections_) {
    if (!SameGuid(s.file, *file)) continue;
    if (type != EFI_SECTION_ALL && s.type != type) continue;
    // For instance 1 the first match compares 0 and is skipped, and the second compares 1 and is
    // served.
    if (seen++ != instance) continue;
    *authenticationStatus = 0;
    if (*buffer == nullptr) {
      *buffer = firmware_.AllocateBootPool(s.bytes.size());
      if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
      if (!s.bytes.empty()) std::memcpy(*buffer, s.bytes.data(), s.bytes.size());
      *size = s.bytes.size();
      return EFI_SUCCESS;
    }
    // A caller's buffer that is too small is filled as far as it goes: with 4 bytes for a 10-byte
    // section, 4 are copied, size becomes 10 and the warning is returned.
    UINTN copied = *size < s.bytes.size() ? *size : s.bytes.size();
    if (copied != 0) std::memcpy(*buffer, s.bytes.data(), copied);
    EFI_STATUS status = copied < s.bytes.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
    *size = s.bytes.size();
    return status;
  }
  return EFI_NOT_FOUND;
}

}  // namespace host
