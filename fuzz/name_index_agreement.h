// Store images from outside (defaults data, updated NVRAM areas) may hold anything. Over such an
// image the name index must give the answers of the linear search: every name the enumeration
// lists, and names one character off, are looked up both ways and must agree. Shared by the fuzz
// target and the test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "host/store_descriptor.h"
#include "store/name_index.h"
#include "store/store_ops.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace name_index_agreement {

struct Lookup {
  bool Found;
  VariableLocation Primary;
};

inline Lookup Find(StoreSet* set, const CHAR16* name, const EFI_GUID* guid, bool withIndex) {
  NameIndex* saved = set->Index;
  if (!withIndex) set->Index = nullptr;
  Lookup l = {};
  l.Found = FindVariable(set, name, guid, &l.Primary, nullptr);
  set->Index = saved;
  return l;
}

inline bool Agree(StoreSet* set, const CHAR16* name, const EFI_GUID* guid) {
  Lookup indexed = Find(set, name, guid, true);
  Lookup linear = Find(set, name, guid, false);
  if (indexed.Found == linear.Found && indexed.Primary.Record == linear.Primary.Record &&
      indexed.Primary.Store == linear.Primary.Store &&
      indexed.Primary.ChainEnd == linear.Primary.ChainEnd) {
    return true;
  }
  std::fprintf(stderr, "index/linear disagree: found %d/%d record %p/%p store %p/%p end %p/%p\n",
               indexed.Found, linear.Found, static_cast<void*>(indexed.Primary.Record),
               static_cast<void*>(linear.Primary.Record), static_cast<void*>(indexed.Primary.Store),
               static_cast<void*>(linear.Primary.Store),
               static_cast<void*>(indexed.Primary.ChainEnd),
               static_cast<void*>(linear.Primary.ChainEnd));
  return false;
}

}  // namespace name_index_agreement

// The input's first byte splits the rest between a main store image and a defaults image.
inline bool IndexAgreesWithLinearSearch(const uint8_t* data, size_t size) {
  using name_index_agreement::Agree;
  if (size < 2 || size > 0x10001) return true;  // up to a whole 64 KiB area and its split byte
  size_t split = 1 + (static_cast<size_t>(data[0]) * (size - 1)) / 256;
  std::vector<uint8_t> mainImage(data + 1, data + split);
  std::vector<uint8_t> defaultsImage(data + split, data + size);
  if (mainImage.size() < 32) mainImage.resize(32, 0xFF);

  MemoryStoreOps ops;
  InitMemoryStoreOps(&ops, nullptr, nullptr);
  StoreSet set = {};
  VariableStore main = host::StoreOver(mainImage.data(), mainImage.size(), 0, STORE_NV, &ops.Ops);
  ScanStoreEnd(&main);
  set.MainStore = AppendStoreEntry(&set, &main);
  if (defaultsImage.size() >= 16) {
    VariableStore defaults = host::StoreOver(defaultsImage.data(), defaultsImage.size(), 0,
                                             kDefaultsStoreFlags, nullptr);
    set.StdDefaultsStore = AppendStoreEntry(&set, &defaults);
  }

  std::vector<uint8_t> pool(kNameIndexPoolSize);
  NameIndex index;
  IndexCreate(&index, &set, pool.data(), pool.size());
  IndexAttach(&index, &set);
  IndexRebuild(&index);

  bool agree = true;
  std::vector<CHAR16> name(4096, 0);
  EFI_GUID guid = {};
  for (int listed = 0; listed < 512 && agree; ++listed) {
    UINTN nameSize = name.size() * sizeof(CHAR16);
    if (NextNameAcrossStores(&nameSize, name.data(), &guid, set.Count, set.Stores, &set.EnumIndex,
                             false) != EFI_SUCCESS) {
      break;
    }
    agree = Agree(&set, name.data(), &guid);
    // One character off: the first, a cached one and the last, and a GUID byte.
    std::vector<CHAR16> other(name.begin(), name.begin() + nameSize / sizeof(CHAR16));
    size_t length = other.size() - 1;
    for (size_t at : {size_t{0}, size_t{3}, length == 0 ? size_t{0} : length - 1}) {
      if (at >= length) continue;
      CHAR16 kept = other[at];
      other[at] = static_cast<CHAR16>(kept ^ 0x20);
      if (other[at] != 0) agree = agree && Agree(&set, other.data(), &guid);
      other[at] = kept;
    }
    EFI_GUID otherGuid = guid;
    otherGuid.Data4[7] ^= 1;
    agree = agree && Agree(&set, name.data(), &otherGuid);
  }
  return agree;
}
