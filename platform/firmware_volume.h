// EFI_FIRMWARE_VOLUME2_PROTOCOL: the drivers only read raw sections of files at start-up.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

using EFI_SECTION_TYPE = UINT8;
constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00;
constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

// Declared ahead because the function type below takes a pointer to the structure that holds it.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
using EFI_FV_READ_SECTION = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                const EFI_GUID* NameGuid,
                                                EFI_SECTION_TYPE SectionType,
                                                UINTN SectionInstance, VOID** Buffer,
                                                UINTN* BufferSize,
                                                UINT32* AuthenticationStatus);

// Members are reached by offset, so the untyped slots must stay: three 8-byte pointers put
// ReadSection at 0x18.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID* GetVolumeAttributes;
  VOID* SetVolumeAttributes;
  VOID* ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  VOID* WriteFile;
  VOID* GetNextFile;
  // Four bytes at 0x30, then four of padding, which bring ParentHandle to 0x38.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID* GetInfo;
  VOID* SetInfo;
};
// Stops the build if a slot before the one the drivers call is added, dropped or resized.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 0x18);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 0x38);
