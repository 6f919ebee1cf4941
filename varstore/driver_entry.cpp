#include "varstore/driver_entry.h"

#include "common/guids.h"
#include "common/memory.h"
#include "platform/smm_memory.h"
#include "platform/smm_protocols.h"
#include "platform/status_codes.h"
#include "services/mor_control.h"
#include "services/query_variable_info.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "services/variable_lock.h"
#include "varstore/composition.h"

namespace {

void EFIAPI ReportStoreStatusCode(void* context, UINT32 type, UINT32 value) {
  ReportStatusCode(static_cast<const PlatformContext*>(context), type, value);
}

void ConnectState(VarstoreDriver* driver, PlatformContext* platform) {
  driver->Platform = platform;
  InitServiceFlags(&driver->Flags);
  InitStoreState(&driver->Store, platform, &driver->Flags);
  driver->Store.ServiceCalls = &VarstoreStoreCalls;
  driver->Store.StatusCodes.Context = platform;
  driver->Store.StatusCodes.Report = ReportStoreStatusCode;
  // Rewrites are timed by the time-stamp counter; without a known tick frequency nothing is
  // reported.
  driver->Store.Timing.Platform = platform;
  driver->Services.Set = &driver->Store.Set;
  driver->Services.Flags = &driver->Flags;
  driver->Services.Timing = &driver->Store.Timing;
  driver->Services.Platform = platform;
  driver->Services.Hooks = &VarstoreServiceHooks;
  driver->Services.BoardHooks = &driver->BoardHooks;
  driver->Comm.Services = &driver->Services;
  driver->Comm.Platform = platform;
  driver->Comm.SetVariable = ServeSetVariable;
  driver->Comm.RequestVariableLock = RequestVariableLock;
  SetActiveServiceContext(&driver->Services);
}

// The mirror writes only into what the hand-off named and the take-over checked.
void KeepMirrorTargets(VarstoreDriver* driver) {
  const CounterpartStores& from = driver->Store.Counterpart;
  CounterpartMirror* to = &driver->Services.Mirror;
  to->MainBase = from.MainBase;
  to->MainSize = from.MainSize;
  to->MainHeaderSize = from.MainHeaderSize;
  to->VolatileBase = from.VolatileBase;
  to->VolatileSize = from.VolatileSize;
  to->Control = from.MirrorControl;
}

void RunEntryCall(void (*call)(ServiceContext*), VarstoreDriver* driver) {
  if (call != nullptr) call(&driver->Services);
}

[[nodiscard]] EFI_STATUS AllocateVariableLockList(VarstoreDriver* driver) {
  auto* pool = static_cast<UINT8*>(PlatformAllocatePool(driver->Platform, kVariableLockListSize));
  if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
  InitVariableLockList(pool);
  driver->Services.LockList = pool;
  return EFI_SUCCESS;
}

// The steps of the entry after the connection, in the order it runs them. A step's error ends
// the entry.

[[nodiscard]] EFI_STATUS RegisterCommHandler(VarstoreDriver* driver) {
  return RegisterSmiHandler(driver->Platform, VariableSmiHandler, VariableSmmGuid,
                            &driver->SmiDispatchHandle);
}

// The counterpart learns that requests can now go through the SMI.
[[nodiscard]] EFI_STATUS NotifyCounterpartReady(VarstoreDriver* driver) {
  ReadyNotifyFunction notify = driver->Store.ReadyNotify;
  if (notify == nullptr) return EFI_SUCCESS;
  return notify();
}

[[nodiscard]] EFI_STATUS RegisterReadyToLock(VarstoreDriver* driver) {
  return RegisterSmmProtocolNotify(driver->Platform, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID,
                                   VariableReadyToLock, &driver->ReadyToLockRegistration);
}

// From now on every SMM driver that calls the variable services through the SMM runtime table,
// this driver's own hooks included, reaches this driver.
void HookRuntimeServices(VarstoreDriver* driver) {
  EFI_RUNTIME_SERVICES* table = driver->Platform->SmmRuntimeServices;
  if (table == nullptr) return;
  table->GetVariable = SmmGetVariable;
  table->GetNextVariableName = SmmGetNextVariableName;
  table->SetVariable = driver->Twin.SmmSetVariable;
  table->QueryVariableInfo = SmmQueryVariableInfo;
}

void FillInterface(SmmVariableInterface* interface, EFI_SET_VARIABLE setVariable) {
  interface->SmmGetVariable = SmmGetVariable;
  interface->SmmGetNextVariableName = SmmGetNextVariableName;
  interface->SmmSetVariable = setVariable;
  interface->SmmQueryVariableInfo = SmmQueryVariableInfo;
}

// The steps from here on do not end the entry: each runs even when an earlier one failed, so that
// every caller that can be served is, and the entry reports the first failure, since a driver
// without its lock notification or one of its protocols has not started as it should.
void KeepFirstError(EFI_STATUS* first, EFI_STATUS status) {
  if (!EFI_ERROR(*first)) *first = status;
}

// All on the one handle that the first installation creates.
[[nodiscard]] EFI_STATUS InstallProtocols(VarstoreDriver* driver) {
  EFI_STATUS status =
      InstallSmmProtocol(driver->Platform, EFI_SMM_VARIABLE_PROTOCOL_GUID, &driver->SmmVariable);
  KeepFirstError(&status, InstallSmmProtocol(driver->Platform, VariableSmmGuid, &driver->Twin));
  if (VarstoreEntry.InstallNvramUpdateProtocol != nullptr) {
    KeepFirstError(&status, VarstoreEntry.InstallNvramUpdateProtocol(driver));
  }
  return status;
}

}  // namespace

