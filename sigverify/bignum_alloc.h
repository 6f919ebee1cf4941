// Routing of LibTomMath's memory to the work pool.
//
// LibTomMath allocates through four fixed macros (MP_MALLOC, MP_REALLOC, MP_CALLOC, MP_FREE)
// that take no context argument, so they cannot be handed the pool like every other routine of
// the service. This is the one place that keeps a pool pointer outside the driver's state
// record: a BignumPoolScope binds the pool of the key being used for exactly the duration of an
// RSA routine and restores the previous binding when it ends. Outside a scope every big-number
// allocation fails; nothing ever falls back to another heap.
#pragma once

#include "common/efi_types.h"

struct WorkPool;

class BignumPoolScope {
 public:
  explicit BignumPoolScope(WorkPool* pool);
  ~BignumPoolScope();
  BignumPoolScope(const BignumPoolScope&) = delete;
  BignumPoolScope& operator=(const BignumPoolScope&) = delete;

 private:
  WorkPool* previous_;
};

// The pool big numbers are taken from right now, or null.
WorkPool* BignumPool();
