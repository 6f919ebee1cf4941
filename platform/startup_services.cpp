/*
 * Finds firmware volumes through boot services and reads raw file sections from them, and also
 * converts runtime pointers. ReadRawSectionFromVolumes ties the parts together: it gets the handle
 * list, resolves each handle to its volume interface, tries the read, and releases the list. A
 * section buffer from a successful read belongs to the caller.
 */
#include "platform/startup_services.h"

#include "common/guids.h"

EFI_STATUS LocateHandlesByProtocol(const PlatformContext* context, const EFI_GUID& guid,
                                   UINTN* count, EFI_HANDLE** handles) {
  *count = 0;
  *handles = nullptr;
  if (context->BootServices == nullptr || context->BootServices->LocateHandleBuffer == nullptr) {
    return EFI_NOT_FOUND;
  }
  return context->BootServices->LocateHandleBuffer(ByProtocol, &guid, nullptr, count, handles);
}

EFI_STATUS HandleProtocolOf(const PlatformContext* context, EFI_HANDLE handle,
                            const EFI_GUID& guid, VOID** interface) {
  *interface = nullptr;
  if (context->BootServices == nullptr || context->BootServices->HandleProtocol == nullptr) {
    return EFI_NOT_FOUND;
  }
  return context->BootServices->HandleProtocol(handle, &guid, interface);
}

// Goes to boot services whatever the address, unlike PlatformFreePool, which first checks for
// SMRAM.
EFI_STATUS FreeBootPool(const PlatformContext* context, VOID* block) {
  if (block == nullptr) return EFI_SUCCESS;
  if (context->BootServices == nullptr || context->BootServices->FreePool == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return context->BootServices->FreePool(block);
}

EFI_STATUS ReadRawSection(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, const EFI_GUID& file,
                          VOID** buffer, UINTN* size) {
  *buffer = nullptr;
  *size = 0;
  if (volume == nullptr || volume->ReadSection == nullptr) return EFI_NOT_FOUND;
  UINT32 authenticationStatus = 0;
  // Instance 0 selects the first raw section. Since *buffer was set to null above, the volume
  // allocates the buffer itself.
  EFI_STATUS status =
      volume->ReadSection(volume, &file, EFI_SECTION_RAW, 0, buffer, size, &authenticationStatus);
  if (EFI_ERROR(status)) {
    *buffer = nullptr;
    *size = 0;
  }
  return status;
}

EFI_STATUS ReadRawSectionFromVolumes(const PlatformContext* context, const EFI_GUID& file,
                                     VOID** buffer, UINTN* size) {
  *buffer = nullptr;
  *size = 0;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      LocateHandlesByProtocol(context, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &count, &handles);
  // The outputs are already null and 0, so the caller sees no stale buffer on this early return.
  if (EFI_ERROR(status)) return status;
  // This is the answer when the list is empty and the loop never runs.
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    VOID* interface = nullptr;
    status = HandleProtocolOf(context, handles[i], EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interface);
    // A volume whose interface cannot be had is skipped, but its status remains the result if no
    // later attempt replaces it.
    if (EFI_ERROR(status)) continue;
    status = ReadRawSection(static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface), file, buffer,
                            size);
    // Stopping here keeps the buffer just read; another pass would clear *buffer and lose it.
    if (!EFI_ERROR(status)) break;
  }
  // The read's outcome is the answer; a handle buffer that cannot be given back stays allocated.
  (void)FreeBootPool(context, handles);
  return status;
}

EFI_STATUS ConvertRuntimePointer(const PlatformContext* context, VOID** pointer) {
  const EFI_RUNTIME_SERVICES* runtime = context->SmmRuntimeServices;
  if (runtime == nullptr || runtime->ConvertPointer == nullptr) return EFI_UNSUPPORTED;
  // The 0 marks the pointer as required, not optional. The value is converted in place, through
  // the address given.
  return runtime->ConvertPointer(0, pointer);
}
