// Fuzz target: boots the variable driver on an arbitrary primary and spare area (raw, or a small
// store with patched bytes), sends a few writes through the communication buffer and checks that
// every write answered EFI_SUCCESS reads back, in the same boot and after a reboot (see
// answered_writes_check.h). Aborts on the first write that did not land.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/answered_writes_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x5000) return 0;
  if (!answered_writes::BootOnImageHolds(data, size)) std::abort();
  return 0;
}
