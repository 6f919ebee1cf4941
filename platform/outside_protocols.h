// Interfaces of the platform services that other firmware components provide, as the drivers
// call them.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

// Flash access (FlashAccessProtocolGuid). Flash addresses are the platform's physical addresses
// of the flash part; erases work on whole 4 KiB blocks.
constexpr UINTN kFlashBlockSize = 0x1000;

using FLASH_READ = EFI_STATUS(EFIAPI*)(UINT64 FlashAddress, UINTN Length, VOID* Buffer);
using FLASH_ERASE = EFI_STATUS(EFIAPI*)(UINT64 FlashAddress, UINTN Length);
using FLASH_PROGRAM = EFI_STATUS(EFIAPI*)(UINT64 FlashAddress, UINTN Length, const VOID* Source);
using FLASH_WRITE_CONTROL = EFI_STATUS(EFIAPI*)();

struct FlashFunctions {
  FLASH_READ FlashRead;
  FLASH_ERASE FlashErase;
  FLASH_PROGRAM FlashProgram;
  VOID* Unused;
  FLASH_WRITE_CONTROL FlashEnableWrites;
  FLASH_WRITE_CONTROL FlashDisableWrites;
};
static_assert(sizeof(FlashFunctions) == 6 * 8);
static_assert(offsetof(FlashFunctions, FlashEnableWrites) == 0x20);

// The protocol's first member hands out the function table.
using FLASH_GET_FUNCTIONS = EFI_STATUS(EFIAPI*)(FlashFunctions** Functions);
struct FlashAccessProtocol {
  FLASH_GET_FUNCTIONS GetFlashFunctions;
};

// Communication-buffer validation (CommBufferValidationProtocolGuid): an error means the buffer
// overlaps memory the SMM code must not trust and must not be touched.
using COMM_BUFFER_VALIDATE = EFI_STATUS(EFIAPI*)(const VOID* Buffer, UINTN Size);
struct CommBufferValidationProtocol {
  COMM_BUFFER_VALIDATE ValidateBuffer;
};

// Timing report (TimingReportProtocolGuid): seven operations; the store rewrite uses operations
// 3, 4 and 7 (interface offsets 0x10, 0x18 and 0x30).
#pragma pack(push, 1)
struct TimingRecordDescriptor {
  UINT32 DescriptorSize;  // 16
  UINT32 Kind;            // 10
  UINT8 Version;          // 1
  UINT8 Reserved[3];
  UINT32 Flags;
};
#pragma pack(pop)
static_assert(sizeof(TimingRecordDescriptor) == 16);
static_assert(offsetof(TimingRecordDescriptor, Flags) == 12);

struct TimingReportProtocol;
using TIMING_OPEN_RECORD = EFI_STATUS(EFIAPI*)(TimingReportProtocol* This,
                                               const TimingRecordDescriptor* Descriptor,
                                               VOID** RecordHandle);
using TIMING_WRITE_RECORD = EFI_STATUS(EFIAPI*)(TimingReportProtocol* This, VOID* RecordHandle,
                                                const CHAR8* SizeText, const CHAR8* DurationText,
                                                UINTN Reserved);
using TIMING_CLOSE_RECORD = EFI_STATUS(EFIAPI*)(TimingReportProtocol* This, VOID* RecordHandle);
struct TimingReportProtocol {
  VOID* Operation1;
  VOID* Operation2;
  TIMING_OPEN_RECORD OpenRecord;     // operation 3
  TIMING_WRITE_RECORD WriteRecord;   // operation 4
  VOID* Operation5;
  VOID* Operation6;
  TIMING_CLOSE_RECORD CloseRecord;   // operation 7
};
static_assert(offsetof(TimingReportProtocol, OpenRecord) == 0x10);
static_assert(offsetof(TimingReportProtocol, WriteRecord) == 0x18);
static_assert(offsetof(TimingReportProtocol, CloseRecord) == 0x30);

// Platform authorization (PlatformAuthorizationProtocolGuid in SMM,
// PlatformAuthorizationDxeProtocolGuid outside): one query decides whether a physically present
// operator authorised a secure-boot override.
constexpr UINTN kPlatformAuthorizationCommand = 0xC686;
constexpr UINT64 kPlatformAuthorizationRequest = 8;
constexpr UINT64 kPlatformAuthorizationGranted = 16;

struct PlatformAuthorizationProtocol;
using PLATFORM_AUTHORIZATION_QUERY = EFI_STATUS(EFIAPI*)(PlatformAuthorizationProtocol* This,
                                                         UINTN Command,
                                                         const EFI_GUID* QueryGuid,
                                                         UINT64* Request, UINT64* Answer);
struct PlatformAuthorizationProtocol {
  PLATFORM_AUTHORIZATION_QUERY Query;
};

// Diagnostic data producers (DiagnosticServicesTableGuid): 59 eight-byte slots, the first
// UINT32 a revision of 1. Producers append at a cursor and advance it and its remaining count.
constexpr UINTN kDiagnosticSlotCount = 59;
constexpr UINT32 kDiagnosticTableRevision = 1;
constexpr UINTN kDiagnosticSlotIndexedWriter = 30;
constexpr UINTN kDiagnosticSlotWriter33 = 33;
constexpr UINTN kDiagnosticSlotWriter34 = 34;
constexpr UINTN kDiagnosticSlotDualWriter = 35;
constexpr UINTN kDiagnosticSlotWriter36 = 36;
constexpr UINTN kDiagnosticSlotWriter37 = 37;

using DIAGNOSTIC_WRITER = EFI_STATUS(EFIAPI*)(UINT8** Cursor, UINTN* Remaining);
using DIAGNOSTIC_INDEXED_WRITER = EFI_STATUS(EFIAPI*)(UINTN Index, UINT8** Cursor,
                                                      UINTN* Remaining);
using DIAGNOSTIC_DUAL_WRITER = EFI_STATUS(EFIAPI*)(UINT8** MainCursor, UINTN* MainRemaining,
                                                   UINT8** SecondCursor,
                                                   UINTN* SecondRemaining);

struct DiagnosticServicesTable {
  UINT64 Slots[kDiagnosticSlotCount];
};
static_assert(sizeof(DiagnosticServicesTable) == 472);