VarstoreDriver* ActiveDriver() {
  // Services is the record's first member (asserted with the record).
  return reinterpret_cast<VarstoreDriver*>(ActiveServiceContext());
}

[[nodiscard]] EFI_STATUS StartVarstoreDriver(VarstoreDriver* driver, PlatformContext* platform) {
  ConnectState(driver, platform);
  FillInterface(&driver->SmmVariable, SetVariableProtocolEntry);
  FillInterface(&driver->Twin, SetVariableEntry);

  EFI_STATUS status = BringUpStores(&driver->Store);
  if (EFI_ERROR(status)) return status;
  RunEntryCall(VarstoreEntry.InitSecureBootModes, driver);
  ResetMorState(&driver->Services.Mor);

  // The take-over refuses a hand-off that names SMRAM anywhere (EFI_SECURITY_VIOLATION) before
  // it reads any memory the hand-off names.
  status = TakeOverMailbox(&driver->Store);
  if (EFI_ERROR(status)) return status;
  KeepMirrorTargets(driver);
  RunEntryCall(VarstoreEntry.ReconcileSecureBootMode, driver);
  status = AllocateVariableLockList(driver);
  if (EFI_ERROR(status)) return status;
  status = RegisterCommHandler(driver);
  if (EFI_ERROR(status)) return status;
  status = NotifyCounterpartReady(driver);
  if (EFI_ERROR(status)) return status;
  status = RegisterReadyToLock(driver);
  HookRuntimeServices(driver);
  KeepFirstError(&status, InstallProtocols(driver));
  return status;
}

EFI_STATUS EFIAPI VarstoreSmmEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  PlatformContext* platform = nullptr;
  EFI_STATUS status = PlatformStart(imageHandle, systemTable, &platform);
  if (EFI_ERROR(status)) return status;
  auto* driver = static_cast<VarstoreDriver*>(PlatformAllocatePool(platform, sizeof(VarstoreDriver)));
  if (driver == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(driver, sizeof(*driver));
  // The driver is never unloaded: what the steps set up stays in place even when one fails.
  return StartVarstoreDriver(driver, platform);
}

EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE, const VOID*, VOID* commBuffer,
                                     UINTN* commBufferSize) {
  VarstoreDriver* driver = ActiveDriver();
  if (driver != nullptr) HandleCommRequest(&driver->Comm, commBuffer, commBufferSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableReadyToLock(const EFI_GUID*, VOID*, EFI_HANDLE) {
  VarstoreDriver* driver = ActiveDriver();
  if (driver == nullptr) return EFI_SUCCESS;
  driver->Flags.SmmLocked = true;
  if (VarstoreEntry.InitMorAtReadyToLock != nullptr) {
    // It always succeeds; the notification answers EFI_SUCCESS in any case.
    (void)VarstoreEntry.InitMorAtReadyToLock(&driver->Services);
  }
  return EFI_SUCCESS;
}
