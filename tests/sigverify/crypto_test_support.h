// Helpers of the hash, RSA and pool tests: hex and file reading, a work pool in a guarded host
// buffer, the protocol's raw-key call on that pool, and OpenSSL as the signer (private keys exist
// only on the test side).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/guids.h"
#include "sigverify/bignum_alloc.h"
#include "sigverify/bignum_bytes.h"
#include "sigverify/hash.h"
#include "sigverify/rsa.h"
#include "sigverify/service_state.h"
#include "sigverify/work_pool.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline std::string SharedPath(const std::string& relative) {
  return std::string(NVRAM_TEST_DATA_DIR) + "/" + relative;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A work pool inside a larger host buffer whose guard bytes on both sides must stay untouched.
class GuardedPool {
 public:
  static constexpr size_t kGuard = 4096;
  static constexpr uint8_t kGuardByte = 0xA5;

  GuardedPool() : storage_(POOL_BLOCK_SIZE + 2 * kGuard + 64, kGuardByte) {
    // 64-byte aligned start, as firmware pool memory would be.
    uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data()) + kGuard;
    base = (base + 63) & ~uintptr_t{63};
    block_ = reinterpret_cast<uint8_t*>(base);
    std::memset(block_, 0x5A, POOL_BLOCK_SIZE);  // not zero: the first use must reset it
    pool_ = PoolFormat(block_);
  }
  WorkPool* pool() const { return pool_; }
  uint8_t* block() const { return block_; }
  uint8_t* data() const { return block_ + sizeof(WorkPool); }

  bool GuardsIntact() const {
    for (const uint8_t* p = storage_.data(); p < block_; ++p)
      if (*p != kGuardByte) return false;
    for (const uint8_t* p = block_ + POOL_BLOCK_SIZE; p < storage_.data() + storage_.size(); ++p)
      if (*p != kGuardByte) return false;
    return true;
  }
  // After a reset: every byte of the data area zero but the empty descriptor the reset leaves in
  // the first slot, which holds only the address of the data area.
  bool DataAllZero() const {
    const size_t emptySlot = POOL_DATA_SIZE - sizeof(PoolDescriptor);
    for (size_t i = 0; i < emptySlot; ++i)
      if (data()[i] != 0) return false;
    PoolDescriptor expected = {};
    expected.Address = pool_->DataStart;
    return std::memcmp(data() + emptySlot, &expected, sizeof(expected)) == 0;
  }
  // Bytes of the block area (below the descriptors) that are not zero.
  size_t NonZeroBlockBytes() const {
    size_t n = 0;
    const uint8_t* end = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pool_->HighWater));
    for (const uint8_t* p = data(); p < end; ++p) n += *p != 0;
    return n;
  }

 private:
  std::vector<uint8_t> storage_;
  uint8_t* block_;
  WorkPool* pool_;
};

// The protocol's raw-key call VerifyPkcs1Signature (RSA-2048 key GUID, the digest's GUID chosen by
// its length) on a service whose pool is `g`'s. After the call the RSA output buffer and the pool
// must be wiped and the guards intact; the answer is EFI_SUCCESS, EFI_SECURITY_VIOLATION, or
// EFI_INVALID_PARAMETER for a key the public-key policy refuses.
inline EFI_STATUS ProtocolVerifyPkcs1(GuardedPool& g, Bytes modulus, Bytes digest, Bytes sig,
                                      UINT32 flags, const std::string& what = "") {
  SigverifyState state;
  InitSigverifyState(&state);
  state.Pool = g.pool();
  CryptoBlob key = {EFI_CERT_RSA2048_GUID, static_cast<UINT32>(modulus.size()), modulus.data()};
  CryptoBlob d = {digest.size() == SHA1_DIGEST_SIZE ? EFI_HASH_ALGORITHM_SHA1_GUID
                                                    : EFI_HASH_ALGORITHM_SHA256_GUID,
                  static_cast<UINT32>(digest.size()), digest.data()};
  const size_t sigSize = sig.size();
  sig.push_back(0);  // an empty signature still has an address
  const EFI_STATUS status =
      VerifyPkcs1Signature(&state.Protocol, &key, &d, sig.data(), sigSize, flags);
  EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_SECURITY_VIOLATION ||
              status == EFI_INVALID_PARAMETER)
      << what << ": " << status;
  EXPECT_EQ(Bytes(state.RsaOutput, state.RsaOutput + sizeof(state.RsaOutput)),
            Bytes(sizeof(state.RsaOutput), 0))
      << what << ": RSA output left behind";
  EXPECT_TRUE(g.DataAllZero()) << what;  // the call resets the pool on its way out
  EXPECT_TRUE(g.GuardsIntact()) << what;
  return status;
}

