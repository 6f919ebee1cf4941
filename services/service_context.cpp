#include "services/service_context.h"

namespace {

// The driver's one pointer to its state; everything mutable hangs off it.
ServiceContext* activeContext = nullptr;

}  // namespace

void SetActiveServiceContext(ServiceContext* context) { activeContext = context; }

ServiceContext* ActiveServiceContext() { return activeContext; }
