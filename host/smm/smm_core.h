// The SMM core as the drivers see it: the SMST with pool and page services over the SMRAM arena,
// the SMM protocol database with notifications, the SMI handler registry and dispatch, and the
// SMM configuration table. Also the SMM base and access protocols that the boot services offer.
#pragma once

#include <vector>

#include "host/instance_slots.h"
#include "host/protocol_database.h"
#include "host/smm/smm_stack.h"
#include "host/smm/smram_arena.h"
#include "platform/pi_smm.h"

namespace host {

class SmmCore {
 public:
  explicit SmmCore(SmramArena& arena);
  ~SmmCore();
  SmmCore(const SmmCore&) = delete;
  SmmCore& operator=(const SmmCore&) = delete;

  EFI_SMM_SYSTEM_TABLE2* smst() { return &smst_; }
  SmramArena& arena() { return arena_; }
  ProtocolDatabase& protocols() { return protocols_; }
  EFI_SMM_BASE2_PROTOCOL* base2() { return &base2_.protocol; }
  EFI_SMM_ACCESS2_PROTOCOL* access2() { return &access2_.protocol; }

  // Adds, replaces or (table NULL) removes an entry of the SMM configuration table.
  EFI_STATUS SetConfigurationTable(const EFI_GUID& guid, void* table);

  // Raises a software SMI for the handlers of type, as the communication mechanism does; on the
  // SMM stack when the machine runs driver images.
  EFI_STATUS TriggerSmi(const EFI_GUID& type, void* commBuffer, UINTN* commBufferSize);
  // The stack SMM code runs on (none: the caller's, as for the linked-in drivers).
  void set_stack(SmmStack* stack) { stack_ = stack; }
  SmmStack* stack() const { return stack_; }
  size_t HandlerCount(const EFI_GUID& type) const;
  // Statuses the handlers returned during the last dispatch.
  const std::vector<EFI_STATUS>& last_handler_statuses() const { return last_statuses_; }
  // SMST calls with arguments the core refuses (wrong memory type, NULL outputs, ...).
  size_t refused_calls() const { return refused_calls_; }

  // The SMST services.
  EFI_STATUS InstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* table, const EFI_GUID* guid,
                                       VOID* data, UINTN size);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID* guid, EFI_INTERFACE_TYPE type,
                             VOID* interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID* interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* guid, EFI_SMM_NOTIFY_FN function,
                                    VOID** registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* guid,
                          VOID* searchKey, UINTN* bufferSize, EFI_HANDLE* buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* guid, VOID* registration, VOID** interface);
  EFI_STATUS SmiManage(const EFI_GUID* type, const VOID* context, VOID* commBuffer,
                       UINTN* commBufferSize);
  EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* type,
                                EFI_HANDLE* dispatchHandle);
  EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE dispatchHandle);

 private:
  SmmStack* stack_ = nullptr;
  struct Base2Instance {
    EFI_SMM_BASE2_PROTOCOL protocol;
    SmmCore* core;
  };
  struct Access2Instance {
    EFI_SMM_ACCESS2_PROTOCOL protocol;
    SmmCore* core;
  };
  struct Handler {
    EFI_SMM_HANDLER_ENTRY_POINT2 entry;
    EFI_GUID type;
    bool root;
    bool active;
  };
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram);
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* self,
                                           EFI_SMM_SYSTEM_TABLE2** smst);
  static EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* size,
                                           EFI_SMRAM_DESCRIPTOR* map);
  EFI_STATUS Refuse(EFI_STATUS status) {
    ++refused_calls_;
    return status;
  }
  void PublishConfigurationTable();

  SmramArena& arena_;
  SlotLease<SmmCore> lease_;
  static EFI_SMM_SYSTEM_TABLE2& TableIn(SmramArena& arena);
  // The SMST lives in SMRAM, as in firmware.
  EFI_SMM_SYSTEM_TABLE2& smst_;
  Base2Instance base2_{};
  Access2Instance access2_{};
  ProtocolDatabase protocols_;
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::deque<Handler> handlers_;  // element addresses are the dispatch handles
  std::vector<EFI_STATUS> last_statuses_;
  size_t refused_calls_ = 0;
  UINTN save_state_size_ = 0x400;
};

}  // namespace host
