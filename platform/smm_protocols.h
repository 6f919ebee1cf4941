// SMM protocol database, notifications and SMI handlers, and the boot-services protocol lookup.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/platform_context.h"

// SmmLocateProtocol; *interface is NULL on failure.
[[nodiscard]] EFI_STATUS LocateSmmProtocol(const PlatformContext* context, const EFI_GUID& guid,
                                           VOID** interface);
// BootServices.LocateProtocol; *interface is NULL on failure.
[[nodiscard]] EFI_STATUS LocateBootProtocol(const PlatformContext* context, const EFI_GUID& guid,
                                            VOID** interface);

// Installs on the driver's one handle: the first installation creates it, later ones reuse it.
[[nodiscard]] EFI_STATUS InstallSmmProtocol(PlatformContext* context, const EFI_GUID& guid,
                                            VOID* interface);

[[nodiscard]] EFI_STATUS RegisterSmmProtocolNotify(const PlatformContext* context,
                                                   const EFI_GUID& guid, EFI_SMM_NOTIFY_FN function,
                                                   VOID** registration);

[[nodiscard]] EFI_STATUS RegisterSmiHandler(const PlatformContext* context,
                                            EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                                            const EFI_GUID& handlerType,
                                            EFI_HANDLE* dispatchHandle);
