// Store bring-up on the host machine: a booted platform, the store state the driver would build on
// it, a stand-in for the non-SMM counterpart's hand-off, and defaults images made with the store's
// own record writer. Shared by the bring-up and the defaults tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "common/guids.h"
#include "common/memory.h"
#include "host/defaults_image.h"
#include "host/machine.h"
#include "platform/platform_context.h"
#include "platform/smm_memory.h"
#include "store/bring_up.h"
#include "store/record_writer.h"
#include "store/service_edge.h"
#include "store/store_ops.h"
#include "store/store_set.h"
#include "store/variable_store.h"
#include "tests/store/record_area.h"
#include "tests/support/attributes.h"
#include "varstore/composition.h"

namespace bringup {

using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID kVendor = {0x0B1D0B1D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Var {
  std::u16string name;
  EFI_GUID guid;
  Bytes data;
  UINT32 attributes = kNvBsRt;
};

inline std::vector<host::DefaultVariable> AsDefaults(const std::vector<Var>& variables) {
  std::vector<host::DefaultVariable> out;
  for (const Var& v : variables) out.push_back({v.name, v.guid, v.attributes, v.data});
  return out;
}

// A bare record area just large enough for the variables, its GUID table at the top.
inline Bytes BuildRecordArea(const std::vector<Var>& variables) {
  return host::BuildRecordArea(AsDefaults(variables));
}

// The raw section of the firmware's defaults file.
inline Bytes BuildDefaultsImage(const std::vector<Var>& standard,
                                const std::optional<std::vector<Var>>& manufacturing = {}) {
  std::optional<std::vector<host::DefaultVariable>> mfg;
  if (manufacturing) mfg = AsDefaults(*manufacturing);
  return host::BuildDefaultsImage(AsDefaults(standard), mfg);
}

inline Bytes B(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// Two NVRAM areas of 0x10000 bytes: small enough to keep the suite fast. The tests leave their
// own hand-off (Counterpart below), so the machine's counterpart stays away.
inline host::MachineConfig SmallConfig() {
  host::MachineConfig config;
  config.counterpart = false;
  config.flash_size = 0x20000;
  config.nvram_size = 0x10000;
  config.spare_offset = 0x10000;
  return config;
}

// The counterpart's side of the hand-off: its two store images with their descriptors, the
// context naming them, the mirror control block and the ready notification. Ordinary memory.
struct Counterpart {
  Bytes main;
  Bytes volatileImage;
  VariableStore mainDescriptor{};
  VariableStore volatileDescriptor{};
  DxeNvramContext context{};
  uint8_t mirrorControl[kMirrorControlSize] = {0, 0};
  MailboxRecord record{};
  MemoryStoreOps ops{};

  static EFI_STATUS EFIAPI Ready() { return EFI_SUCCESS; }

  Counterpart(size_t mainSize, uint32_t mainHeaderSize, size_t volatileSize = kVolatileStoreSize)
      : main(mainSize, 0xFF), volatileImage(volatileSize, 0xFF) {
    InitMemoryStoreOps(&ops, nullptr, nullptr);
    Describe(&mainDescriptor, main, mainHeaderSize, STORE_NV);
    Describe(&volatileDescriptor, volatileImage, 0, 0);
    context.MainStore = reinterpret_cast<UINT64>(&mainDescriptor);
    context.VolatileStore = reinterpret_cast<UINT64>(&volatileDescriptor);
    record.Context = reinterpret_cast<UINT64>(&context);
    record.ReadyNotify = reinterpret_cast<UINT64>(&Ready);
    record.MirrorControl = reinterpret_cast<UINT64>(mirrorControl);
  }
  Counterpart(const Counterpart&) = delete;
  Counterpart& operator=(const Counterpart&) = delete;

  void Describe(VariableStore* d, Bytes& image, uint32_t headerSize, uint8_t flags) {
    *d = StoreOver(image.data(), image.size(), headerSize, flags, &ops.Ops);
    ScanStoreEnd(d);
  }
  void WriteVolatile(const Var& v) { WriteInto(&volatileDescriptor, v); }
  void WriteMain(const Var& v) { WriteInto(&mainDescriptor, v); }
  void WriteInto(VariableStore* d, const Var& v) {
    ASSERT_EQ(WriteNewRecord(d, {.Name = v.name.c_str(),
                                 .Guid = &v.guid,
                                 .Attributes = v.attributes,
                                 .Data = v.data.data(),
                                 .DataSize = v.data.size()}),
              EFI_SUCCESS);
  }
  // Leaves NvramMailBox in the firmware's variables outside SMM.
  void Leave(host::Platform& platform) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
    platform.firmware().variables().Put(kMailboxVariableName, VariableSmmGuid, kBsRt,
                                        Bytes(p, p + sizeof(record)));
  }
};

// One machine; each Boot is a fresh platform and a fresh store state over the same flash.
class Rig {
 public:
  explicit Rig(host::MachineConfig config = SmallConfig()) : machine(std::move(config)) {}
  ~Rig() { Release(); }

  host::MachineConfig& config() { return machine.config(); }
  host::Platform& platformHost() { return machine.platform(); }

  // Boots the machine and builds the platform context; the stores are not brought up yet.
  void StartPlatform() {
    Release();
    machine.Boot();
    ASSERT_EQ(PlatformInit(machine.platform().NewImageHandle(), machine.platform().system_table(),
                           &platform),
              EFI_SUCCESS);
    InitServiceFlags(&flags);
    state = std::make_unique<StoreState>();
    InitStoreState(state.get(), &platform, &flags);
    state->ServiceCalls = &VarstoreStoreCalls;
  }
  EFI_STATUS Boot() {
    StartPlatform();
    return BringUpStores(state.get());
  }

  StoreSet* set() { return &state->Set; }
  VariableStore* main() { return state->Set.MainStore; }

  EFI_STATUS Write(VariableStore* store, const Var& v) {
    return WriteNewRecord(store, {.Name = v.name.c_str(),
                                  .Guid = &v.guid,
                                  .Attributes = v.attributes,
                                  .Data = v.data.data(),
                                  .DataSize = v.data.size()});
  }
  // Lookup across the set, defaults included.
  std::optional<Bytes> Read(const std::u16string& name, const EFI_GUID& guid) {
    VariableLocation found{};
    if (!FindVariable(set(), name.c_str(), &guid, &found, nullptr)) return std::nullopt;
    return ValueOf(found.Record, found.NameSize, found.Store);
  }
  // Lookup in one store only.
  static std::optional<Bytes> ReadIn(const VariableStore* store, const std::u16string& name,
                                     const EFI_GUID& guid) {
    UINTN nameSize = 0;
    NvarRecord* record = FindInStore(name.c_str(), &guid, store, &nameSize);
    if (record == nullptr) return std::nullopt;
    return ValueOf(record, nameSize, store);
  }
  static std::optional<Bytes> ValueOf(NvarRecord* record, UINTN nameSize,
                                      const VariableStore* store) {
    Bytes value(0x20000);
    UINTN size = value.size();
    if (ReadRecordValue(record, nameSize, nullptr, &size, value.data(), store) != EFI_SUCCESS) {
      return std::nullopt;
    }
    value.resize(size);
    return value;
  }

  host::Machine machine;
  PlatformContext platform{};
  ServiceFlags flags{};
  std::unique_ptr<StoreState> state;

 private:
  void Release() {
    if (machine.booted() && platform.SmramRanges != nullptr) {
      (void)PlatformFreePool(&platform, platform.SmramRanges);
    }
    platform = PlatformContext{};
  }
};

}  // namespace bringup
