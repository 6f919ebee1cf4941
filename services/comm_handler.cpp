#include "services/comm_handler.h"

#include "common/memory.h"
#include "platform/smm_memory.h"
#include "services/query_variable_info.h"
#include "services/read_services.h"
#include "store/name_index.h"
#include "store/service_edge.h"
#include "store/store_set.h"

namespace {

constexpr UINTN kVariableHeaderSize = sizeof(CommVariableHeader);
constexpr UINTN kNameHeaderSize = sizeof(CommNameHeader);

// The request as found after alignment: where it starts and how many bytes belong to it.
struct CommRequest {
  UINT8* Start;
  UINTN Size;
};

// An SMRAM pool block holding a copy of caller bytes; released on every path by its owner.
class SmramCopy {
 public:
  explicit SmramCopy(const PlatformContext* platform) : platform_(platform) {}
  // A copied object would give the same block back twice.
  SmramCopy(const SmramCopy&) = delete;
  SmramCopy& operator=(const SmramCopy&) = delete;
  ~SmramCopy() {
    // Nothing is left to report to: a block the pool does not take back stays allocated.
    if (block_ != nullptr) (void)PlatformFreePool(platform_, block_);
  }
  // False when no pool block is available.
  bool Take(const VOID* source, UINTN size) {
    // Meant for one call per object: a second would overwrite block_, and the first block would
    // never be freed.
    block_ = static_cast<UINT8*>(PlatformAllocatePool(platform_, size));
    if (block_ == nullptr) return false;
    CopyMem(block_, source, size);
    return true;
  }
  // NULL until Take succeeds; ServeSetVariable passes that NULL on when the request carries no
  // data.
  UINT8* data() const { return block_; }
  CHAR16* name() const { return reinterpret_cast<CHAR16*>(block_); }

