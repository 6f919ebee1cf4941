// SetVariable updates of one variable through the full dispatch into a flash-backed main store on
// the NOR simulator, with the name index as the driver runs it: update throughput (reclaims
// included, as a full store triggers them) and the flash bytes one in-place update programs (its
// data-only record plus the 3-byte link).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "host/firmware/flash_access.h"
#include "host/flash/nor_flash.h"
#include "services/read_services.h"
#include "services/service_context.h"
#include "services/set_variable.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "store/record_format.h"
#include "store/service_edge.h"
#include "store/store_ops.h"
#include "store/store_set.h"
#include "store/variable_store.h"
#include "tests/store/test_store_set.h"
#include "varstore/composition.h"

namespace {

constexpr UINT64 kFlashBase = 0xFFC00000;
constexpr UINTN kAreaSize = 0x10000;

// One boot of the driver's store layer over a fresh part: a formatted flash main store (with a
// spare area), a memory volatile store, scratch, and the services' context.
struct FlashBench {
  FlashBench() : flash(2 * kAreaSize), service(flash, kFlashBase) {
    InitServiceFlags(&flags);
    InitMemoryStoreOps(&memoryOps, &flags, nullptr);
    scratch.assign(3 * kAreaSize, 0);
    ScratchInit(&set.Scratch, scratch.data(), static_cast<UINT32>(scratch.size()));
    set.Service = &flags;
    set.ServiceCalls = &VarstoreStoreCalls;
    set.MemoryOps = &memoryOps.Ops;
    FlashStoreEnvironment environment = {&set.Scratch, &flags, nullptr, nullptr, nullptr};
    InitFlashStore(&store, service.functions(), kFlashBase, kFlashBase + kAreaSize, &environment);
    image.assign(kAreaSize, 0);
    UINT32 headerSize = 0;
    opened = store.Ops.OpenAreas(&store.Ops, image.data(), image.size(), FALSE, &headerSize);
    VariableStore main = StoreOver(image.data(), image.size(), headerSize, STORE_NV, &store.Ops);
    set.MainStore = AppendStoreEntry(&set, &main);
    ScanStoreEnd(set.MainStore);
    volatileImage.assign(kAreaSize, 0xFF);
    VariableStore volatileStore =
        StoreOver(volatileImage.data(), volatileImage.size(), 0, 0, &memoryOps.Ops);
    set.VolatileStore = AppendStoreEntry(&set, &volatileStore);
    indexPool.assign(kNameIndexPoolSize, 0);
    IndexCreate(&index, &set, indexPool.data(), indexPool.size());
    IndexAttach(&index, &set);
    IndexRebuild(&index);
    context.Set = &set;
    context.Flags = &flags;
    context.Hooks = &VarstoreServiceHooks;
  }

  EFI_STATUS Set(std::u16string name, std::vector<uint8_t>& value) {
    EFI_GUID guid = kVendorGuidA;
    return SetVariableDispatch(&context, name.data(), &guid, kNvBsRt, value.size(), value.data());
  }

  host::NorFlash flash;
  host::FlashAccessService service;
  ServiceFlags flags{};
  MemoryStoreOps memoryOps{};
  StoreSet set{};
  FlashStore store{};
  ServiceContext context{};
  NameIndex index{};
  std::vector<uint8_t> scratch, image, volatileImage, indexPool;
  EFI_STATUS opened = EFI_NOT_READY;
};

void BM_SetVariableUpdateOnFlash(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto bench = std::make_unique<FlashBench>();
  if (EFI_ERROR(bench->opened)) {
    state.SkipWithError("the flash store did not open");
    return;
  }
  // A store with other variables in it, as a reclaim has to carry them over.
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> value(32, static_cast<uint8_t>(i));
    bench->Set(U16(("Resident" + std::to_string(i)).c_str()), value);
  }
  std::vector<uint8_t> value(size, 0);
  const std::u16string name = u"Counter";
  value[0] = 0xFF;
  bench->Set(name, value);
  uint64_t inPlaceUpdates = 0, inPlaceBytes = 0, reclaims = 0, updates = 0;
  for (auto _ : state) {
    value[0] = static_cast<uint8_t>(updates);
    value[size - 1] = static_cast<uint8_t>(updates >> 8);
    const host::FlashCounters before = bench->flash.counters();
    if (bench->Set(name, value) != EFI_SUCCESS) {
      state.SkipWithError("an update failed");
      return;
    }
    const host::FlashCounters& after = bench->flash.counters();
    ++updates;
    if (after.erases == before.erases) {
      ++inPlaceUpdates;
      inPlaceBytes += after.bytes_programmed - before.bytes_programmed;
    } else {
      ++reclaims;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(updates));
  state.counters["bytes_programmed_per_update"] =
      inPlaceUpdates != 0 ? static_cast<double>(inPlaceBytes) / inPlaceUpdates : 0;
  state.counters["record_plus_link"] = static_cast<double>(kNvarHeaderSize + size + 3);
  state.counters["updates_per_reclaim"] =
      reclaims != 0 ? static_cast<double>(updates) / reclaims : 0;
}
BENCHMARK(BM_SetVariableUpdateOnFlash)->Arg(16)->Arg(256)->Arg(2048);

}  // namespace
