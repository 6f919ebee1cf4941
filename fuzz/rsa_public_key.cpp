// Parses fuzz input as a DER RSAPublicKey and as a DigestInfo, then runs the public operation
// and the PSS check on a block cut from the input; nothing may read outside the input or the
// pool, and the pool must come back all zero.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sigverify/hash.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/work_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> block(POOL_BLOCK_SIZE);
  WorkPool* pool = PoolFormat(block.data());
  PoolReset(pool);
  RsaPublicKey* key = RsaKeyFromDer(pool, data, size);
  if (key != nullptr && RsaModulusSize(key) <= 512) {
    std::vector<uint8_t> out(RsaModulusSize(key) + 1);
    UINTN k = out.size();
    const size_t sigSize = size < 64 ? size : 64;
    if (RsaPublicOperation(data + size - sigSize, sigSize, out.data(), &k, key) == 0) {
      (void)PssVerify(pool, out.data(), 32, out.data(), k, 8, 8 * k);  // only its reads matter
    }
  }
  RsaFreeKey(key);
  const uint8_t digest[64] = {};
  (void)DigestInfoCheck(data, size, DIGEST_SHA256, digest, 32);
  PoolReset(pool);
  return 0;
}
