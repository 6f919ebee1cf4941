// FindVariable with and without the name index, and a full GetNextVariableName walk, over a main
// store of 100 or 1,000 variables.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "store/name_index.h"
#include "tests/store/test_store_set.h"

namespace {

// Names spread over every initial, as a real store's are (Boot####, Setup, Lang, vendor names).
std::u16string BenchName(int i) {
  // The initial cycles through A to Z and the number keeps names distinct once it repeats: index
  // 27 gives "BVariable27".
  std::string ascii(1, static_cast<char>('A' + i % 26));
  ascii += "Variable" + std::to_string(i);
  return U16(ascii.c_str());
}

struct Fixture {
  std::unique_ptr<TestStoreSet> Stores;
  std::vector<std::u16string> Names;
};

// Each value is eight copies of the index's low byte. Names keeps the insertion order, which the
// hit benchmark walks through.
Fixture Build(int count, bool withIndex) {
  TestStoreSetOptions o;
  o.MainSize = 256 * 1024;
  o.WithIndex = withIndex;
  Fixture f;
  f.Stores = std::make_unique<TestStoreSet>(o);
  for (int i = 0; i < count; ++i) {
    f.Names.push_back(BenchName(i));
    std::vector<uint8_t> value(8, static_cast<uint8_t>(i));
    f.Stores->Set(f.Names.back(), kVendorGuidA, kNvBsRt, value);
  }
  return f;
}

void BM_FindVariable(benchmark::State& state) {
  Fixture f = Build(static_cast<int>(state.range(0)), state.range(1) != 0);
  size_t i = 0;
  for (auto _ : state) {
    VariableLocation primary = {};
    // Stepping through the names and wrapping at the end averages the cost over every position in
    // the store instead of timing one record.
    const std::u16string& name = f.Names[i++ % f.Names.size()];
    bool found = FindVariable(&f.Stores->set, name.c_str(), &kVendorGuidA, &primary, nullptr);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(primary);
  }
  state.SetLabel(state.range(1) ? "index" : "linear");
}

void BM_FindVariableMiss(benchmark::State& state) {
  Fixture f = Build(static_cast<int>(state.range(0)), state.range(1) != 0);
  // Shares the initial M with stored names such as "MVariable12" and differs from them at the
  // second letter, so the first character alone cannot rule them out.
  std::u16string missing = U16("MNotAVariable");
  for (auto _ : state) {
    VariableLocation primary = {};
    bool found = FindVariable(&f.Stores->set, missing.c_str(), &kVendorGuidA, &primary, nullptr);
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(state.range(1) ? "index" : "linear");
}

void BM_NextNameAcrossStores(benchmark::State& state) {
  Fixture f = Build(static_cast<int>(state.range(0)), false);
  StoreSet* set = &f.Stores->set;
  std::vector<CHAR16> name(128);
  for (auto _ : state) {
    // An empty name starts the walk. Each call then replaces name and guid with the next
    // variable's, and both must go back in unchanged to continue.
    name[0] = 0;
    EFI_GUID guid = {};
    int listed = 0;
    for (;;) {
      // The size is in and out, so it is set to the full 256 bytes again before each call.
      UINTN size = name.size() * sizeof(CHAR16);
      EFI_STATUS s = NextNameAcrossStores(&size, name.data(), &guid, set->Count, set->Stores,
                                          &set->EnumIndex, false);
      if (s != EFI_SUCCESS) break;
      ++listed;
    }
    // Any status but success ends the inner loop, so this count is what tells a complete walk from
    // one that stopped early.
    if (listed != state.range(0)) state.SkipWithError("walk did not list every variable");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FindVariable)->ArgsProduct({{100, 1000}, {0, 1}});
BENCHMARK(BM_FindVariableMiss)->ArgsProduct({{100, 1000}, {0, 1}});
BENCHMARK(BM_NextNameAcrossStores)->Arg(100)->Arg(1000);

}  // namespace
