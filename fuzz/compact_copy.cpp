// Fuzz target: compacting an arbitrary store image keeps every variable it lists.
#include <cstdlib>

#include "fuzz/compact_copy_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!CompactCopyKeepsEveryVariable(data, size)) std::abort();
  return 0;
}
