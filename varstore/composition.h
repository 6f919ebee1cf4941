// The variable driver as one piece: the ordered hook lists and the fixed calls that plug the
// secure-boot layer, the board hooks and the services' own rules into the variable services, the
// calls the store makes into the services, and the entry's calls into the layers it composes.
// composition.cpp fills them all, in the order they run.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_hooks.h"
#include "store/service_edge.h"

struct ServiceContext;
struct VarstoreDriver;

// The entry's and the ready-to-lock notification's calls into the layers above the store, each at
// its fixed place in the sequence of varstore/driver_entry.cpp; a null slot is a step the driver
// does not have.
struct VarstoreEntryCalls {
  // Right after the stores are up; no result.
  void (*InitSecureBootModes)(ServiceContext* services);
  // Right after the non-SMM driver's stores are imported (the mode variables are among them); no
  // result.
  void (*ReconcileSecureBootMode)(ServiceContext* services);
  // At ready-to-lock, after SmmLocked is set; the notification answers EFI_SUCCESS whatever it
  // returns.
  EFI_STATUS (*InitMorAtReadyToLock)(ServiceContext* services);
  // The last protocol installed on the driver's handle, after the two variable protocols.
  EFI_STATUS (*InstallNvramUpdateProtocol)(VarstoreDriver* driver);
};

extern const SetVariableHook SetVariableHooks[];
extern const PostSetVariableHook PostSetVariableHooks[];
extern const GetVariableHook GetVariableHooks[];
extern const GetNextVariableNameHook GetNextVariableNameHooks[];

extern const ServiceHooks VarstoreServiceHooks;
extern const StoreServiceCalls VarstoreStoreCalls;
extern const VarstoreEntryCalls VarstoreEntry;
