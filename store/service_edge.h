// The edge between the variable store and the variable services above it: the store reads the
// service flags and calls back into the defaults code of the services through the slots of
// StoreServiceCalls.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct StoreSet;

// The service flags, one instance each, owned by the services' state record.
struct ServiceFlags {
  bool AtRuntime;              // the operating system has taken over; never cleared
  bool RuntimeVisibility;      // with AtRuntime: variables without runtime access are hidden
  bool SmmLocked;              // ready-to-lock has been signalled
  bool LockListEnforced;       // FALSE only while the SMM protocol's SetVariable runs
  bool CommSetVariableActive;  // TRUE only while the SMI SetVariable function is served
  bool MirrorStopped;          // the mirror into the non-SMM driver is not attempted again
};

inline void InitServiceFlags(ServiceFlags* flags) {
  flags->AtRuntime = false;
  flags->RuntimeVisibility = true;
  flags->SmmLocked = false;
  flags->LockListEnforced = true;
  flags->CommSetVariableActive = false;
  flags->MirrorStopped = false;
}

// Null flags read as the initial state (boot phase).
inline bool AtRuntime(const ServiceFlags* flags) { return flags != nullptr && flags->AtRuntime; }
// True when only runtime variables may be listed and read.
inline bool RuntimeOnlyView(const ServiceFlags* flags) {
  return flags != nullptr && flags->AtRuntime && flags->RuntimeVisibility;
}

struct StoreState;
struct VariableStore;

// The calls the store makes into the defaults code of the services. The store names no function
// above it: the driver's composition fills this table, and the store calls through the wrappers
// below, which do nothing (or keep nothing) where a slot is empty.
struct StoreServiceCalls {
  // Re-points the defaults stores of the set at their data inside the main store's image after
  // the image changed.
  void (*ReopenDefaultsStores)(StoreSet* set);
  // TRUE when (name, guid) is one of the two defaults variables or has a value in a defaults
  // store of the set.
  bool (*HasDefault)(StoreSet* set, const CHAR16* name, const EFI_GUID* guid);
  // Rebuilds store from the defaults (the firmware's default image when fromFirmwareVolume, else
  // the defaults the store holds itself), keeping the variables that flags ask for. Called by
  // the bring-up of the main store, before the set is built; store stays unchanged on failure.
  EFI_STATUS (*RebuildWithDefaults)(StoreState* state, VariableStore* store, bool fromFirmwareVolume,
                                    UINT32 flags);
};

void CallReopenDefaultsStores(StoreSet* set);
// A keep filter (the copy engine's KeepFilter shape) over the HasDefault slot.
bool CallHasDefault(StoreSet* set, const CHAR16* name, const EFI_GUID* guid);
// EFI_UNSUPPORTED when no rebuild is plugged in.
[[nodiscard]] EFI_STATUS CallRebuildWithDefaults(StoreState* state, VariableStore* store,
                                                 bool fromFirmwareVolume, UINT32 flags);
