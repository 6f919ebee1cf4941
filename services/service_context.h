// The state the variable services work on. The driver's state record holds one; the services, and
// the hooks in front of them, receive it as their first argument so nothing is reached through
// globals. Later parts of the driver add their own fields here.
#pragma once

#include "common/efi_types.h"
#include "store/service_edge.h"
#include "store/store_set.h"

struct ServiceContext {
  StoreSet* Set;
  ServiceFlags* Flags;
  // Set while the hidden-name skipper enumerates: the enumeration and the hidden-variable test
  // may call back into the read services, which must then take the ordinary path.
  BOOLEAN HiddenNameSkipperActive;
};

// The standard service tables carry no context argument, so their entry points find the context
// through the driver's one state pointer: set once by the entry point (and by tests).
void SetActiveServiceContext(ServiceContext* context);
ServiceContext* ActiveServiceContext();
