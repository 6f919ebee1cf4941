// Fuzz target: the name index over arbitrary store images answers as the linear search does.
#include <cstdlib>

#include "fuzz/name_index_agreement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!IndexAgreesWithLinearSearch(data, size)) std::abort();
  return 0;
}
