#include "host/counterpart/counterpart.h"

#include <cstring>

#include "common/guids.h"
#include "host/firmware/firmware_core.h"
#include "host/nvar_encoder.h"
#include "host/store_descriptor.h"

namespace host {

namespace {

void OpenImage(VariableStore& store, LargeBuffer& image, uint32_t headerSize,
               UINT8 flags, StoreOps* ops) {
  store = StoreOver(image.data(), image.size(), headerSize, flags, ops);
  ScanStoreEnd(&store);
}

}  // namespace

Counterpart::Counterpart(FirmwareCore& firmware, LargeBuffer mainImage,
                         uint32_t mainHeaderSize)
    : firmware_(firmware),
      lease_(this),
      main_image_(std::move(mainImage)),
      volatile_image_(LargeBuffer::Filled(kVolatileStoreSize, 0xFF)) {
  InitMemoryStoreOps(&ops_, nullptr, nullptr);
  OpenImage(main_, main_image_, mainHeaderSize, STORE_NV, &ops_.Ops);
  OpenImage(volatile_, volatile_image_, 0, 0, &ops_.Ops);
  dxe_context_.MainStore = reinterpret_cast<uintptr_t>(&main_);
  dxe_context_.VolatileStore = reinterpret_cast<uintptr_t>(&volatile_);
  record_.Context = reinterpret_cast<uintptr_t>(&dxe_context_);
  record_.ReadyNotify =
      reinterpret_cast<uintptr_t>(ThunkFor<Counterpart, &Counterpart::Ready>(lease_.slot()));
  record_.MirrorControl = reinterpret_cast<uintptr_t>(mirror_control_);
  LeaveMailbox();
}

Counterpart::~Counterpart() = default;

void Counterpart::LeaveMailbox() {
  std::vector<uint8_t> value(sizeof(record_));
  std::memcpy(value.data(), &record_, sizeof(record_));
  firmware_.variables().Put(kMailboxVariableName, VariableSmmGuid, kMailboxAttributes, std::move(value));
}

// The count already includes this call when the action runs, and the action runs even if the
// configured status is an error.
EFI_STATUS Counterpart::Ready() {
  ++ready_calls_;
  if (on_ready_) on_ready_();
  return ready_status_;
}

EFI_STATUS Counterpart::Write(VariableStore& store, const std::u16string& name,
                              const EFI_GUID& guid, uint32_t attributes,
                              const std::vector<uint8_t>& data) {
  // The counterpart's records come from the host's own encoder; the descriptor then follows the
  // image as the SMM driver will read it.
  NvarAreaEncoder area(store.Base, static_cast<size_t>(store.Size), store.HeaderSize);
  // When the encoder refuses the record, the descriptor is left as it was.
  if (!area.Add(name, guid, attributes, data)) return EFI_OUT_OF_RESOURCES;
  InitStore(&store);
  ScanStoreEnd(&store);
  return EFI_SUCCESS;
}

EFI_STATUS Counterpart::WriteVolatile(const std::u16string& name, const EFI_GUID& guid,
                                      uint32_t attributes, const std::vector<uint8_t>& data) {
  return Write(volatile_, name, guid, attributes, data);
}

EFI_STATUS Counterpart::WriteMain(const std::u16string& name, const EFI_GUID& guid,
                                  uint32_t attributes, const std::vector<uint8_t>& data) {
  return Write(main_, name, guid, attributes, data);
}

std::optional<std::vector<uint8_t>> Counterpart::Read(VariableStore& store,
                                                      const std::u16string& name,
                                                      const EFI_GUID& guid) {
  // The mirror replaces whole images: re-read the descriptor's view of the bytes first.
  VariableStore view = store;
  // Refreshing the copy leaves the shared descriptor, which the SMM side also reads, untouched.
  InitStore(&view);
  ScanStoreEnd(&view);
  UINTN size = 0;
  auto* n = reinterpret_cast<const CHAR16*>(name.c_str());
  // The first call passes no buffer and size 0 just to learn the size, so an error other than
  // EFI_NOT_FOUND is expected here. The second call fetches the value, and its errors give no
  // value.
  EFI_STATUS status = ReadFromStore(n, &guid, nullptr, &size, nullptr, &view, nullptr);
  if (status == EFI_NOT_FOUND) return std::nullopt;
  std::vector<uint8_t> value(size);
  status = ReadFromStore(n, &guid, nullptr, &size, value.data(), &view, nullptr);
  if (EFI_ERROR(status)) return std::nullopt;
  return value;
}

std::optional<std::vector<uint8_t>> Counterpart::ReadVolatile(const std::u16string& name,
                                                              const EFI_GUID& guid) {
  return Read(volatile_, name, guid);
}

std::optional<std::vector<uint8_t>> Counterpart::ReadMain(const std::u16string& name,
                                                          const EFI_GUID& guid) {
  return Read(main_, name, guid);
}

}  // namespace host
