// The network-stack switch: while the earlier boot phase asks for it (its HOB) and the machine is
// neither in setup nor in a serial-over-LAN session, NetworkStackVar reads as enabled.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct ServiceContext;

// GetVariable hook: NetworkStackVar (NetworkStackVarGuid) as stored, with its first byte 1;
// EFI_UNSUPPORTED (the ordinary read answers) when the override is off or the read fails, with
// the caller's attributes and size as they were.
[[nodiscard]] EFI_STATUS EFIAPI NetworkStackReadHook(ServiceContext* context,
                                                     CHAR16* variableName, EFI_GUID* vendorGuid,
                                                     UINT32* attributes, UINTN* dataSize,
                                                     VOID* data);
