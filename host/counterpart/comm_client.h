// The communication client of the non-SMM variable driver: builds each request in a buffer
// outside SMRAM, raises the SMI for the variable handler and decodes the answer from the buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "common/efi_types.h"

namespace host {

class SmmCore;

struct VariableValue {
  EFI_STATUS status = EFI_NOT_FOUND;
  uint32_t attributes = 0;
  uint64_t data_size = 0;  // the size the handler reported
  std::vector<uint8_t> data;
};

struct NextName {
  EFI_STATUS status = EFI_NOT_FOUND;
  std::u16string name;
  EFI_GUID guid{};
  uint64_t name_size = 0;  // the size the handler reported
};

struct VariableInfo {
  EFI_STATUS status = EFI_NOT_FOUND;
  uint64_t maximum_storage = 0;
  uint64_t remaining_storage = 0;
  uint64_t maximum_variable = 0;
};

// A request as bytes in a buffer that starts `misalignment` bytes past an 8-byte boundary: the
// bytes are placed at the next boundary (the gap before it is part of the buffer), and the size
// declared to the SMI is by default the gap plus the bytes.
// A declared size beyond the bytes laid out is backed by zeroed memory up to this much more; past
// that the declaration reaches beyond the caller's memory, as a lying caller's would.
constexpr size_t kMaxDeclaredBeyondBytes = 0x10000;

struct RawRequest {
  explicit RawRequest(std::vector<uint8_t> b = {}) : bytes(std::move(b)) {}
  std::vector<uint8_t> bytes;
  size_t misalignment = 0;
  std::optional<size_t> declared_size;
};

class CommClient {
 public:
  explicit CommClient(SmmCore& smm) : smm_(smm) {}

  // data_capacity: the room given for the value (DataSize of the request).
  VariableValue GetVariable(const std::u16string& name, const EFI_GUID& guid,
                            size_t data_capacity = 0x1000);
  // name and guid: the previous name (empty to start); name_capacity: the room for the answer
  // in bytes (at least the previous name's size).
  NextName GetNextVariableName(const std::u16string& name, const EFI_GUID& guid,
                               size_t name_capacity = 0x200);
  EFI_STATUS SetVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                         const std::vector<uint8_t>& data);
  VariableInfo QueryVariableInfo(uint32_t attributes);
  EFI_STATUS RequestVariableLock(const std::u16string& name, const EFI_GUID& guid);
  EFI_STATUS ExitBootServices();
  // Every name the enumeration lists, in order.
  std::vector<NextName> AllNames();

  // Sends raw bytes; afterwards request.bytes holds what the buffer holds (the answer).
  // Returns the first 8 bytes of the request as the status field.
  EFI_STATUS Raw(RawRequest& request);

  // Runs while the SMI is being served, from whatever the host calls into (a flash operation,
  // the buffer validation): it can rewrite the live buffer. Gets the request's bytes.
  void set_during_request(std::function<void(uint8_t* request, size_t size)> hook) {
    during_request_ = std::move(hook);
  }
  // Called by the host component the test chose, while a request is in flight.
  void RunDuringRequest();

  // Where the last request lay, for tests that check it stayed outside SMRAM.
  const uint8_t* last_request() const { return live_; }

 private:
  SmmCore& smm_;
  std::function<void(uint8_t*, size_t)> during_request_;
  uint8_t* live_ = nullptr;
  size_t live_size_ = 0;
};

// Request builders (the bytes of an aligned request).
std::vector<uint8_t> BuildVariableRequest(uint64_t function, const std::u16string& name,
                                          const EFI_GUID& guid, uint32_t attributes,
                                          const std::vector<uint8_t>& data);
std::vector<uint8_t> BuildNameRequest(uint64_t function, const std::u16string& name,
                                      const EFI_GUID& guid, size_t name_capacity);
std::vector<uint8_t> NameBytes(const std::u16string& name);  // UCS-2 with the NUL

}  // namespace host
