// Fuzz target: NvramUpdateProtocol with an arbitrary new area, as a firmware updater hands it
// over. MergeImage gets the input as the caller's image (with or without commit, at the store's
// size or the input's own); SwitchAreas gets the input programmed into flash as the new primary
// area at a chosen place, with a chosen spare and area size. Whatever the answer, the store must
// open at the next boot, take a write, and keep the variable that was there before unless the
// protocol answered EFI_SUCCESS to a commit or switch (which replace the store's contents).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/guids.h"
#include "fuzz/fuzz_input.h"
#include "host/client_machine.h"
#include "store/update_protocol.h"
#include "varstore/driver_entry.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fuzz_input::Exact;
using fuzz_input::Input;

constexpr uint32_t kAreaSize = 0x8000;
constexpr uint64_t kFlashSize = 0x40000;
const EFI_GUID kVendor = {0x5A1E5A1E, 0x11, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kPreserved = {0x5A1E5A1E, 0x12, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};

// Two areas at the bottom of the part and room above them for the areas of an update.
host::MachineConfig Config() {
  host::MachineConfig config = host::TwoAreaConfig(kAreaSize);
  config.flash_size = kFlashSize;
  return config;
}

struct Session : host::ClientMachine {
  Session() : ClientMachine(Config()) {
    machine().AddDriver("varstore_smm", VarstoreSmmEntry);
    Boot();
    (void)client().SetVariable(u"Before", kVendor, 0x7, {1, 2, 3});
    (void)client().SetVariable(u"Keep", kPreserved, 0x3, {4, 5});
    start.assign(flash().data(), flash().data() + kFlashSize);
  }
  void Boot() {
    if (ClientMachine::Boot().at(0).status != EFI_SUCCESS) __builtin_trap();
  }
  NvramUpdateProtocol* Protocol() {
    VOID* interface = nullptr;
    if (platform().smm().protocols().Locate(&NvramUpdateProtocolGuid, &interface) != EFI_SUCCESS) {
      __builtin_trap();
    }
    return static_cast<NvramUpdateProtocol*>(interface);
  }
  Bytes start;
};

// A merge with commit, like a switch, replaces the store's contents when it succeeds.
EFI_STATUS Merge(Session& s, Input& in, bool* replaces) {
  const uint8_t how = in.Byte();
  *replaces = ((how >> 1) & 1) != 0;
  Bytes image = in.Rest();
  if (how & 1) image.resize(kAreaSize, 0xFF);  // the store's own size
  Exact caller(image);
  return s.Protocol()->MergeImage(s.Protocol(), caller.data(), caller.size(), (how >> 1) & 1);
}

EFI_STATUS Switch(Session& s, Input& in, bool* replaces) {
  *replaces = true;
  const uint64_t base = s.machine().config().flash_base;
  const uint64_t primary = (2 + in.Byte() % 6) * 0x8000ull;
  const uint8_t spareChoice = in.Byte();
  const uint64_t spare = spareChoice & 0x80 ? 0 : (spareChoice % 8) * 0x8000ull;
  const uint64_t size = in.Byte() & 1 ? kAreaSize : (1 + in.Byte() % 16) * 0x1000ull;
  Bytes area = in.Rest();
  area.resize(std::min<uint64_t>(area.size(), kFlashSize - primary));
  if (!area.empty()) s.flash().Load(primary, area.data(), area.size());
  return s.Protocol()->SwitchAreas(s.Protocol(), base + primary, spare ? base + spare : 0, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session* s = new Session();
  s->Reset();
  s->flash().Load(0, s->start.data(), s->start.size());
  s->Boot();
  Input in(data, size);
  bool replaces = false;
  EFI_STATUS status = (in.Byte() & 1) ? Switch(*s, in, &replaces) : Merge(*s, in, &replaces);
  s->Reset();
  s->Boot();
  if (s->client().SetVariable(u"After", kVendor, 0x7, {9}) != EFI_SUCCESS) __builtin_trap();
  host::VariableValue before = s->client().GetVariable(u"Before", kVendor);
  if (!(status == EFI_SUCCESS && replaces) && before.data != Bytes{1, 2, 3}) __builtin_trap();
  return 0;
}
