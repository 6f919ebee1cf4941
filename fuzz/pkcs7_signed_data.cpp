// Parses arbitrary bytes as a SignedData and, when that works, runs the trust walk without an
// anchor and with its last embedded certificate as anchor in both modes, and the signature check
// with an empty digest: nothing may crash or read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sigverify/pkcs7_signed_data.h"
#include "sigverify/pkcs7_verify.h"
#include "sigverify/work_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* block = static_cast<uint8_t*>(std::aligned_alloc(16, POOL_BLOCK_SIZE));
  WorkPool* pool = PoolFormat(block);
  // An exactly-sized copy, so a read past the input is caught.
  std::vector<uint8_t> input(data, data + size);
  SignedDataInfo* sd = ParseSignedData(pool, input.data(), input.size());
  // The outcomes do not matter here: only what the walks read and write is checked.
  if (sd != nullptr) {
    TrustAnchor none = {};
    (void)TrustWalk(pool, sd, false, &none, TrustWalkMode::Linking);
    TrustAnchor last = {};
    for (const CertificateInfo* c = sd->Certificates; c != nullptr; c = c->Next) last.Certificate = c;
    if (last.Certificate != nullptr) {
      (void)TrustWalk(pool, sd, false, &last, TrustWalkMode::Linking);
      (void)TrustWalk(pool, sd, true, &last, TrustWalkMode::Direct);
    }
    uint8_t digest[64] = {};
    (void)VerifySignerSignature(pool, sd, digest, 32);
  }
  PoolReset(pool);
  return 0;
}
