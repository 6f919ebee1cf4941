// The board's SetVariable rules for particular variables (DmiArray, Setup and StdDefaults) and
// the one-time crash forensic capture. Each declines with EFI_UNSUPPORTED to let the write go on.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct ServiceContext;

constexpr UINTN kDmiArraySize = 0x500;

// DmiArray (DmiArrayGuid) is only ever written whole: any other size, a deletion included, is
// EFI_WRITE_PROTECTED.
[[nodiscard]] EFI_STATUS EFIAPI DmiArrayWriteHook(ServiceContext* context, CHAR16* variableName,
                                                  EFI_GUID* vendorGuid, UINT32 attributes,
                                                  UINTN dataSize, VOID* data);

// A deletion of StdDefaults (any GUID) answers EFI_SUCCESS and deletes nothing. A deletion of
// Setup turns the runtime-only view off for this boot and deletes the two memory-type variables
// with it, then lets the deletion of Setup go on.
[[nodiscard]] EFI_STATUS EFIAPI SetupWriteHook(ServiceContext* context, CHAR16* variableName,
                                               EFI_GUID* vendorGuid, UINT32 attributes,
                                               UINTN dataSize, VOID* data);

// The first write of the boot with data to a variable named BugCheckCode... or
// HardwareForensic... records BsodQuorixFlag = 1 and what the diagnostic producers gather into
// BsodForensicDump2 and BsodForensicDump; the write itself then goes on as usual.
[[nodiscard]] EFI_STATUS EFIAPI BsodCaptureHook(ServiceContext* context, CHAR16* variableName,
                                                EFI_GUID* vendorGuid, UINT32 attributes,
                                                UINTN dataSize, VOID* data);
