// The firmware outside SMM as the drivers see it at start-up: the system table with its boot
// services (pool and pages outside SMRAM, a protocol database, handle lookups, configuration
// table, exit-boot-services), runtime services (time, variables of the firmware outside SMM,
// pointer conversion), the runtime-services table used inside SMM, and the DXE services
// (memory space descriptors).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "host/firmware/variable_store.h"
#include "host/instance_slots.h"
#include "host/protocol_database.h"
#include "platform/uefi_tables.h"

namespace host {

class FirmwareCore {
 public:
  FirmwareCore();
  ~FirmwareCore();
  FirmwareCore(const FirmwareCore&) = delete;
  FirmwareCore& operator=(const FirmwareCore&) = delete;

  EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
  EFI_BOOT_SERVICES* boot_services() { return &boot_services_; }
  EFI_RUNTIME_SERVICES* runtime_services() { return &runtime_services_; }
  // A second runtime-services table for SMM: same time and pointer services; its variable
  // slots answer EFI_UNSUPPORTED until the SMM variable driver stores its own.
  EFI_RUNTIME_SERVICES* smm_runtime_services() { return &smm_runtime_services_; }
  EFI_DXE_SERVICES* dxe_services() { return &dxe_services_; }
  ProtocolDatabase& protocols() { return protocols_; }
  HostVariableStore& variables() { return variables_; }

  void SetConfigurationTable(const EFI_GUID& guid, void* table);
  void AddMemorySpace(uint64_t base, uint64_t length, EFI_GCD_MEMORY_TYPE type);
  void set_time(const EFI_TIME& time) { time_ = time; }

  // Boot pool outside SMRAM, as the boot services hand it out.
  void* AllocateBootPool(size_t size);
  bool IsBootPoolBlock(const void* p) const { return boot_pool_.count(p) != 0; }
  size_t boot_pool_blocks() const { return boot_pool_.size(); }
  size_t bad_frees() const { return bad_frees_; }

  // After this, boot services refuse every call and count it.
  void ExitBootServices() { exited_ = true; }
  bool boot_services_exited() const { return exited_; }
  size_t calls_after_exit() const { return calls_after_exit_; }
  size_t convert_pointer_calls() const { return convert_pointer_calls_; }

  // Boot services.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID* guid, EFI_INTERFACE_TYPE type,
                             VOID* interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID* interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table);
  EFI_STATUS ExitBootServicesCall(EFI_HANDLE image, UINTN mapKey);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* guid,
                                VOID* searchKey, UINTN* count, EFI_HANDLE** buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* guid, VOID* registration, VOID** interface);
  // Runtime services.
  EFI_STATUS GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
  EFI_STATUS ConvertPointer(UINTN disposition, VOID** address);
  EFI_STATUS GetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                         VOID* data);
  EFI_STATUS GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS SetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size,
                         VOID* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage,
                               UINT64* remainingStorage, UINT64* maximumSize);
  // DXE services.
  EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address,
                                      EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);

 private:
  bool Exited();
  void PublishConfigurationTable();
  static EFI_STATUS EFIAPI SmmGetVariableNotReady(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*);
  static EFI_STATUS EFIAPI SmmGetNextVariableNameNotReady(UINTN*, CHAR16*, EFI_GUID*);
  static EFI_STATUS EFIAPI SmmSetVariableNotReady(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*);
  static EFI_STATUS EFIAPI SmmQueryVariableInfoNotReady(UINT32, UINT64*, UINT64*, UINT64*);
  static VOID EFIAPI CopyMemService(VOID* destination, const VOID* source, UINTN length);
  static VOID EFIAPI SetMemService(VOID* buffer, UINTN size, UINT8 value);

  SlotLease<FirmwareCore> lease_;
  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_RUNTIME_SERVICES smm_runtime_services_{};
  EFI_DXE_SERVICES dxe_services_{};
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> memory_spaces_;
  ProtocolDatabase protocols_;
  HostVariableStore variables_;
  std::map<const void*, size_t> boot_pool_;
  std::map<uint64_t, size_t> boot_pages_;
  EFI_TIME time_{2026, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  bool exited_ = false;
  size_t calls_after_exit_ = 0;
  size_t bad_frees_ = 0;
  size_t convert_pointer_calls_ = 0;
  std::u16string vendor_ = u"nvram-smm host machine";
};

}  // namespace host
