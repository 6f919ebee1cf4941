// The firmware services a driver found at its image entry, kept in one record that the driver's
// state points to. Every platform call takes this record, so a test builds a fresh one per boot.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/outside_protocols.h"
#include "platform/pi_smm.h"
#include "platform/uefi_tables.h"

struct PlatformContext {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;     // the system table's
  EFI_RUNTIME_SERVICES* SmmRuntimeServices;  // the table used inside SMM
  EFI_SMM_BASE2_PROTOCOL* SmmBase;
  EFI_SMM_SYSTEM_TABLE2* Smst;
  BOOLEAN InSmm;
  EFI_SMRAM_DESCRIPTOR* SmramRanges;  // pool block of SmramRangeCount descriptors
  UINTN SmramRangeCount;
  VOID* HobList;                      // first HOB, or NULL
  EFI_DXE_SERVICES* DxeServices;      // or NULL
  UINT64 TickFrequency;               // ticks per second; 0 when unknown
  CommBufferValidationProtocol* CommBufferValidation;  // or NULL
  EFI_SMM_STATUS_CODE_PROTOCOL* SmmStatusCode;          // or NULL
  EFI_STATUS_CODE_PROTOCOL* RuntimeStatusCode;          // outside SMM only, or NULL
  EFI_HANDLE ProtocolHandle;  // created by the first installation, reused by later ones
};

// Fills context from the image entry's arguments: system and service tables, the SMST, the
// SMRAM ranges, the HOB list, the tick frequency, the SMM runtime-services table, the buffer
// validation and status-code interfaces and the DXE services. Fails when the SMST or the SMRAM
// ranges cannot be obtained; the optional services are then simply absent.
[[nodiscard]] EFI_STATUS PlatformInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable,
                                      PlatformContext* context);

// PlatformInit into a record allocated from SMRAM pool, for drivers that keep it for life.
[[nodiscard]] EFI_STATUS PlatformStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable,
                                       PlatformContext** context);
