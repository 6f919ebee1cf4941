/*
 * Lays each request out as a header followed by its payload, sends it through Raw, and decodes the
 * answer from the same bytes, which Raw overwrites with what the buffer holds after the SMI. The
 * first 8 bytes carry the function code on the way in and are read as the status on the way out.
 * During the SMI, live_ and live_size_ expose the buffer to the hook; outside a request they are
 * null and zero, which turns RunDuringRequest into a no-op.
 */
#include "host/counterpart/comm_client.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/guids.h"
#include "host/smm/smm_core.h"
#include "services/comm_buffer.h"

namespace host {

namespace {

// Copies sizeof(T) bytes with no bounds check, so callers size the vector first and cast values to
// the exact width of the field, as with the uint64_t casts on sizes. memcpy avoids any alignment
// demand on the vector's bytes.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// Unlike Put this checks the range: a field that does not fit entirely in the bytes reads as zero.
template <typename T>
T Get(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Decodes little-endian 16-bit units until a NUL, the given size or the end of the bytes,
// whichever comes first. The size comes from the handler's answer, hence the separate check
// against the vector. An odd last byte is dropped: size 5 yields at most two characters.
std::u16string NameAt(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
  std::u16string name;
  for (size_t i = offset; i + 1 < offset + size && i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

}  // namespace

// The extra unit stays zero and is the terminator, so u"Ab" becomes 41 00 62 00 00 00 and an empty
// name still takes two bytes.
std::vector<uint8_t> NameBytes(const std::u16string& name) {
  std::vector<uint8_t> bytes((name.size() + 1) * 2, 0);
  for (size_t i = 0; i < name.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(name[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
  }
  return bytes;
}

// The data follows the name's terminator directly, with no padding, and NameSize counts that
// terminator. GetVariable depends on this layout to find the value in the answer.
std::vector<uint8_t> BuildVariableRequest(uint64_t function, const std::u16string& name,
                                          const EFI_GUID& guid, uint32_t attributes,
                                          const std::vector<uint8_t>& data) {
  std::vector<uint8_t> n = NameBytes(name);
  std::vector<uint8_t> bytes(sizeof(CommVariableHeader) + n.size() + data.size(), 0);
  Put(bytes, offsetof(CommVariableHeader, Function), function);
  Put(bytes, offsetof(CommVariableHeader, VendorGuid), guid);
  Put(bytes, offsetof(CommVariableHeader, Attributes), attributes);
  Put(bytes, offsetof(CommVariableHeader, NameSize), static_cast<uint64_t>(n.size()));
  Put(bytes, offsetof(CommVariableHeader, DataSize), static_cast<uint64_t>(data.size()));
  std::memcpy(bytes.data() + sizeof(CommVariableHeader), n.data(), n.size());
  if (!data.empty()) {
    std::memcpy(bytes.data() + sizeof(CommVariableHeader) + n.size(), data.data(), data.size());
  }
  return bytes;
}

std::vector<uint8_t> BuildNameRequest(uint64_t function, const std::u16string& name,
                                      const EFI_GUID& guid, size_t name_capacity) {
  std::vector<uint8_t> n = NameBytes(name);
  // Raised to the name's own size so that the copy below fits. RequestVariableLock passes 0 and so
  // gets a NameSize of exactly the name with its terminator.
  if (name_capacity < n.size()) name_capacity = n.size();
  std::vector<uint8_t> bytes(sizeof(CommNameHeader) + name_capacity, 0);
  Put(bytes, offsetof(CommNameHeader, Function), function);
  Put(bytes, offsetof(CommNameHeader, NameSize), static_cast<uint64_t>(name_capacity));
  Put(bytes, offsetof(CommNameHeader, VendorGuid), guid);
  std::memcpy(bytes.data() + sizeof(CommNameHeader), n.data(), n.size());
  return bytes;
}

EFI_STATUS CommClient::Raw(RawRequest& request) {
  // A buffer of ordinary memory laid out the way the caller asked, allocated to exactly the bytes
  // it holds (or the size it declares, when that is more), so a handler access one byte past the
  // caller's memory is caught.
  const size_t misalignment = request.misalignment % 8;
  // Distance to the next 8-byte boundary: misalignment 3 gives gap 5, so the request starts at
  // storage + 8, while misalignment 0 gives no gap.
  const size_t gap = (8 - misalignment) % 8;
  const size_t total = gap + request.bytes.size();
  UINTN size = request.declared_size.value_or(total);
  // The allocation never shrinks below the real bytes when the declared size is smaller, and the
  // cap keeps a huge declared size from being allocated in full.
  const size_t span = std::max<size_t>(total, std::min<UINTN>(size, total + kMaxDeclaredBeyondBytes));
  std::unique_ptr<uint8_t[]> storage(new uint8_t[misalignment + span]());
  uint8_t* buffer = storage.get() + misalignment;
  uint8_t* start = buffer + gap;
  if (!request.bytes.empty()) std::memcpy(start, request.bytes.data(), request.bytes.size());
  // Set before the SMI because the hook runs inside TriggerSmi. It points past the gap and covers
  // only the request's bytes, not the zeroed memory behind them.
  live_ = start;
  live_size_ = request.bytes.size();
  smm_.TriggerSmi(VariableSmmGuid, buffer, &size);
  // Cleared before storage is freed, so a later RunDuringRequest cannot hand out a dangling
  // pointer.
  live_ = nullptr;
  live_size_ = 0;
  // Only as many bytes as were sent come back; the size TriggerSmi may have updated is not
  // consulted.
  if (!request.bytes.empty()) std::memcpy(request.bytes.data(), start, request.bytes.size());
  return Get<uint64_t>(request.bytes, 0);
}

void CommClient::RunDuringRequest() {
  if (during_request_ && live_ != nullptr) during_request_(live_, live_size_);
}

VariableValue CommClient::GetVariable(const std::u16string& name, const EFI_GUID& guid,
                                      size_t data_capacity) {
  // The zeroed data is the room for the value, so DataSize goes out as data_capacity.
  RawRequest request{BuildVariableRequest(kCommGetVariable, name, guid, 0,
                                          std::vector<uint8_t>(data_capacity, 0))};
  VariableValue value;
  value.status = Raw(request);
  value.attributes = Get<uint32_t>(request.bytes, offsetof(CommVariableHeader, Attributes));
  value.data_size = Get<uint64_t>(request.bytes, offsetof(CommVariableHeader, DataSize));
  // The reported size is checked against the room before copying. Otherwise data stays empty,
  // while data_size still tells the caller what the handler reported.
  if (value.status == EFI_SUCCESS && value.data_size <= data_capacity) {
    size_t at = sizeof(CommVariableHeader) + NameBytes(name).size();
    value.data.assign(request.bytes.begin() + at, request.bytes.begin() + at + value.data_size);
  }
  return value;
}

NextName CommClient::GetNextVariableName(const std::u16string& name, const EFI_GUID& guid,
                                         size_t name_capacity) {
  RawRequest request{BuildNameRequest(kCommGetNextVariableName, name, guid, name_capacity)};
  NextName next;
  next.status = Raw(request);
  // Taken whatever the status, so a caller can see the reported size on a failure too; name and
  // guid are filled only on success.
  next.name_size = Get<uint64_t>(request.bytes, offsetof(CommNameHeader, NameSize));
  if (next.status == EFI_SUCCESS) {
    next.guid = Get<EFI_GUID>(request.bytes, offsetof(CommNameHeader, VendorGuid));
    next.name = NameAt(request.bytes, sizeof(CommNameHeader), next.name_size);
  }
  return next;
}

EFI_STATUS CommClient::SetVariable(const std::u16string& name, const EFI_GUID& guid,
                                   uint32_t attributes, const std::vector<uint8_t>& data) {
  RawRequest request{BuildVariableRequest(kCommSetVariable, name, guid, attributes, data)};
  return Raw(request);
}

VariableInfo CommClient::QueryVariableInfo(uint32_t attributes) {
  RawRequest request{std::vector<uint8_t>(sizeof(CommQueryInfo), 0)};
  Put(request.bytes, offsetof(CommQueryInfo, Function), kCommQueryVariableInfo);
  Put(request.bytes, offsetof(CommQueryInfo, Attributes), attributes);
  VariableInfo info;
  // The three sizes are decoded even on failure, when they hold whatever is in the buffer: zero,
  // unless something wrote there during the SMI.
  info.status = Raw(request);
  info.maximum_storage =
      Get<uint64_t>(request.bytes, offsetof(CommQueryInfo, MaximumVariableStorageSize));
  info.remaining_storage =
      Get<uint64_t>(request.bytes, offsetof(CommQueryInfo, RemainingVariableStorageSize));
  info.maximum_variable = Get<uint64_t>(request.bytes, offsetof(CommQueryInfo, MaximumVariableSize));
  return info;
}

EFI_STATUS CommClient::RequestVariableLock(const std::u16string& name, const EFI_GUID& guid) {
  RawRequest request{BuildNameRequest(kCommRequestVariableLock, name, guid, 0)};
  return Raw(request);
}

EFI_STATUS CommClient::ExitBootServices() {
  RawRequest request{std::vector<uint8_t>(8, 0)};
  Put(request.bytes, 0, kCommExitBootServices);
  return Raw(request);
}

std::vector<NextName> CommClient::AllNames() {
  std::vector<NextName> names;
  std::u16string name;
  EFI_GUID guid{};
  // Each answer is the starting point of the next request. The bound ends an enumeration that
  // loops; any status but EFI_SUCCESS also ends it, and the caller is not told which one it was.
  for (size_t guard = 0; guard < 100000; ++guard) {
    NextName next = GetNextVariableName(name, guid);
    if (next.status != EFI_SUCCESS) break;
    name = next.name;
    guid = next.guid;
    names.push_back(next);
  }
  return names;
}

}  // namespace host
