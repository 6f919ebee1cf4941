// Fuzz target: the defaults image of the firmware volume (the raw section of the defaults file)
// with the NVRAM HOB's defaults flags from the input: the driver validates it, opens the
// StdDefaults and MfgDefaults stores from it and, when asked to, rebuilds the main store from it;
// then a reboot on what it wrote. Every boot must come up (a bad image is ignored, never fatal),
// answer reads and enumeration, and take a write.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "store/store_set.h"
#include "varstore/driver_entry.h"

namespace {

void Exercise(host::Machine& machine) {
  host::CommClient client(machine.platform().smm());
  std::u16string name;
  EFI_GUID guid{};
  for (int i = 0; i < 128; ++i) {
    host::NextName next = client.GetNextVariableName(name, guid, 1024);
    if (next.status != EFI_SUCCESS) break;
    (void)client.GetVariable(next.name, next.guid);
    name = next.name;
    guid = next.guid;
  }
  const EFI_GUID vendor = {0x5A1E5A1E, 0x9, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
  if (client.SetVariable(u"AfterDefaults", vendor, 0x7, {1}) != EFI_SUCCESS) __builtin_trap();
  (void)client.QueryVariableInfo(0x7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::Input in(data, size);
  host::MachineConfig config = host::TwoAreaConfig(0x10000);
  config.nvram_flags = in.Byte() & (SET_MFG_DEFAULTS | SET_REBUILD_DEFAULTS | SET_DEFAULTS_FIRST);
  config.defaults_image = in.Rest();
  host::Machine machine(config);
  machine.AddDriver("varstore_smm", VarstoreSmmEntry);
  for (int boot = 0; boot < 2; ++boot) {
    if (machine.Boot().at(0).status != EFI_SUCCESS) __builtin_trap();
    Exercise(machine);
  }
  return 0;
}
