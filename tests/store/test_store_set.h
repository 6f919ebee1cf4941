// A small store set in host memory for the index, copy-engine and read-service tests: a memory
// main store, an optional StdDefaults store (read-only, filled before it is sealed), a volatile
// store, the scratch buffer and an optional name index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "common/guids.h"
#include "services/service_context.h"
#include "store/name_index.h"
#include "store/record_writer.h"
#include "store/service_edge.h"
#include "store/store_ops.h"
#include "store/store_set.h"
#include "store/variable_store.h"
#include "tests/store/record_area.h"
#include "tests/support/attributes.h"
#include "varstore/composition.h"

// Assembles a store set by hand over host vectors, so that a test can choose the sizes, the order
// of the stores and whether there is a name index. The TestStoreSet constructor prepares the flags
// and memory operations first, then appends the stores in lookup order, and builds the index last,
// once the set is complete. After that, Set and Delete look a variable up with FindVariable,
// change its store and tell the index, while Write goes straight to one store. The set, the
// service context and the index share the same members of the object.
inline std::u16string U16(const char* ascii) {
  std::u16string s;
  for (; *ascii; ++ascii) s.push_back(static_cast<char16_t>(static_cast<uint8_t>(*ascii)));
  return s;
}

struct TestValue {
  std::vector<uint8_t> Bytes;
};

inline constexpr EFI_GUID kVendorGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kVendorGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

struct TestStoreSetOptions {
  size_t MainSize = 64 * 1024;
  size_t VolatileSize = 64 * 1024;
  size_t DefaultsSize = 16 * 1024;
  bool WithDefaults = false;
  bool DefaultsFirst = false;
  bool MfgFirst = false;  // a (manufacturing) defaults store ahead of everything, empty of values
  bool WithIndex = false;
  size_t IndexPoolSize = kNameIndexPoolSize;
  // Chunks the index may grow by (from the host's heap, as the driver's from SMRAM); 0: a fixed
  // pool with no fingerprint table.
  size_t IndexGrowthChunks = 0;
  // Allocations of index memory that succeed before every further one fails (SMRAM running short).
  size_t IndexAllocationsAllowed = SIZE_MAX;
};

// Default values to seal into the StdDefaults store: (name, GUID, attributes, value).
using TestDefault = AreaVariable;

class TestStoreSet {
 public:
  explicit TestStoreSet(const TestStoreSetOptions& options,
                        const std::vector<TestDefault>& defaults = {})
      : options_(options) {
    InitServiceFlags(&flags);
    InitMemoryStoreOps(&memoryOps, &flags, nullptr);
    main_.assign(options.MainSize, 0xFF);
    volatile_.assign(options.VolatileSize, 0xFF);
    size_t largest = std::max(options.MainSize, options.VolatileSize);
    scratch_.assign(3 * largest, 0);
    set = StoreSet{};
    ScratchInit(&set.Scratch, scratch_.data(), static_cast<UINT32>(scratch_.size()));
    set.Service = &flags;
    set.MemoryOps = &memoryOps.Ops;
    targetBits_.assign(kTargetBitsBytes / sizeof(UINT64), 0);
    set.TargetBits = targetBits_.data();

    VariableStore mainStore = MemoryDescriptor(main_, STORE_NV);
    VariableStore volatileStore = MemoryDescriptor(volatile_, 0);
    VariableStore defaultsStore = {};
    if (options.WithDefaults) defaultsStore = SealedDefaults(defaults);

    if (options.MfgFirst) {
      mfg_.assign(1024, 0xFF);
      VariableStore mfg = StoreOver(mfg_.data(), mfg_.size(), 0, kDefaultsStoreFlags, nullptr);
      set.SetFlags |= SET_MFG_DEFAULTS;
      set.MfgDefaultsStore = Append(mfg);
      mainStore.Flags |= STORE_DEDUP;
    }
    if (options.WithDefaults && options.DefaultsFirst) {
      set.SetFlags |= SET_DEFAULTS_FIRST;
      set.StdDefaultsStore = Append(defaultsStore);
      mainStore.Flags |= STORE_DEDUP;
      set.MainStore = Append(mainStore);
    } else {
      set.MainStore = Append(mainStore);
      if (options.WithDefaults) set.StdDefaultsStore = Append(defaultsStore);
    }
    set.VolatileStore = Append(volatileStore);
    set.ServiceCalls = &VarstoreStoreCalls;
    service.Set = &set;
    service.Flags = &flags;
    service.Hooks = &VarstoreServiceHooks;
    if (options.WithIndex) {
      pool_.assign(options.IndexPoolSize, 0);
      IndexCreate(&index, &set, pool_.data(), pool_.size());
      if (options.IndexGrowthChunks != 0) {
        NameIndexMemory memory = {this, AllocateIndexMemory, FreeIndexMemory};
        IndexEnableGrowth(&index, &memory, options.IndexGrowthChunks);
      }
      IndexAttach(&index, &set);
      IndexRebuild(&index);
    }
  }

