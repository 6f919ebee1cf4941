// Requests through the communication buffer of the booted driver, as the operating system makes
// them: the cost of one SMI round trip (validation, alignment, SMRAM copies, the service) for a
// read, a name step and a volatile write, against a store of 200 variables.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "varstore/driver_entry.h"

namespace {

constexpr EFI_GUID kVendor = {0xBE7C0001, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t kNvBsRt = 0x07;
constexpr uint32_t kBsRt = 0x06;

struct Booted {
  Booted() {
    machine.AddDriver("varstore_smm", VarstoreSmmEntry);
    machine.Boot();
    client = std::make_unique<host::CommClient>(machine.platform().smm());
    for (int i = 0; i < 200; ++i) {
      std::u16string name = u"Var";
      for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
      client->SetVariable(name, kVendor, kNvBsRt, std::vector<uint8_t>(32, static_cast<uint8_t>(i)));
    }
  }
  host::Machine machine;
  std::unique_ptr<host::CommClient> client;
};

Booted& Shared() {
  static Booted* booted = new Booted();
  return *booted;
}

void BM_CommGetVariable(benchmark::State& state) {
  host::CommClient& client = *Shared().client;
  for (auto _ : state) {
    host::VariableValue v = client.GetVariable(u"Var150", kVendor, 64);
    benchmark::DoNotOptimize(v.status);
  }
}
BENCHMARK(BM_CommGetVariable);

void BM_CommGetNextVariableName(benchmark::State& state) {
  host::CommClient& client = *Shared().client;
  for (auto _ : state) {
    host::NextName n = client.GetNextVariableName(u"Var150", kVendor);
    benchmark::DoNotOptimize(n.status);
  }
}
BENCHMARK(BM_CommGetNextVariableName);

void BM_CommSetVolatileVariable(benchmark::State& state) {
  host::CommClient& client = *Shared().client;
  std::vector<uint8_t> value(16, 0);
  for (auto _ : state) {
    ++value[0];
    benchmark::DoNotOptimize(client.SetVariable(u"Counter", kVendor, kBsRt, value));
  }
}
BENCHMARK(BM_CommSetVolatileVariable);

void BM_CommMalformedRequest(benchmark::State& state) {
  host::CommClient& client = *Shared().client;
  std::vector<uint8_t> bytes = host::BuildVariableRequest(0xC000000000000000ull, u"Var1", kVendor,
                                                          0, std::vector<uint8_t>(8, 0));
  bytes[0x20] = 3;  // odd NameSize
  for (auto _ : state) {
    host::RawRequest request(bytes);
    benchmark::DoNotOptimize(client.Raw(request));
  }
}
BENCHMARK(BM_CommMalformedRequest);

}  // namespace
