// How the booted driver's costs follow the store's size: Get, miss and update through the
// communication buffer (the path the operating system takes, the mirror into the non-SMM copies
// included), for 100 to 10,000 variables in a 4 MiB area and for 100 variables in 256 KiB to
// 4 MiB areas; the in-SMM GetVariable beside a hash-map lookup of the same key; the runtime phase,
// in which the name index is gone; and the bring-up of a full 4 MiB area, with the simulator's
// own filling of SMRAM pages shown apart from the driver's work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/client_machine.h"
#include "host/driver_images.h"
#include "services/service_context.h"
#include "varstore/driver_entry.h"

namespace {

constexpr EFI_GUID kVendor = {0x5CA1E000, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t kNvBsRt = 0x07;
constexpr size_t kValueSize = 16;

// Names spread over every initial, as a real store's are (Boot####, Setup, Lang, vendor names).
std::u16string ScaleName(int i) {
  std::u16string name(1, static_cast<char16_t>('A' + i % 26));
  for (char c : "Variable" + std::to_string(i)) name.push_back(static_cast<char16_t>(c));
  return name;
}

std::vector<uint8_t> ScaleValue(int i) {
  std::vector<uint8_t> value(kValueSize);
  for (size_t k = 0; k < value.size(); ++k) value[k] = static_cast<uint8_t>(i * 31 + k);
  return value;
}

// One booted machine per (variables, area size), filled through the communication buffer and
// kept for every benchmark of that shape.
struct Filled {
  Filled(int variables, uint64_t areaSize) : machine(host::TwoAreaConfig(areaSize)) {
    host::AddVarstoreDriver(machine.machine());
    // Boot hooks run once the platform is built, right before the driver entry.
    machine.machine().AddBootHook([this](host::Platform& p) {
      entryStart = std::chrono::steady_clock::now();
      fillBefore = p.smram().fill_seconds();
    });
    machine.Boot();
    driver = ActiveDriver();
    for (int i = 0; i < variables; ++i) {
      names.push_back(ScaleName(i));
      if (machine.client().SetVariable(names.back(), kVendor, kNvBsRt, ScaleValue(i)) !=
          EFI_SUCCESS) {
        failed = true;
        return;
      }
    }
  }
  // Several machines stay booted; the one a benchmark uses is made the active driver first.
  void Activate() const { SetActiveServiceContext(&driver->Services); }
  host::ClientMachine machine;
  VarstoreDriver* driver = nullptr;
  std::vector<std::u16string> names;
  bool failed = false;
  std::chrono::steady_clock::time_point entryStart;
  double fillBefore = 0;
};

Filled& Shape(int variables, uint64_t areaKiB) {
  static std::map<std::pair<int, uint64_t>, std::unique_ptr<Filled>> shapes;
  auto& slot = shapes[{variables, areaKiB}];
  if (!slot) slot = std::make_unique<Filled>(variables, areaKiB * 1024);
  return *slot;
}

Filled* Prepared(benchmark::State& state) {
  Filled& f = Shape(static_cast<int>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  if (f.failed) {
    state.SkipWithError("the store could not be filled");
    return nullptr;
  }
  f.Activate();
  return &f;
}

void BM_ScaleGet(benchmark::State& state) {
  Filled* f = Prepared(state);
  if (f == nullptr) return;
  size_t i = 0;
  for (auto _ : state) {
    host::VariableValue v = f->machine.client().GetVariable(f->names[i++ % f->names.size()],
                                                            kVendor, 64);
    if (v.status != EFI_SUCCESS) state.SkipWithError("a Get failed");
    benchmark::DoNotOptimize(v.data.data());
  }
}

void BM_ScaleMiss(benchmark::State& state) {
  Filled* f = Prepared(state);
  if (f == nullptr) return;
  const std::u16string missing = u"MNotAVariable";
  for (auto _ : state) {
    host::VariableValue v = f->machine.client().GetVariable(missing, kVendor, 64);
    if (v.status != EFI_NOT_FOUND) state.SkipWithError("the miss found something");
  }
}

// An update of 16 bytes appends one data-only record and links it; reclaims come as the area
// fills and are counted.
void BM_ScaleUpdate(benchmark::State& state) {
  Filled* f = Prepared(state);
  if (f == nullptr) return;
  host::NorFlash& flash = f->machine.flash();
  const uint64_t erasesBefore = flash.counters().erases;
  size_t i = 0;
  uint32_t round = 0;
  std::vector<uint8_t> value(kValueSize);
  for (auto _ : state) {
    size_t which = i++ % f->names.size();
    if (which == 0) ++round;
    std::memcpy(value.data(), &round, sizeof(round));
    value[8] = static_cast<uint8_t>(which);
    if (f->machine.client().SetVariable(f->names[which], kVendor, kNvBsRt, value) != EFI_SUCCESS) {
      state.SkipWithError("an update failed");
      return;
    }
  }
  state.counters["erases"] = static_cast<double>(flash.counters().erases - erasesBefore);
}

// GetVariable of EFI_SMM_VARIABLE_PROTOCOL, as another SMM driver calls it: the index lookup and
// the value copy without the communication buffer.
void BM_ScaleGetInSmm(benchmark::State& state) {
  Filled* f = Prepared(state);
  if (f == nullptr) return;
  VarstoreDriver* driver = f->driver;
  std::vector<std::vector<CHAR16>> names;
  for (const auto& n : f->names) names.emplace_back(n.begin(), n.end() + 1);
  uint8_t buffer[64];
  EFI_GUID guid = kVendor;
  size_t i = 0;
  for (auto _ : state) {
    UINTN size = sizeof(buffer);
    UINT32 attributes = 0;
    EFI_STATUS s = driver->SmmVariable.SmmGetVariable(names[i++ % names.size()].data(), &guid,
                                                      &attributes, &size, buffer);
    if (s != EFI_SUCCESS) state.SkipWithError("a Get failed");
    benchmark::DoNotOptimize(buffer);
  }
}

// The peer of the in-SMM Get: a standard hash map from (name, GUID) to the value, and the copy.
void BM_ScaleGetUnorderedMap(benchmark::State& state) {
  const int variables = static_cast<int>(state.range(0));
  std::unordered_map<std::u16string, std::vector<uint8_t>> map;
  std::vector<std::u16string> keys;
  const std::u16string guidPart(reinterpret_cast<const char16_t*>(&kVendor), 8);
  for (int i = 0; i < variables; ++i) {
    keys.push_back(ScaleName(i) + guidPart);
    map.emplace(keys.back(), ScaleValue(i));
  }
  uint8_t buffer[64];
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(keys[i++ % keys.size()]);
    std::memcpy(buffer, it->second.data(), it->second.size());
    benchmark::DoNotOptimize(buffer);
  }
}

// After exit-boot-services the index is dropped: every lookup walks the records.
struct AtRuntime {
  AtRuntime(int variables, uint64_t areaSize) : filled(variables, areaSize) {
    filled.machine.machine().SignalExitBootServices();
  }
  Filled filled;
};

void BM_ScaleRuntimeGet(benchmark::State& state) {
  static std::map<int, std::unique_ptr<AtRuntime>> shapes;
  const int variables = static_cast<int>(state.range(0));
  auto& slot = shapes[variables];
  if (!slot) slot = std::make_unique<AtRuntime>(variables, state.range(1) * 1024);
  Filled& f = slot->filled;
  f.Activate();
  size_t i = 0;
  for (auto _ : state) {
    host::VariableValue v = f.machine.client().GetVariable(f.names[i++ % f.names.size()],
                                                           kVendor, 64);
    if (v.status != EFI_SUCCESS) state.SkipWithError("a Get failed");
  }
}

// Bring-up of an area holding the variables: the whole boot, the driver entry alone, and the part
// of the entry that is the simulator filling the SMRAM pages the driver takes.
void BM_ScaleBringUp(benchmark::State& state) {
  // A machine of its own: the update benchmarks lengthen the chains of the shared ones.
  static std::map<std::pair<int, int64_t>, std::unique_ptr<Filled>> shapes;
  auto& slot = shapes[{static_cast<int>(state.range(0)), state.range(1)}];
  if (!slot) slot = std::make_unique<Filled>(static_cast<int>(state.range(0)), state.range(1) * 1024);
  Filled* f = slot.get();
  if (f->failed) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  double entry = 0, fill = 0;
  for (auto _ : state) {
    f->machine.Reset();
    if (f->machine.Boot().at(0).status != EFI_SUCCESS) state.SkipWithError("the boot failed");
    f->driver = ActiveDriver();
    auto end = std::chrono::steady_clock::now();
    entry += std::chrono::duration<double>(end - f->entryStart).count();
    fill += f->machine.platform().smram().fill_seconds() - f->fillBefore;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["entry_ms"] = 1e3 * entry / n;
  state.counters["page_fill_ms"] = 1e3 * fill / n;
  state.counters["driver_ms"] = 1e3 * (entry - fill) / n;
}

// (variables, area KiB): the variable axis in a 4 MiB area, the area axis with 100 variables.
void Shapes(benchmark::internal::Benchmark* b) {
  for (int variables : {100, 1000, 5000, 10000}) b->Args({variables, 4096});
  for (int area : {256, 1024}) b->Args({100, area});
}

BENCHMARK(BM_ScaleGet)->Apply(Shapes);
BENCHMARK(BM_ScaleMiss)->Apply(Shapes);
BENCHMARK(BM_ScaleUpdate)->Apply(Shapes);
BENCHMARK(BM_ScaleGetInSmm)->Args({100, 4096})->Args({5000, 4096});
BENCHMARK(BM_ScaleGetUnorderedMap)->Arg(100)->Arg(5000);
BENCHMARK(BM_ScaleRuntimeGet)->Args({100, 4096})->Args({5000, 4096});
BENCHMARK(BM_ScaleBringUp)->Args({5000, 4096})->Args({100, 256})->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