  VariableStore* Main() { return set.MainStore; }
  VariableStore* Volatile() { return set.VolatileStore; }
  VariableStore* Defaults() { return set.StdDefaultsStore; }

  EFI_STATUS Write(VariableStore* store, const std::u16string& name, const EFI_GUID& guid,
                   UINT32 attributes, const std::vector<uint8_t>& value) {
    return WriteNewRecord(store, {.Name = name.c_str(),
                                  .Guid = &guid,
                                  .Attributes = attributes,
                                  .Data = value.data(),
                                  .DataSize = value.size()});
  }

  // Writes a new value the way SetVariable does: an update is appended to the chain, a new
  // variable gets a header record and is told to the index.
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const std::vector<uint8_t>& value) {
    VariableStore* target = (attributes & EFI_VARIABLE_NON_VOLATILE) ? Main() : Volatile();
    VariableLocation primary = {}, writable = {};
    bool found = FindVariable(&set, name.c_str(), &guid, &primary, &writable);
    if (found && writable.Record != nullptr) {
      return AppendDataRecord(writable.Store, writable.Store->Ops,
                              {.Header = writable.Record,
                               .StoredNameSize = writable.NameSize,
                               .ChainEnd = writable.ChainEnd,
                               .Attributes = attributes,
                               .Data = value.data(),
                               .DataSize = value.size()});
    }
    EFI_STATUS status = Write(target, name, guid, attributes, value);
    if (EFI_ERROR(status)) return status;
    NvarRecord* record = FindInStore(name.c_str(), &guid, target, nullptr);
    if (!found) {
      IndexInsert(&index, record, target);
    } else {
      IndexSet(&index, record, target);
    }
    return status;
  }

  // Deletes the writable copy the way SetVariable does.
  EFI_STATUS Delete(const std::u16string& name, const EFI_GUID& guid) {
    VariableLocation primary = {}, writable = {};
    if (!FindVariable(&set, name.c_str(), &guid, &primary, &writable) ||
        writable.Record == nullptr) {
      return EFI_NOT_FOUND;
    }
    EFI_STATUS status = MarkRecordDeleted(writable.Store, writable.Record);
    // If the primary match is in another store, such as a default placed ahead of main, that match
    // outlives the deletion. The index is told only when the deleted copy was itself the primary
    // match.
    if (!EFI_ERROR(status) && primary.Store == writable.Store) {
      IndexOnDelete(&index, name.c_str(), &guid, writable.Store);
    }
    return status;
  }

  TestStoreSetOptions options_;
  ServiceFlags flags;
  MemoryStoreOps memoryOps;
  StoreSet set;
  NameIndex index = {};
  ServiceContext service = {};

 private:
  // Takes the vector by reference because the descriptor keeps pointing into its memory. The scan
  // finds where the records end, so that writes can start there.
  VariableStore MemoryDescriptor(std::vector<uint8_t>& image, UINT8 flags) {
    VariableStore store = StoreOver(image.data(), image.size(), 0, flags, &memoryOps.Ops);
    ScanStoreEnd(&store);
    return store;
  }

  // Fills a writable image, then turns it into the read-only defaults store.
  VariableStore SealedDefaults(const std::vector<TestDefault>& defaults) {
    defaults_.assign(options_.DefaultsSize, 0xFF);
    FillRecordArea(&defaults_, 0, defaults);
    VariableStore sealed;
    OpenDefaultsArea(defaults_.data(), defaults_.size(), &sealed);
    return sealed;
  }

  // Stores a copy and returns the address of that copy, which is what the named pointers in the
  // set must refer to. Later changes to the caller's descriptor do not reach the set.
  VariableStore* Append(const VariableStore& store) {
    set.Stores[set.Count] = store;
    return &set.Stores[set.Count++];
  }

  std::vector<uint8_t> main_, volatile_, defaults_, mfg_, scratch_, pool_;
  std::vector<UINT64> targetBits_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> indexMemory_;
  size_t indexAllocations_ = 0;

  static void* AllocateIndexMemory(void* context, UINTN size) {
    auto* self = static_cast<TestStoreSet*>(context);
    if (self->indexAllocations_ >= self->options_.IndexAllocationsAllowed) return nullptr;
    ++self->indexAllocations_;
    self->indexMemory_.push_back(std::make_unique<std::vector<uint8_t>>(size, 0xA5));
    return self->indexMemory_.back()->data();
  }
  static void FreeIndexMemory(void* context, void* block) {
    auto* self = static_cast<TestStoreSet*>(context);
    for (auto& m : self->indexMemory_) {
      if (m && m->data() == block) m.reset();
    }
  }

 public:
  size_t IndexAllocations() const { return indexAllocations_; }
};
