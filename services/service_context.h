// The state the variable services work on. The driver's state record holds one; the services, and
// the hooks in front of them, receive it as their first argument so nothing is reached through
// globals. Later parts of the driver add their own fields here.
#pragma once

#include "common/efi_types.h"
#include "services/service_hooks.h"
#include "services/mor_control.h"
#include "store/service_edge.h"
#include "store/store_set.h"

struct PlatformContext;
struct PlatformHookState;
struct RewriteTiming;
struct SecureBootState;

// The non-SMM driver's copies of the two store images and its mirror control block, as its
// hand-off names them. A null Control means there is nothing to mirror into.
struct CounterpartMirror {
  UINT8* MainBase;
  UINT64 MainSize;
  UINT32 MainHeaderSize;
  UINT8* VolatileBase;
  UINT64 VolatileSize;
  UINT8* Control;  // MirrorControl: byte 0 stop, byte 1 what was copied
};

struct ServiceContext {
  StoreSet* Set;
  ServiceFlags* Flags;
  // Set while the hidden-name skipper enumerates: the enumeration and the hidden-variable test
  // may call back into the read services, which must then take the ordinary path.
  bool HiddenNameSkipperActive;
  // The lock list's pool (VariableLockList); null: no variable is ever locked.
  UINT8* LockList;
  CounterpartMirror Mirror;
  const RewriteTiming* Timing;      // measures store rewrites; may be null
  const PlatformContext* Platform;  // SMRAM ranges the mirror must stay out of; may be null
  MorState Mor;                     // the memory-overwrite lock
  PlatformHookState* BoardHooks;    // the board hooks' state; null: those hooks decline
  // The hook lists and fixed calls the composition plugs in; null: no hooks, and without the
  // write gate every write is refused.
  const ServiceHooks* Hooks;
  // The secure boot mode and the verification service binding; null until the authenticated
  // variable layer started (authenticated writes are then refused).
  SecureBootState* SecureBoot;
};

// The composition's hooks, or null (no context, or nothing plugged in).
inline const ServiceHooks* HooksOf(const ServiceContext* context) {
  return context != nullptr ? context->Hooks : nullptr;
}

// The standard service tables carry no context argument, so their entry points find the context
// through the driver's one state pointer: set once by the entry point (and by tests).
void SetActiveServiceContext(ServiceContext* context);
ServiceContext* ActiveServiceContext();