 private:
  const PlatformContext* platform_;
  UINT8* block_ = nullptr;
};

UINT16 CodeUnitAt(const UINT8* bytes, UINTN offset) {
  // Put together from single bytes, low byte first, so the position needs no alignment: 41 00
  // gives 0x0041.
  return static_cast<UINT16>(bytes[offset] | (bytes[offset + 1] << 8));
}

// The last code unit of the copy is NUL.
bool EndsWithNul(const UINT8* name, UINTN nameSize) {
  // Needs nameSize of at least 2, or the subtraction wraps. Both callers run IsValidNameSize
  // first.
  return CodeUnitAt(name, nameSize - sizeof(CHAR16)) == 0;
}

// Some code unit within nameSize bytes is NUL (an odd trailing byte is not a code unit).
bool HasNulWithin(const UINT8* name, UINTN nameSize) {
  // With 5 bytes, offsets 0 and 2 are looked at and byte 4 is ignored.
  for (UINTN offset = 0; offset + sizeof(CHAR16) <= nameSize; offset += sizeof(CHAR16)) {
    if (CodeUnitAt(name, offset) == 0) return true;
  }
  return false;
}

bool IsValidNameSize(UINT64 nameSize, UINTN room) {
  // The size is compared at its full 64 bits, so the callers' narrowing to UINTN comes only after
  // it is known to fit in room.
  return nameSize >= sizeof(CHAR16) && (nameSize % sizeof(CHAR16)) == 0 && nameSize <= room;
}

bool TakeRequest(VOID* buffer, UINTN size, CommRequest* request) {
  if (size < kCommAlignment) return false;
  const UINTN address = reinterpret_cast<UINTN>(buffer);
  // The outer remainder turns a distance of 8 into 0 for an aligned buffer. At address 0x1003 the
  // remainder is 3 and 5 bytes are skipped, so a size of 0x40 leaves a request of 0x3B bytes at
  // 0x1008.
  const UINTN skipped = (kCommAlignment - (address % kCommAlignment)) % kCommAlignment;
  // Cannot wrap: size is at least 8 and skipped at most 7. What remains must still hold the
  // function code, which is also where the status goes.
  if (size - skipped < kCommAlignment) return false;
  request->Start = static_cast<UINT8*>(buffer) + skipped;
  request->Size = size - skipped;
  return true;
}

// Codes 0 and 2 share the header, name and size checks. On success name holds the SMRAM copy
// of the name and header the SMRAM copy of the header.
[[nodiscard]] EFI_STATUS TakeVariableRequest(const CommRequest& request, CommVariableHeader* header,
                                             SmramCopy* name) {
  if (request.Size <= kVariableHeaderSize) return EFI_INVALID_PARAMETER;
  // The header is copied once and checked in the copy; reading a size from the buffer again could
  // give a value that was not checked.
  CopyMem(header, request.Start, kVariableHeaderSize);
  const UINTN room = request.Size - kVariableHeaderSize;
  if (!IsValidNameSize(header->NameSize, room)) return EFI_INVALID_PARAMETER;
  const UINTN nameSize = static_cast<UINTN>(header->NameSize);
  if (!name->Take(request.Start + kVariableHeaderSize, nameSize)) return EFI_OUT_OF_RESOURCES;
  if (!EndsWithNul(name->data(), nameSize)) return EFI_INVALID_PARAMETER;
  // Name and data must fill the request exactly. A 64-byte request leaves a room of 16, so a
  // 10-byte name requires a DataSize of 6. The subtraction cannot wrap because nameSize is at most
  // room.
  if (header->DataSize != room - nameSize) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// What a name-only request (codes 1 and 4) must hold where its name ends.
enum class NameEnd {
  NulWithin,  // GetNextVariableName: a NUL somewhere in the room the caller offers
  NulLast,    // RequestVariableLock: whole code units, the last one NUL
};

// Codes 1 and 4 share the 32-byte header and a name that fills the rest of the request. On
// success header holds the SMRAM copy of the header and name the SMRAM copy of the name, whose
// size is header->NameSize.
[[nodiscard]] EFI_STATUS TakeNameRequest(const CommRequest& request, NameEnd end,
                                         CommNameHeader* header, SmramCopy* name) {
  if (request.Size <= kNameHeaderSize) return EFI_INVALID_PARAMETER;
  CopyMem(header, request.Start, kNameHeaderSize);
  const UINTN room = request.Size - kNameHeaderSize;
  if (header->NameSize != room || room < sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  if (end == NameEnd::NulLast && !IsValidNameSize(room, room)) return EFI_INVALID_PARAMETER;
  if (!name->Take(request.Start + kNameHeaderSize, room)) return EFI_OUT_OF_RESOURCES;
  const bool ended = end == NameEnd::NulLast ? EndsWithNul(name->data(), room)
                                             : HasNulWithin(name->data(), room);
  return ended ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Outputs go out through the buffer's own fields; nothing is read back from it.
void PutField(const CommRequest& request, UINTN offset, const void* value, UINTN size) {
  CopyMem(request.Start + offset, value, size);
}

void PutSize(const CommRequest& request, UINTN offset, UINTN size) {
  // The size fields are 8 bytes in the packed layout, whatever the width of UINTN.
  const UINT64 wide = size;
  PutField(request, offset, &wide, sizeof(wide));
}

[[nodiscard]] EFI_STATUS ServeGetVariable(CommHandlerContext* context, const CommRequest& request) {
  CommVariableHeader header;
  SmramCopy name(context->Platform);
  const EFI_STATUS checked = TakeVariableRequest(request, &header, &name);
  if (EFI_ERROR(checked)) return checked;
  // The offset comes from the checked header copy, so data and DataSize together end exactly at
  // the end of the request.
  UINT8* const data = request.Start + kVariableHeaderSize + header.NameSize;
  UINTN dataSize = static_cast<UINTN>(header.DataSize);
  // The service leaves the attributes alone when it fails; so does the buffer's field.
  UINT32 attributes = header.Attributes;
  const EFI_STATUS status = GetVariable(context->Services, name.name(), &header.VendorGuid,
                                        &attributes, &dataSize, dataSize == 0 ? nullptr : data);
  PutField(request, offsetof(CommVariableHeader, Attributes), &attributes, sizeof(attributes));
  // Written on failure too, so a caller whose buffer was too small can learn the size the service
  // reported.
  PutSize(request, offsetof(CommVariableHeader, DataSize), dataSize);
  return status;
}

[[nodiscard]] EFI_STATUS ServeGetNextVariableName(CommHandlerContext* context,
                                                  const CommRequest& request) {
  CommNameHeader header;
  SmramCopy name(context->Platform);
  const EFI_STATUS checked = TakeNameRequest(request, NameEnd::NulWithin, &header, &name);
  if (EFI_ERROR(checked)) return checked;
  const UINTN room = static_cast<UINTN>(header.NameSize);
  UINTN nameSize = room;
  EFI_GUID guid = header.VendorGuid;
  const EFI_STATUS status = GetNextVariableName(context->Services, &nameSize, name.name(), &guid);
  if (status == EFI_SUCCESS && nameSize <= room) {
    PutField(request, kNameHeaderSize, name.data(), nameSize);
    PutField(request, offsetof(CommNameHeader, VendorGuid), &guid, sizeof(guid));
  }
  PutSize(request, offsetof(CommNameHeader, NameSize), nameSize);
  return status;
}

EFI_STATUS ServeSetVariable(CommHandlerContext* context, const CommRequest& request) {
  CommVariableHeader header;
  SmramCopy name(context->Platform);
  const EFI_STATUS checked = TakeVariableRequest(request, &header, &name);
  if (EFI_ERROR(checked)) return checked;
  const UINTN dataSize = static_cast<UINTN>(header.DataSize);
  SmramCopy data(context->Platform);
  if (dataSize != 0 &&
      !data.Take(request.Start + kVariableHeaderSize + header.NameSize, dataSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (context->SetVariable == nullptr) return EFI_UNSUPPORTED;
  ServiceFlags* flags = context->Services->Flags;
  flags->CommSetVariableActive = true;
  const EFI_STATUS status = context->SetVariable(context->Services, name.name(),
                                                 &header.VendorGuid, header.Attributes, dataSize,
                                                 data.data());
  flags->CommSetVariableActive = false;
  return status;
}

[[nodiscard]] EFI_STATUS ServeQueryVariableInfo(CommHandlerContext* context,
                                                const CommRequest& request) {
  // The size counts after alignment: a buffer that starts 3 bytes before a boundary must be 43
  // bytes long to leave the 40 required.
  if (request.Size != sizeof(CommQueryInfo)) return EFI_INVALID_PARAMETER;
  UINT32 attributes;
  CopyMem(&attributes, request.Start + offsetof(CommQueryInfo, Attributes), sizeof(attributes));
  UINT64 maximumStorage = 0;
  UINT64 remainingStorage = 0;
  UINT64 maximumSize = 0;
  const EFI_STATUS status = QueryVariableInfo(context->Services, attributes, &maximumStorage,
                                              &remainingStorage, &maximumSize);
  // On an error the three result fields keep what the caller had in them.
  if (EFI_ERROR(status)) return status;
  PutField(request, offsetof(CommQueryInfo, MaximumVariableStorageSize), &maximumStorage,
           sizeof(maximumStorage));
  PutField(request, offsetof(CommQueryInfo, RemainingVariableStorageSize), &remainingStorage,
           sizeof(remainingStorage));
  PutField(request, offsetof(CommQueryInfo, MaximumVariableSize), &maximumSize,
           sizeof(maximumSize));
  return status;
}

[[nodiscard]] EFI_STATUS ServeRequestVariableLock(CommHandlerContext* context,
                                                  const CommRequest& request) {
  CommNameHeader header;
  SmramCopy name(context->Platform);
  const EFI_STATUS checked = TakeNameRequest(request, NameEnd::NulLast, &header, &name);
  if (EFI_ERROR(checked)) return checked;
  if (context->RequestVariableLock == nullptr) return EFI_UNSUPPORTED;
  return context->RequestVariableLock(context->Services, name.name(), &header.VendorGuid);
}

// The operating system has taken over: lookups walk the stores from now on.
[[nodiscard]] EFI_STATUS ServeExitBootServices(CommHandlerContext* context,
                                               const CommRequest& request) {
  if (request.Size != sizeof(UINT64)) return EFI_INVALID_PARAMETER;
  StoreSet* set = context->Services->Set;
  if (set != nullptr && set->Index != nullptr) IndexDrop(set->Index);
  context->Services->Flags->AtRuntime = true;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS Dispatch(CommHandlerContext* context, UINT64 function,
                                  const CommRequest& request) {
  switch (function) {
    case kCommGetVariable:
      return ServeGetVariable(context, request);
    case kCommGetNextVariableName:
      return ServeGetNextVariableName(context, request);
    case kCommSetVariable:
      return ServeSetVariable(context, request);
    case kCommQueryVariableInfo:
      return ServeQueryVariableInfo(context, request);
    case kCommRequestVariableLock:
      return ServeRequestVariableLock(context, request);
    case kCommExitBootServices:
      return ServeExitBootServices(context, request);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

bool BufferValidated(const PlatformContext* platform, const VOID* buffer, UINTN size) {
  CommBufferValidationProtocol* validation = platform->CommBufferValidation;
  // Without a validator every buffer is refused.
  if (validation == nullptr || validation->ValidateBuffer == nullptr) return false;
  return !EFI_ERROR(validation->ValidateBuffer(buffer, size));
}

}  // namespace

void HandleCommRequest(CommHandlerContext* context, VOID* commBuffer, UINTN* commBufferSize) {
  if (context == nullptr || commBuffer == nullptr || commBufferSize == nullptr) return;
  const UINTN size = *commBufferSize;
  // Comes before the first access to the buffer's contents. The returns up to here and just below
  // write no status, so the caller finds its function code unchanged.
  if (!BufferValidated(context->Platform, commBuffer, size)) return;
  CommRequest request;
  if (!TakeRequest(commBuffer, size, &request)) return;
  UINT64 function;
  CopyMem(&function, request.Start, sizeof(function));
  const UINT64 status = Dispatch(context, function, request);
  // Replaces the function code, for errors as well, so a caller that reuses the buffer must set
  // the code again.
  CopyMem(request.Start, &status, sizeof(status));
}
