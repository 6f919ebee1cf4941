// Fuzz target: short sequences of requests through the communication buffer to a freshly booted
// variable driver over a small flash store (see comm_sequence_session.h). Aborts when the model
// of the written variables disagrees with what the driver answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/comm_sequence_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x1000) return 0;
  if (!comm_sequence::SequenceHolds(data, size)) std::abort();
  return 0;
}
