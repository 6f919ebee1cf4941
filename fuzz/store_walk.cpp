// Opens an arbitrary image as a store, walks and reads every record, enumerates the names, then
// writes into it and checks that what was written reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/guids.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "store/store_ops.h"
#include "store/variable_store.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadEverything(VariableStore* store) {
  NvarRecord* start = store->FirstRecord;
  if (!IsValidRecord(start, store)) start = NextRecord(start, store);
  // The record-only operations trust Size, so they see only records that passed validation.
  for (NvarRecord* r = start; r != nullptr; r = NextRecord(r, store)) {
    Check(IsValidRecord(r, store));
    LastInChain(r, store);
    RecordChecksum(r);
    StoredNameSize(r);
  }
  for (NvarRecord* v = FirstVariable(store); v != nullptr; v = NextVariable(v, store)) {
    UINT8* data = nullptr;
    UINTN size = 0;
    if (GetVariableData(v, 0, store, &data, &size)) {
      // The value lies inside the image.
      Check(data >= store->Base && data + size <= store->Base + store->Size);
    }
    UINT32 attributes = 0;
    (void)GetRecordAttributes(v, store, &attributes);  // a variable's record: never data-only
    CHAR16 name[0x100];
    EFI_GUID guid{};
    UINTN nameSize = sizeof(name);
    if (CopyNameOut(v, store, &nameSize, name, &guid) == EFI_SUCCESS) {
      UINTN stored = 0;
      Check(RecordMatches(v, name, &guid, store, &stored));
    }
    VariableAuthInfo info{};
    GetAuthInfo(v, store, &info);
    for (NvarRecord* w = FirstVariable(store); w != nullptr && w != v; w = NextVariable(w, store)) {
      SameVariable(v, store, w, store);
    }
  }
  CHAR16 name[0x100] = {0};
  EFI_GUID guid{};
  for (int guard = 0; guard < 0x10000; ++guard) {
    UINTN size = sizeof(name);
    if (NextNameInStore(&size, name, &guid, store, guard & 1) != EFI_SUCCESS) break;
  }
  IsStoreTailClean(store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
  if (length < 2 || length > 0x20000) return 0;
  // First byte: store flags and whether the image starts with an area header.
  uint8_t mode = input[0];
  std::vector<uint8_t> image(input + 1, input + length);  // exactly sized: overreads are caught
  VolumeHeaderLength(image.data(), image.size());
  AreaState(image.data(), image.size());
  UINTN fvLength = VolumeHeaderLength(image.data(), image.size());

  MemoryStoreOps ops;
  InitMemoryStoreOps(&ops, nullptr, nullptr);
  VariableStore store{};
  store.Base = image.data();
  store.Size = image.size();
  store.HeaderSize = (mode & 0x80) != 0 && fvLength != 0 ? static_cast<UINT32>(fvLength + 24) : 0;
  store.Flags = mode & (STORE_NV | STORE_DEFAULTS | STORE_DEDUP);
  store.Ops = (mode & 0x40) != 0 ? nullptr : &ops.Ops;
  InitStore(&store);
  ScanStoreEnd(&store);
  ReadEverything(&store);

  VariableStore embedded{};
  if (OpenEmbeddedStore(kStdDefaultsName, &store, &embedded)) ReadEverything(&embedded);

  if (store.Ops == nullptr) return 0;
  const UINT8 value[] = {1, 2, 3, 4};
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  guid.Data1 ^= mode;
  bool clean = IsStoreTailClean(&store);
  EFI_STATUS s = WriteNewRecord(&store, {.Name = u"FuzzVar",
                                         .Guid = &guid,
                                         .Attributes = 0x07,
                                         .Data = value,
                                         .DataSize = sizeof(value)});
  if (s != EFI_SUCCESS) return 0;
  ReadEverything(&store);
  UINTN nameSize = 0;
  NvarRecord* header = FindInStore(u"FuzzVar", &guid, &store, &nameSize);
  // On a clean tail, a written variable is found (an older copy of the same name may come first).
  if (!clean || header == nullptr) return 0;
  const UINT8 next[] = {9};
  s = AppendDataRecord(&store, store.Ops,
                       {.Header = header,
                        .StoredNameSize = nameSize,
                        .ChainEnd = LastInChain(header, &store),
                        .Attributes = 0x07,
                        .Data = next,
                        .DataSize = sizeof(next)});
  if (s == EFI_SUCCESS) {
    UINT8 buffer[8];
    UINTN size = sizeof(buffer);
    Check(ReadRecordValue(header, nameSize, nullptr, &size, buffer, &store) == EFI_SUCCESS);
    Check(size == 1 && buffer[0] == 9);
  }
  (void)MarkRecordDeleted(&store, header);  // the walk after it reads whatever it left
  InitStore(&store);
  ScanStoreEnd(&store);
  ReadEverything(&store);
  return 0;
}
