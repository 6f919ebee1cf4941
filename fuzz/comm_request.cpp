// Fuzz target: arbitrary bytes sent to the booted variable driver through the communication
// buffer, as a caller outside SMM could. The first byte picks where the buffer starts relative
// to an 8-byte boundary and how many bytes of the request are declared; the rest is the request.
// The driver must answer without reading or writing outside the buffer and its own memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "varstore/driver_entry.h"

namespace {

struct Booted {
  Booted() {
    machine.AddDriver("varstore_smm", VarstoreSmmEntry);
    machine.Boot();
    client = std::make_unique<host::CommClient>(machine.platform().smm());
  }
  host::Machine machine;
  std::unique_ptr<host::CommClient> client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Booted* booted = new Booted();
  if (size == 0) return 0;
  host::RawRequest request(std::vector<uint8_t>(data + 1, data + size));
  request.misalignment = data[0] & 7;
  const size_t gap = (8 - request.misalignment) % 8;
  // Declared sizes from the whole buffer down to 7 bytes short of it.
  const size_t shortBy = (data[0] >> 3) & 7;
  const size_t whole = gap + request.bytes.size();
  request.declared_size = whole > shortBy ? whole - shortBy : 0;
  booted->client->Raw(request);
  return 0;
}
