// Fuzz target: a caller outside SMM that rewrites its communication buffer while the variable
// driver works on it. The input is a request (any function code, name, GUID, attributes, data)
// and a list of rewrites (offset and bytes); one rewrite lands at each point the driver yields to
// the outside world: each SMRAM pool allocation (the handler allocates before each copy) and each
// flash program. The buffer is exactly as large as the caller declares it. The driver must work
// on its own copy: no sanitizer finding, and afterwards the store is consistent: every listed
// variable reads back with the size its size query answers, and after a reboot nothing is there
// that was not there before it, at another size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/client_machine.h"
#include "services/comm_buffer.h"
#include "varstore/driver_entry.h"

namespace {

using fuzz_input::Input;

struct Rewrite {
  size_t offset;
  std::vector<uint8_t> bytes;
};

const char16_t* const kNames[] = {u"A", u"Victim", u"Boot0001", u"AFairlyLongVariableName"};
const EFI_GUID kVendor = {0x5A1E5A1E, 0x3, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Booted : host::ClientMachine {
  Booted() : ClientMachine(host::TwoAreaConfig(0x4000)) {
    machine().AddDriver("varstore_smm", VarstoreSmmEntry);
    Boot();
  }
  void Boot() {
    if (ClientMachine::Boot().at(0).status != EFI_SUCCESS) __builtin_trap();
    (void)client().SetVariable(u"Victim", kVendor, 0x7, std::vector<uint8_t>(40, 0x11));
  }
};

std::vector<uint8_t> RequestFrom(Input& in, uint8_t pick) {
  const uint64_t function = 0xC000000000000000ull | (pick & 7);
  const std::u16string name = kNames[(pick >> 3) % 4];
  const uint32_t attributes = in.Byte() & 0x7F;
  std::vector<uint8_t> data = in.Bytes(in.Byte());
  std::vector<uint8_t> bytes;
  if ((pick & 7) == 2 || (pick & 7) == 4) {  // GetNextVariableName, RequestVariableLock
    bytes = host::BuildNameRequest(function, name, kVendor, 64 + data.size());
  } else if ((pick & 7) == 3) {
    bytes.assign(sizeof(CommQueryInfo), 0);
    std::memcpy(bytes.data(), &function, 8);
    std::memcpy(bytes.data() + offsetof(CommQueryInfo, Attributes), &attributes, 4);
  } else {
    bytes = host::BuildVariableRequest(function, name, kVendor, attributes, data);
  }
  return bytes;
}

// Every name listed reads back, its size answered by a size query first; returns the set.
std::map<std::pair<std::u16string, std::string>, size_t> ListAndRead(host::CommClient& client) {
  std::map<std::pair<std::u16string, std::string>, size_t> seen;
  std::u16string name;
  EFI_GUID guid{};
  for (int i = 0; i < 64; ++i) {
    host::NextName next = client.GetNextVariableName(name, guid, 1024);
    if (next.status == EFI_NOT_FOUND) return seen;
    if (next.status != EFI_SUCCESS) __builtin_trap();
    host::VariableValue size = client.GetVariable(next.name, next.guid, 0);
    host::VariableValue value = client.GetVariable(next.name, next.guid, 0x1000);
    if (value.status == EFI_SUCCESS && value.data.size() != size.data_size) __builtin_trap();
    std::string g(reinterpret_cast<const char*>(&next.guid), sizeof(next.guid));
    seen[{next.name, g}] = value.data.size();
    name = next.name;
    guid = next.guid;
  }
  __builtin_trap();  // an enumeration that does not end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Booted* booted = new Booted();
  Input in(data, size);
  const uint8_t pick = in.Byte();
  host::RawRequest request(RequestFrom(in, pick));
  std::vector<Rewrite> rewrites;
  while (!in.empty() && rewrites.size() < 16) {
    size_t offset = in.Byte();
    rewrites.push_back({offset, in.Bytes(1 + in.Byte() % 16)});
  }
  size_t next = 0;
  booted->client().set_during_request([&](uint8_t* live, size_t liveSize) {
    if (next >= rewrites.size()) return;
    const Rewrite& r = rewrites[next++];
    for (size_t i = 0; i < r.bytes.size() && r.offset + i < liveSize; ++i) live[r.offset + i] = r.bytes[i];
  });
  booted->platform().smram().set_pool_hook([&] { booted->client().RunDuringRequest(); });
  booted->flash().set_program_hook([&] { booted->client().RunDuringRequest(); });
  (void)booted->client().Raw(request);
  booted->platform().smram().set_pool_hook(nullptr);
  booted->flash().set_program_hook(nullptr);
  booted->client().set_during_request(nullptr);

  auto before = ListAndRead(booted->client());
  if ((pick & 7) == 5) {
    booted->Boot();  // the request may have ended the boot-time phase: start again
    return 0;
  }
  booted->Reset();
  booted->Boot();
  // Volatile variables are gone after the reset; the non-volatile ones are all still there.
  auto after = ListAndRead(booted->client());
  for (const auto& [key, length] : after) {
    if (key.first == u"Victim") continue;
    auto it = before.find(key);
    if (it == before.end() || it->second != length) __builtin_trap();
  }
  return 0;
}
