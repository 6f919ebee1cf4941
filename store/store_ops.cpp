#include "store/store_ops.h"

#include "common/memory.h"
#include "store/image_changes.h"
#include "store/record_format.h"
#include "store/service_edge.h"

void ReportStoreStatus(const StoreStatusCodes* codes, UINT32 type, UINT32 value) {
  if (codes != nullptr && codes->Report != nullptr) codes->Report(codes->Context, type, value);
}

namespace {

// The cast holds because Ops is the first member, so ops must be the table inside a
// MemoryStoreOps.
MemoryStoreOps* Self(StoreOps* ops) { return reinterpret_cast<MemoryStoreOps*>(ops); }

BOOLEAN EFIAPI MemoryBeginAccess(StoreOps*, UINT8*, UINTN) { return TRUE; }
BOOLEAN EFIAPI MemoryEndAccess(StoreOps*, UINT8*, UINTN) { return TRUE; }

BOOLEAN EFIAPI MemoryEraseRange(StoreOps* ops, UINT8* address, UINTN length) {
  NoteImageChange(Self(ops)->Changes, address, length);
  SetMem(address, length, 0xFF);
  return TRUE;
}

BOOLEAN EFIAPI MemoryProgramRange(StoreOps* ops, UINT8* address, UINTN length,
                                  const void* source) {
  NoteImageChange(Self(ops)->Changes, address, length);
  CopyMem(address, source, length);
  return TRUE;
}

// Empties the image above its area header (when it has one).
[[nodiscard]] EFI_STATUS EFIAPI MemoryPrepareRewrite(StoreOps* ops, UINT8* image, UINTN size) {
  MemoryStoreOps* self = Self(ops);
  if (!AtRuntime(self->Flags)) {
    ReportStoreStatus(self->StatusCodes, kStatusCodeProgress, kStatusValueStoreRewrite);
  }
  UINTN length = VolumeHeaderLength(image, size);
  UINTN header = length == 0 ? 0 : length + kFfsFileHeaderSize;
  if (!ops->BeginAccess(ops, image, size)) return EFI_DEVICE_ERROR;
  bool erased = ops->EraseRange(ops, image + header, size - header);
  ops->EndAccess(ops, image, size);
  return erased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

[[nodiscard]] EFI_STATUS EFIAPI MemoryFinishRewrite(StoreOps*, BOOLEAN,
                                                    UINT8*) { return EFI_SUCCESS; }
[[nodiscard]] EFI_STATUS EFIAPI MemoryConvertPointers(StoreOps*, UINT8*) { return EFI_SUCCESS; }
// Success makes ResyncStore return at once, before it would call OpenAreas.
[[nodiscard]] EFI_STATUS EFIAPI MemoryCheckAreaState(StoreOps*, UINT8*) { return EFI_SUCCESS; }
[[nodiscard]] EFI_STATUS EFIAPI MemoryOpenAreas(StoreOps*, UINT8*, UINTN, BOOLEAN, UINT32*) {
  return EFI_SUCCESS;
}

}  // namespace

void InitMemoryStoreOps(MemoryStoreOps* ops, const ServiceFlags* flags,
                        const StoreStatusCodes* statusCodes) {
  ops->Ops.BeginAccess = MemoryBeginAccess;
  ops->Ops.EndAccess = MemoryEndAccess;
  ops->Ops.EraseRange = MemoryEraseRange;
  ops->Ops.ProgramRange = MemoryProgramRange;
  ops->Ops.PrepareRewrite = MemoryPrepareRewrite;
  ops->Ops.FinishRewrite = MemoryFinishRewrite;
  ops->Ops.ConvertPointers = MemoryConvertPointers;
  ops->Ops.CheckAreaState = MemoryCheckAreaState;
  ops->Ops.OpenAreas = MemoryOpenAreas;
  ops->Flags = flags;
  ops->StatusCodes = statusCodes;
  ops->Changes = nullptr;
}
