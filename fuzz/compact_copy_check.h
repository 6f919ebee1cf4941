// A compacted copy of an arbitrary store image holds every variable the image lists, with the
// same value and attributes, as one live header record each. Shared by the fuzz target and the
// test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "host/store_descriptor.h"
#include "store/copy_engine.h"
#include "store/store_ops.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace compact_copy_check {

struct Value {
  EFI_STATUS Status;
  UINT32 Attributes;
  std::vector<uint8_t> Bytes;
};

inline Value Read(const CHAR16* name, const EFI_GUID* guid, const VariableStore* store) {
  Value v = {};
  v.Bytes.resize(store->Size);
  UINTN size = v.Bytes.size();
  v.Status = ReadFromStore(name, guid, &v.Attributes, &size, v.Bytes.data(), store, nullptr);
  v.Bytes.resize(EFI_ERROR(v.Status) ? 0 : size);
  return v;
}

inline bool OnlyLiveHeaderRecords(VariableStore* copy) {
  auto* r = reinterpret_cast<NvarRecord*>(copy->Base + copy->HeaderSize);
  if (!IsValidRecord(r, copy)) return true;
  for (; r != nullptr; r = NextRecord(r, copy)) {
    if (IsDataOnly(r) || !IsLive(r)) return false;
  }
  return true;
}

}  // namespace compact_copy_check

inline bool CompactCopyKeepsEveryVariable(const uint8_t* data, size_t size) {
  using namespace compact_copy_check;
  if (size < 1 || size > 0x10000) return true;  // up to a whole 64 KiB area
  std::vector<uint8_t> image(data, data + size);
  if (image.size() < 32) image.resize(32, 0xFF);
  // Slots of the image's size rounded up to their 8-byte alignment.
  std::vector<uint8_t> scratch(3 * ((image.size() + 7) & ~size_t{7}));

  MemoryStoreOps ops;
  InitMemoryStoreOps(&ops, nullptr, nullptr);
  StoreSet set = {};
  ScratchInit(&set.Scratch, scratch.data(), static_cast<UINT32>(scratch.size()));
  set.MemoryOps = &ops.Ops;
  VariableStore source = host::StoreOver(image.data(), image.size(), 0, STORE_NV, &ops.Ops);
  ScanStoreEnd(&source);

  VariableStore copy = {};
  EFI_STATUS status = CompactStoreCopy(&set, &source, nullptr, nullptr, nullptr, &copy);
  // Records can grow in the copy (a full authentication extension), and a single-byte name of
  // more than half the image does not fit the name buffer as UCS-2: both are refused cleanly.
  if (status == EFI_OUT_OF_RESOURCES || status == EFI_BUFFER_TOO_SMALL) {
    return set.Scratch.InUseMask == 0;
  }
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "compaction failed: %llx\n", static_cast<unsigned long long>(status));
    return false;
  }
  bool ok = OnlyLiveHeaderRecords(&copy);
  std::vector<CHAR16> name(image.size() / 2 + 1, 0);
  EFI_GUID guid = {};
  for (int listed = 0; listed < 1024 && ok; ++listed) {
    UINTN nameSize = name.size() * sizeof(CHAR16);
    if (NextNameInStore(&nameSize, name.data(), &guid, &source, false) != EFI_SUCCESS) break;
    Value before = Read(name.data(), &guid, &source);
    Value after = Read(name.data(), &guid, &copy);
    if (before.Status != after.Status || before.Bytes != after.Bytes ||
        (before.Status == EFI_SUCCESS && before.Attributes != after.Attributes)) {
      std::fprintf(stderr, "variable %d differs in the copy\n", listed);
      ok = false;
    }
  }
  ScratchRelease(&set.Scratch, copy.Base);
  return ok && set.Scratch.InUseMask == 0;
}
