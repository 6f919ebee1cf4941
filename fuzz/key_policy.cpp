// Fuzz target: the public-key policy (sigverify/rsa.h). The input is read as a DER RSAPublicKey
// and as a bare EFI_CERT_RSA2048 modulus. Whatever the policy takes must be a key of the shape it
// states (an odd modulus of 2048 bits or more with its top bit set, an odd exponent from 3 to
// below the modulus) written in the one canonical encoding of that key; the key builders, the
// certificate's modulus and the raw-key protocol call must agree with the policy's answer. Any
// disagreement traps.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/guids.h"
#include "sigverify/protocol.h"
#include "sigverify/rsa.h"
#include "sigverify/service_state.h"
#include "sigverify/work_pool.h"
#include "sigverify/x509_cert.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

using Bytes = std::vector<uint8_t>;

void AppendTlv(Bytes* out, uint8_t tag, const Bytes& content) {
  out->push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out->push_back(static_cast<uint8_t>(n));
  } else {
    Bytes length;
    for (; n != 0; n >>= 8) length.insert(length.begin(), static_cast<uint8_t>(n));
    out->push_back(static_cast<uint8_t>(0x80 | length.size()));
    out->insert(out->end(), length.begin(), length.end());
  }
  out->insert(out->end(), content.begin(), content.end());
}

Bytes Integer(const uint8_t* magnitude, size_t size) {
  Bytes content;
  if (magnitude[0] & 0x80) content.push_back(0x00);
  content.insert(content.end(), magnitude, magnitude + size);
  Bytes out;
  AppendTlv(&out, 0x02, content);
  return out;
}

// The DER an encoder writes for (n, e): what an accepted input must be, byte for byte.
Bytes CanonicalDer(const RsaKeyParts& key) {
  Bytes inner = Integer(key.Modulus, key.ModulusSize);
  const Bytes e = Integer(key.Exponent, key.ExponentSize);
  inner.insert(inner.end(), e.begin(), e.end());
  Bytes out;
  AppendTlv(&out, 0x30, inner);
  return out;
}

bool LessThan(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize) {
  if (aSize != bSize) return aSize < bSize;
  return std::memcmp(a, b, aSize) < 0;
}

void CheckAcceptedShape(const RsaKeyParts& key, size_t minBytes, size_t maxBytes) {
  Require(key.ModulusSize >= minBytes && key.ModulusSize <= maxBytes);
  Require((key.Modulus[0] & 0x80) != 0 && (key.Modulus[key.ModulusSize - 1] & 1) != 0);
  Require(key.ExponentSize != 0 && key.Exponent[0] != 0);
  Require((key.Exponent[key.ExponentSize - 1] & 1) != 0);
  Require(key.ExponentSize > 1 || key.Exponent[0] >= 3);
  Require(LessThan(key.Exponent, key.ExponentSize, key.Modulus, key.ModulusSize));
}

void CheckDerKey(WorkPool* pool, const uint8_t* data, size_t size) {
  RsaKeyParts key = {};
  const bool accepted = ReadRsaPublicKeyDer(data, size, &key) == 0;
  if (accepted) {
    CheckAcceptedShape(key, RSA_POLICY_MIN_MODULUS_BYTES, RSA_POLICY_MAX_MODULUS_BYTES);
    Require(CanonicalDer(key) == Bytes(data, data + size));
  }
  // The certificate's modulus is handed out exactly for the keys the policy takes.
  CertificateInfo cert = {};
  cert.PublicKey = data;
  cert.PublicKeySize = size;
  const UINT8* modulus = nullptr;
  UINTN modulusSize = 0;
  const bool modulusRead = GetRsaModulus(&cert, &modulus, &modulusSize) == 0;
  Require(modulusRead == accepted);
  if (accepted) Require(modulus == key.Modulus && modulusSize == key.ModulusSize);
  // The key builder takes what the policy takes (the pool has room for the largest key).
  PoolReset(pool);
  RsaPublicKey* built = RsaKeyFromDer(pool, data, size);
  Require((built != nullptr) == accepted);
  if (built != nullptr) Require(RsaModulusSize(built) == key.ModulusSize);
  RsaFreeKey(built);
  PoolReset(pool);
}

// The first bytes as the modulus of an EFI_CERT_RSA2048 key, through the raw-key call: a refused
// key is EFI_INVALID_PARAMETER, an accepted one only ever a verification result.
void CheckBareModulus(SigverifyState* state, const uint8_t* data, size_t size) {
  const size_t length = size < 300 ? size : 300;
  if (length == 0) return;
  Bytes modulus(data, data + length);
  const bool accepted = Rsa2048ModulusAcceptable(modulus.data(), modulus.size());
  if (accepted) {
    const uint8_t e[3] = {0x01, 0x00, 0x01};
    CheckAcceptedShape({modulus.data(), modulus.size(), e, sizeof(e)}, RSA2048_MODULUS_BYTES,
                       RSA2048_MODULUS_BYTES);
  }
  uint8_t digest[32] = {};
  Bytes signature(256, 0x01);
  CryptoBlob key = {EFI_CERT_RSA2048_GUID, static_cast<UINT32>(modulus.size()), modulus.data()};
  CryptoBlob hash = {EFI_HASH_ALGORITHM_SHA256_GUID, sizeof(digest), digest};
  const EFI_STATUS status = VerifyPkcs1Signature(&state->Protocol, &key, &hash, signature.data(),
                                                 signature.size(), PKCS1_FLAG_V15);
  Require((status == EFI_INVALID_PARAMETER) == !accepted);
  Require(status != EFI_SUCCESS);  // 01 01 .. 01 is no block for the zero digest
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> block(POOL_BLOCK_SIZE);
  static SigverifyState state;
  WorkPool* pool = PoolFormat(block.data());
  InitSigverifyState(&state);
  state.Pool = pool;
  CheckDerKey(pool, data, size);
  CheckBareModulus(&state, data, size);
  return 0;
}
