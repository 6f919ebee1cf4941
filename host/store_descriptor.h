// A store descriptor over an image in host memory, for the tests, tools, fuzz targets and the
// firmware's counterpart that look at a store without a boot.
#pragma once

#include "common/efi_types.h"
#include "store/store_ops.h"
#include "store/variable_store.h"

namespace host {

// Records start after headerSize bytes and are reached through ops (null: read-only); the end of
// the records is not looked for yet (ScanStoreEnd, before the first write).
inline VariableStore StoreOver(UINT8* base, UINTN size, UINT32 headerSize, UINT8 flags,
                               StoreOps* ops) {
  VariableStore store = {};
  store.Base = base;
  store.Size = size;
  store.HeaderSize = headerSize;
  store.Flags = flags;
  store.Ops = ops;
  InitStore(&store);
  return store;
}

}  // namespace host
