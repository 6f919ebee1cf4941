// Parses one input as an X.509 certificate and frees everything with a pool reset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sigverify/work_pool.h"
#include "sigverify/x509_cert.h"

namespace {

WorkPool* FuzzPool() {
  static WorkPool* pool = PoolFormat(std::aligned_alloc(16, POOL_BLOCK_SIZE));
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WorkPool* pool = FuzzPool();
  PoolReset(pool);
  ParseCertificate(pool, data, size);
  PoolReset(pool);
  return 0;
}