// A key of any two numbers, built around the public-key policy: for the tests of the RSA public
// operation itself on moduli and exponents no caller can hand the service. Freed with RsaFreeKey.
inline RsaPublicKey* UncheckedKey(WorkPool* pool, const Bytes& n, const Bytes& e) {
  BignumPoolScope scope(pool);
  auto* key = static_cast<RsaPublicKey*>(PoolAllocate(pool, sizeof(RsaPublicKey)));
  if (key == nullptr) return nullptr;
  key->KeyType = RSA_KEY_PUBLIC;
  key->Pool = pool;
  if (mp_init(&key->N) != MP_OKAY || mp_init(&key->E) != MP_OKAY ||
      BignumFromBytes(&key->N, n.data(), n.size()) != MP_OKAY ||
      BignumFromBytes(&key->E, e.data(), e.size()) != MP_OKAY) {
    ADD_FAILURE() << "no memory for a test key";
    return nullptr;
  }
  return key;
}

// OpenSSL digests by the service's digest codes (0 SHA-1 .. 4 MD5).
inline const EVP_MD* EvpOfCode(uint32_t code) {
  switch (code) {
    case 0: return EVP_sha1();
    case 1: return EVP_sha256();
    case 2: return EVP_sha384();
    case 3: return EVP_sha512();
    case 4: return EVP_md5();
    default: return nullptr;
  }
}

inline Bytes OpenSslDigest(const EVP_MD* md, const uint8_t* data, size_t size) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data, size, out.data(), &n, md, nullptr) != 1)
    throw std::runtime_error("EVP_Digest");
  out.resize(n);
  return out;
}
inline Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data) {
  return OpenSslDigest(md, data.data(), data.size());
}

// An RSA private key made by OpenSSL, to produce signatures and raw blocks for the checks.
class RsaSigner {
 public:
  explicit RsaSigner(unsigned bits) : key_(EVP_RSA_gen(bits), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("EVP_RSA_gen");
  }
  size_t ModulusSize() const { return static_cast<size_t>(EVP_PKEY_get_size(key_.get())); }

  Bytes Modulus() const {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), "n", &n);
    Bytes out(BN_num_bytes(n));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
  }
  // DER RSAPublicKey (PKCS#1).
  Bytes PublicKeyDer() const {
    unsigned char* der = nullptr;
    const int n = i2d_PublicKey(key_.get(), &der);
    if (n <= 0) throw std::runtime_error("i2d_PublicKey");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
  }
  // s = block^d mod n for a block of ModulusSize() bytes (below n).
  Bytes RawSign(const Bytes& block) const {
    return Sign(
        block, [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING); });
  }
  Bytes SignV15(const EVP_MD* md, const Bytes& digest) const {
    return Sign(digest, [md](EVP_PKEY_CTX* ctx) {
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) > 0;
    });
  }
  Bytes SignPss(const EVP_MD* md, const Bytes& digest, int saltLength) const {
    return Sign(digest, [md, saltLength](EVP_PKEY_CTX* ctx) {
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLength) > 0;
    });
  }

 private:
  template <typename Setup>
  Bytes Sign(const Bytes& input, Setup setup) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    size_t size = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !setup(ctx.get()) ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, input.data(), input.size()) != 1) {
      throw std::runtime_error("EVP_PKEY_sign setup");
    }
    Bytes out(size);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &size, input.data(), input.size()) != 1)
      throw std::runtime_error("EVP_PKEY_sign");
    out.resize(size);
    return out;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace crypto_test
