// Fuzz target: arbitrary bytes sent to the booted variable driver through the communication
// buffer, as a caller outside SMM could. The first byte picks where the buffer starts relative
// to an 8-byte boundary and how many of the request's bytes the caller's memory holds; the rest
// is the request. The buffer is allocated to exactly its declared size, so the driver must answer
// without a byte read or written past it or outside its own memory.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/client_machine.h"
#include "varstore/driver_entry.h"

namespace {

struct Booted : host::ClientMachine {
  Booted() {
    machine().AddDriver("varstore_smm", VarstoreSmmEntry);
    Boot();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Booted* booted = new Booted();
  if (size == 0) return 0;
  // The request cut from 0 to 7 bytes short, so the declared sizes around each field's end show up.
  const size_t shortBy = std::min<size_t>((data[0] >> 3) & 7, size - 1);
  host::RawRequest request(std::vector<uint8_t>(data + 1, data + size - shortBy));
  request.misalignment = data[0] & 7;
  booted->client().Raw(request);
  return 0;
}
