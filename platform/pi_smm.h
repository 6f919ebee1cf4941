// The SMM System Table and the SMM protocols of the PI core that the drivers use. Slot order
// follows the published layouts; members this system never calls keep their place as untyped
// pointers.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/uefi_tables.h"

// A region of SMRAM as the SMM access protocol reports it.
struct EFI_SMRAM_DESCRIPTOR {
  // The same region as seen on the bus and by the processor; SmramArena::Descriptors reports one
  // address for both.
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  // In bytes, not pages. SmramArena reports multiples of 0x1000.
  UINT64 PhysicalSize;
  // A set of the flag bits below. SmramArena combines closed, cacheable and allocated: 0x02 + 0x08
  // + 0x10 = 0x1A.
  UINT64 RegionState;
};
// A caller gets an array of these and steps by this size, so both sides must agree on it.
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);

// Each state is a bit of its own and several hold at once, so test them with a mask rather than by
// equality.
constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
constexpr UINT64 EFI_CACHEABLE = 0x00000008;
constexpr UINT64 EFI_ALLOCATED = 0x00000010;

using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle,
                                                         const VOID* Context, VOID* CommBuffer,
                                                         UINTN* CommBufferSize);
using EFI_SMM_NOTIFY_FN = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Interface,
                                              EFI_HANDLE Handle);

using EFI_SMM_INSTALL_CONFIGURATION_TABLE2 = EFI_STATUS(EFIAPI*)(
    const struct EFI_SMM_SYSTEM_TABLE2* SystemTable, const EFI_GUID* Guid, VOID* Table,
    UINTN TableSize);
using EFI_SMM_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                  VOID** Buffer);
using EFI_SMM_FREE_POOL = EFI_STATUS(EFIAPI*)(VOID* Buffer);
using EFI_SMM_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(EFI_ALLOCATE_TYPE Type,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS* Memory);
using EFI_SMM_FREE_PAGES = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_SMM_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle,
                                                               const EFI_GUID* Protocol,
                                                               EFI_INTERFACE_TYPE InterfaceType,
                                                               VOID* Interface);
using EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle,
                                                                 const EFI_GUID* Protocol,
                                                                 VOID* Interface);
using EFI_SMM_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                    VOID** Interface);
using EFI_SMM_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol,
                                                             EFI_SMM_NOTIFY_FN Function,
                                                             VOID** Registration);
using EFI_SMM_LOCATE_HANDLE = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                  const EFI_GUID* Protocol, VOID* SearchKey,
                                                  UINTN* BufferSize, EFI_HANDLE* Buffer);
using EFI_SMM_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Registration,
                                                    VOID** Interface);
using EFI_SMM_INTERRUPT_MANAGE = EFI_STATUS(EFIAPI*)(const EFI_GUID* HandlerType,
                                                     const VOID* Context, VOID* CommBuffer,
                                                     UINTN* CommBufferSize);
using EFI_SMM_INTERRUPT_REGISTER = EFI_STATUS(EFIAPI*)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID* HandlerType,
                                                       EFI_HANDLE* DispatchHandle);
using EFI_SMM_INTERRUPT_UNREGISTER = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle);

// The CPU I/O protocol embedded in the SMST: two access pairs (memory, I/O).
struct EFI_SMM_CPU_IO2_PROTOCOL {
  // These four pointers are embedded in the SMST by value, so their 32 bytes count towards the
  // offset of every slot after them.
  VOID* MemRead;
  VOID* MemWrite;
  VOID* IoRead;
  VOID* IoWrite;
};

// The core fills this table and the drivers call through it by offset, so member order and size
// are a binary contract. Inserting, removing or retyping a member to another size would make a
// driver call the wrong service.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  // Four bytes of padding follow, so the next pointer lands at 0x28. SmmIo then spans 0x30 to 0x4F
  // and SmmAllocatePool starts at 0x50.
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMM_FREE_PAGES SmmFreePages;
  // Untyped because the drivers do not call it; the slot still holds its 8 bytes at 0x70.
  VOID* SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  // The length of SmmConfigurationTable, in entries rather than bytes. FindSmmConfigurationTable
  // reads the count and the pointer together at every lookup and caches neither.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_SMM_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_SMM_LOCATE_HANDLE SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  // The dispatch handle written here is the one SmiHandlerUnRegister takes, so a handler that may
  // be removed later needs it kept.
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};
// The checks pin slots spread over the table, so a shift is caught near where it arises; the total
// size covers the slots after the last one checked.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 0x98);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0);

// Stored little-endian, the bytes in memory read 53 4D 53 54, which spells the name in order.
constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ULL;  // "SMST"

// Needed first because the function types take the interface pointer as their own first argument.
struct EFI_SMM_BASE2_PROTOCOL;
using EFI_SMM_INSIDE_OUT2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                BOOLEAN* InSmram);
using EFI_SMM_GET_SMST_LOCATION2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                       EFI_SMM_SYSTEM_TABLE2** Smst);
// GetSmstLocation hands out a pointer to the table through its second argument, so the SMST is
// shared with the core and not a private copy.
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

struct EFI_SMM_ACCESS2_PROTOCOL;
using EFI_SMM_CAPABILITIES2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_ACCESS2_PROTOCOL* This,
                                                  UINTN* SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR* SmramMap);
// Three untyped pointers hold offsets 0x00 to 0x17, which puts the one typed call at 0x18.
struct EFI_SMM_ACCESS2_PROTOCOL {
  VOID* Open;
  VOID* Close;
  VOID* Lock;
  // The map size is in bytes, not descriptors: a region reported as two ranges needs 2 * 32 = 64.
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  // The two flags are single bytes at 0x20 and 0x21; padding rounds the structure up to 0x28.
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 0x18);

// Status codes.
using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// The type sits in the low bits and is a number, not a flag set: the debug code 3 has the bits of
// both progress 1 and error 2. Mask the type out and compare it whole.
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
// Severities occupy the high bits and are ORed with a type: a major error code is 0x80000000 |
// 0x00000002 = 0x80000002.
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
// Contains the bit of EFI_ERROR_MAJOR, so testing that bit alone would also match an unrecovered
// error.
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;

// A 20-byte header, 2 + 2 + 16, that precedes the extra data of a report. HeaderSize tells a
// reader where that data begins, and Size counts only the bytes after the header.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

struct EFI_SMM_STATUS_CODE_PROTOCOL;
using EFI_SMM_REPORT_STATUS_CODE = EFI_STATUS(EFIAPI*)(const EFI_SMM_STATUS_CODE_PROTOCOL* This,
                                                       EFI_STATUS_CODE_TYPE CodeType,
                                                       EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, const EFI_GUID* CallerId,
                                                       EFI_STATUS_CODE_DATA* Data);
// The caller passes the interface itself as the first argument, followed by the same five values
// as the form outside SMM.
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};

// The runtime status-code protocol outside SMM takes no interface argument.
using EFI_REPORT_STATUS_CODE = EFI_STATUS(EFIAPI*)(EFI_STATUS_CODE_TYPE CodeType,
                                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                   const EFI_GUID* CallerId,
                                                   EFI_STATUS_CODE_DATA* Data);
// Its function pointer is not interchangeable with the SMM one: calling either through the other's
// type would shift every argument by one place.
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
