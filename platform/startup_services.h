// Boot-services calls made only while the driver starts: finding firmware volumes and reading
// raw sections of their files, and the runtime pointer conversion.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/firmware_volume.h"
#include "platform/platform_context.h"

// LocateHandleBuffer(ByProtocol); the caller releases *handles with FreeBootPool.
[[nodiscard]] EFI_STATUS LocateHandlesByProtocol(const PlatformContext* context,
                                                 const EFI_GUID& guid, UINTN* count,
                                                 EFI_HANDLE** handles);
[[nodiscard]] EFI_STATUS HandleProtocolOf(const PlatformContext* context, EFI_HANDLE handle,
                                          const EFI_GUID& guid, VOID** interface);
[[nodiscard]] EFI_STATUS FreeBootPool(const PlatformContext* context, VOID* block);

// The first raw section of file in one volume, in a buffer the volume allocates (released with
// FreeBootPool).
[[nodiscard]] EFI_STATUS ReadRawSection(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, const EFI_GUID& file,
                                        VOID** buffer, UINTN* size);

// ReadRawSection over every firmware volume in the order the handles come; the first success
// wins. Otherwise the status of the last attempt (EFI_NOT_FOUND without any volume).
[[nodiscard]] EFI_STATUS ReadRawSectionFromVolumes(const PlatformContext* context,
                                                   const EFI_GUID& file, VOID** buffer,
                                                   UINTN* size);

// ConvertPointer(0, pointer) of the runtime services used in SMM.
[[nodiscard]] EFI_STATUS ConvertRuntimePointer(const PlatformContext* context, VOID** pointer);
