// Every hook of the variable driver, in the order it runs, and every fixed call between its
// layers. Adding a hook is adding its line here.
#include "varstore/composition.h"

#include "auth/authenticate_write.h"
#include "auth/secure_boot_modes.h"
#include "auth/secure_boot_state.h"
#include "platform_hooks/board_write_hooks.h"
#include "platform_hooks/network_stack_hook.h"
#include "platform_hooks/protected_variables.h"
#include "services/defaults.h"
#include "services/hidden_variables.h"
#include "services/mor_control.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "varstore/update_protocol_entry.h"

// Both SetVariable entries first offer the write to ServiceHooks::MorWriteFilter, then walk
// this list; SetVariableCore runs when every hook declines.
const SetVariableHook SetVariableHooks[] = {
    HiddenWriteFilter,
    SecureBootKeyWriteHook,
    SecureBootModeWriteHook,
    DeploymentStateWriteHook,
    DmiArrayWriteHook,
    SetupWriteHook,
    BsodCaptureHook,
    DecliningHook,
    nullptr,
};

// After the write, with its status.
const PostSetVariableHook PostSetVariableHooks[] = {
    nullptr,
};

const GetVariableHook GetVariableHooks[] = {
    HiddenReadFilter,
    NetworkStackReadHook,
    DecliningHook,
    nullptr,
};

const GetNextVariableNameHook GetNextVariableNameHooks[] = {
    HiddenNameSkipper,
    DecliningHook,
    nullptr,
};

const ServiceHooks VarstoreServiceHooks = {
    .SetVariableHooks = SetVariableHooks,
    .PostSetVariableHooks = PostSetVariableHooks,
    .GetVariableHooks = GetVariableHooks,
    .GetNextVariableNameHooks = GetNextVariableNameHooks,
    // Both SetVariable entries offer every write to it first.
    .MorWriteFilter = MorWriteFilter,
    // SetVariableCore calls it for every write, after the target store is chosen.
    .AuthenticateVariableWrite = AuthenticateVariableWrite,
    // The board's table behind the hidden-variable hooks.
    .IsProtectedVariable = IsProtectedVariable,
};

// The store reaches the defaults code of the services only through these.
const StoreServiceCalls VarstoreStoreCalls = {
    .ReopenDefaultsStores = ReopenDefaultsStores,
    .HasDefault = HasDefault,
    .RebuildWithDefaults = RebuildWithDefaults,
};

const VarstoreEntryCalls VarstoreEntry = {
    .InitSecureBootModes = InitSecureBootModes,
    .ReconcileSecureBootMode = ReconcileSecureBootMode,
    .InitMorAtReadyToLock = InitMorAtReadyToLock,
    .InstallNvramUpdateProtocol = InstallNvramUpdateProtocol,
};
