// Record areas laid out by the real writer: each variable becomes one header record, in order,
// the GUIDs going to the area's own table. Defaults images, NVRAM areas and sealed defaults
// stores of the tests are all built this way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "host/store_descriptor.h"
#include "store/record_writer.h"
#include "store/store_ops.h"
#include "store/variable_store.h"

// One variable of a record area: (name, GUID, attributes, value).
struct AreaVariable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<uint8_t> Value;
};

using host::StoreOver;

// Sets a variable the way a write reaches the store: a new header record, or a data-only update
// appended to the chain of the one there.
inline EFI_STATUS PutRecord(VariableStore* store, const std::u16string& name, const EFI_GUID& guid,
                            UINT32 attributes, const void* data, UINTN size) {
  UINTN nameSize = 0;
  NvarRecord* header = FindInStore(name.c_str(), &guid, store, &nameSize);
  if (header == nullptr) {
    return WriteNewRecord(store, {.Name = name.c_str(),
                                  .Guid = &guid,
                                  .Attributes = attributes,
                                  .Data = data,
                                  .DataSize = size});
  }
  return AppendDataRecord(store, store->Ops,
                          {.Header = header,
                           .StoredNameSize = nameSize,
                           .ChainEnd = LastInChain(header, store),
                           .Attributes = attributes,
                           .Data = data,
                           .DataSize = size});
}

// Writes the variables into the area of image above headerSize; false when one does not fit.
inline bool FillRecordArea(std::vector<uint8_t>* image, UINT32 headerSize,
                           const std::vector<AreaVariable>& variables) {
  MemoryStoreOps ops;
  InitMemoryStoreOps(&ops, nullptr, nullptr);
  VariableStore store = StoreOver(image->data(), image->size(), headerSize, STORE_NV, &ops.Ops);
  ScanStoreEnd(&store);
  bool all = true;
  for (const AreaVariable& v : variables) {
    all = all && WriteNewRecord(&store, {.Name = v.Name.c_str(),
                                         .Guid = &v.Guid,
                                         .Attributes = v.Attributes,
                                         .Data = v.Value.data(),
                                         .DataSize = v.Value.size()}) == EFI_SUCCESS;
  }
  return all;
}
