// The image entry of varstore_smm and the driver's life after it: the state record, the SMI
// handler, the ready-to-lock notification and the protocols it installs. The entry connects the
// layers through the tables of varstore/composition.h.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/platform_context.h"
#include "platform/uefi_tables.h"
#include "platform_hooks/board_hook_state.h"
#include "services/comm_handler.h"
#include "services/service_context.h"
#include "store/bring_up.h"
#include "store/service_edge.h"
#include "store/update_protocol.h"

// The interface of EFI_SMM_VARIABLE_PROTOCOL and of SmmVariableTwinProtocol: four services in
// this order; only the SetVariable slot differs between the two.
struct SmmVariableInterface {
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
};
static_assert(sizeof(SmmVariableInterface) == 4 * sizeof(void*));

// Everything mutable of the driver, in one SMRAM pool block created by the entry. Services comes
// first: the standard service tables carry no context, and their entry points reach the rest of
// the record from the one active service context.
struct VarstoreDriver {
  ServiceContext Services;
  ServiceFlags Flags;
  PlatformContext* Platform;
  StoreState Store;
  CommHandlerContext Comm;
  EFI_HANDLE SmiDispatchHandle;
  VOID* ReadyToLockRegistration;
  SmmVariableInterface SmmVariable;  // EFI_SMM_VARIABLE_PROTOCOL
  SmmVariableInterface Twin;         // SmmVariableTwinProtocol
  PlatformHookState BoardHooks;      // the board hooks' flags and forensic buffers
  NvramUpdateProtocol Update;        // NvramUpdateProtocol
};
static_assert(offsetof(VarstoreDriver, Services) == 0);

// The record behind the active service context, or null before the entry made one.
VarstoreDriver* ActiveDriver();

// The image entry (EFI_IMAGE_ENTRY_POINT).
[[nodiscard]] EFI_STATUS EFIAPI VarstoreSmmEntry(EFI_HANDLE imageHandle,
                                                 EFI_SYSTEM_TABLE* systemTable);

// The entry's own steps on an already started platform; the record must be zeroed. Exposed for
// tests that bring their own platform record.
[[nodiscard]] EFI_STATUS StartVarstoreDriver(VarstoreDriver* driver, PlatformContext* platform);

// SMI handler of VariableSmmGuid: serves the request in the buffer, always EFI_SUCCESS.
[[nodiscard]] EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE dispatchHandle, const VOID* context,
                                                   VOID* commBuffer, UINTN* commBufferSize);

// EFI_SMM_READY_TO_LOCK_PROTOCOL notification: the lock list closes and is enforced from now on.
[[nodiscard]] EFI_STATUS EFIAPI VariableReadyToLock(const EFI_GUID* protocol, VOID* interface,
                                                    EFI_HANDLE handle);
