// Fuzz target: what the earlier boot phase and the non-SMM variable driver hand the variable
// driver at its entry. The NVRAM HOB (its fields, or raw bytes of any length), the NvramMailBox
// record, the counterpart's context and both store descriptors (addresses kept or moved into
// SMRAM; sizes, header sizes, flags and free pointers from the input) and the
// bytes of the volatile image it imports. The entry must either refuse or come up serving
// requests, without touching memory it was not handed and without writing into SMRAM outside
// its own blocks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/guids.h"
#include "fuzz/fuzz_input.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "platform/system_hobs.h"
#include "varstore/driver_entry.h"

namespace {

using fuzz_input::Input;

const uint32_t kSizes[] = {0x100, 0x1000, 0x10000, 0x10004, 0x10FFF, 0x20000, 0x40000, 0x40004};

uint32_t U32(Input& in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in.Byte()) << (8 * i);
  return v;
}

host::MachineConfig ConfigFrom(Input& in) {
  host::MachineConfig config;
  const uint8_t shape = in.Byte();
  config.nvram_flags = in.Byte();
  if (shape & 1) {
    // A NVRAM HOB of any length and content.
    config.nvram_hob = false;
    std::vector<uint8_t> raw = in.Bytes(in.Byte() % (sizeof(NvramHob) + 8));
    config.extra_hobs.push_back({NvramHobGuid, raw});
    return config;
  }
  // Below 0x100 the driver refuses the size; the simulated counterpart needs a few bytes of image.
  config.nvram_size = (shape & 2) ? std::max<uint32_t>(U32(in) % 0x80000, 0x40) : kSizes[in.Byte() % 8];
  config.nvram_offset = (in.Byte() % 0x80) * 0x1000;
  if (shape & 4) {
    config.spare_offset = std::nullopt;
  } else {
    config.spare_offset = (in.Byte() % 0x80) * 0x1000;
  }
  if (shape & 8) config.nvram_hob = false;
  return config;
}

// An address the counterpart hands over: its own, or one inside SMRAM (which the driver must
// refuse before it reads anything there). Addresses the host has no memory behind (null, just
// past SMRAM) would only test the simulation, not the driver: a firmware has memory there.
UINT64 MoveAddress(Input& in, UINT64 own, const host::SmramArena& smram) {
  const UINT64 base = reinterpret_cast<UINT64>(smram.base());
  switch (in.Byte() % 8) {
    case 5: return base;
    case 6: return base + smram.size() / 2;
    case 7: return base + smram.size() - 0x400;
    default: return own;
  }
}

void ChangeDescriptor(Input& in, VariableStore& store, const host::SmramArena& smram) {
  const uint8_t which = in.Byte();
  store.Base = reinterpret_cast<UINT8*>(MoveAddress(in, reinterpret_cast<UINT64>(store.Base), smram));
  if (which & 1) store.Size = U32(in) % 0x80000;
  if (which & 2) store.HeaderSize = U32(in) % 0x1000;
  if (which & 4) store.Flags = in.Byte();
  if (which & 8) {
    store.FreePtr = reinterpret_cast<UINT8*>(reinterpret_cast<UINT64>(store.Base) + U32(in) % 0x20000);
  }
  if (which & 16) store.GuidCount = static_cast<INT16>(U32(in));
}

void ChangeHandOff(Input& in, host::Platform& platform) {
  if (!platform.has_counterpart()) return;
  host::Counterpart& c = platform.counterpart();
  const host::SmramArena& smram = platform.smram();
  MailboxRecord& record = c.record();
  record.Context = MoveAddress(in, record.Context, smram);
  record.ReadyNotify = MoveAddress(in, record.ReadyNotify, smram);
  record.MirrorControl = MoveAddress(in, record.MirrorControl, smram);
  DxeNvramContext& context = c.dxe_context();
  context.MainStore = MoveAddress(in, context.MainStore, smram);
  context.VolatileStore = MoveAddress(in, context.VolatileStore, smram);
  ChangeDescriptor(in, c.volatile_descriptor(), smram);
  ChangeDescriptor(in, c.main_descriptor(), smram);
  // The rest overwrites the volatile image from a chosen offset.
  host::LargeBuffer& image = c.volatile_image();
  size_t at = (in.Byte() | static_cast<size_t>(in.Byte()) << 8) % image.size();
  std::vector<uint8_t> bytes = in.Rest();
  if (!bytes.empty()) {
    std::memcpy(image.data() + at, bytes.data(), std::min(bytes.size(), image.size() - at));
  }
  c.LeaveMailbox();
}

// Whatever came up must answer plain requests.
void Exercise(host::Machine& machine) {
  host::CommClient client(machine.platform().smm());
  const EFI_GUID vendor = {0x5A1E5A1E, 0x7, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
  (void)client.SetVariable(u"Probe", vendor, 0x7, {1, 2, 3});
  (void)client.GetVariable(u"Probe", vendor);
  std::u16string name;
  EFI_GUID guid{};
  for (int i = 0; i < 64; ++i) {
    host::NextName next = client.GetNextVariableName(name, guid, 1024);
    if (next.status != EFI_SUCCESS) break;
    name = next.name;
    guid = next.guid;
  }
  (void)client.QueryVariableInfo(0x7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  host::Machine machine(ConfigFrom(in));
  machine.AddBootHook([&in](host::Platform& platform) { ChangeHandOff(in, platform); });
  machine.AddDriver("varstore_smm", VarstoreSmmEntry);
  std::vector<host::DriverResult> results = machine.Boot();
  if (results.at(0).status == EFI_SUCCESS) Exercise(machine);
  return 0;
}
