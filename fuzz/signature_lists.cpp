// Checks and merges signature-list values (see signature_lists_check.h).
#include <cstdlib>

#include "fuzz/signature_lists_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!SignatureListMergeHolds(data, size)) std::abort();
  return 0;
}
