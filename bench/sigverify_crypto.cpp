// Hash throughput on 16 KiB buffers and RSA-2048 verification of the signature service, with
// OpenSSL's libcrypto measured in the same run as the peer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/guids.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/service_state.h"
#include "sigverify/work_pool.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBufferSize = 16 * 1024;

const Bytes& Buffer() {
  static const Bytes buffer = [] {
    Bytes b(kBufferSize);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
  }();
  return buffer;
}

using HashFn = VOID (*)(UINTN, const UINT8* const*, const UINTN*, UINT8*);

void OurHash(benchmark::State& state, HashFn hash) {
  const UINT8* addr = Buffer().data();
  const UINTN length = Buffer().size();
  UINT8 digest[MAX_DIGEST_SIZE];
  for (auto _ : state) {
    hash(1, &addr, &length, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

void OpenSslHash(benchmark::State& state, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_Digest(Buffer().data(), Buffer().size(), digest, &size, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

void BM_Sha256_Sigverify(benchmark::State& s) { OurHash(s, Sha256Digest); }
void BM_Sha256_OpenSsl(benchmark::State& s) { OpenSslHash(s, EVP_sha256()); }
void BM_Sha1_Sigverify(benchmark::State& s) { OurHash(s, Sha1Digest); }
void BM_Sha1_OpenSsl(benchmark::State& s) { OpenSslHash(s, EVP_sha1()); }
void BM_Sha512_Sigverify(benchmark::State& s) { OurHash(s, Sha512Digest); }
void BM_Sha512_OpenSsl(benchmark::State& s) { OpenSslHash(s, EVP_sha512()); }

BENCHMARK(BM_Sha256_Sigverify);
BENCHMARK(BM_Sha256_OpenSsl);
BENCHMARK(BM_Sha1_Sigverify);
BENCHMARK(BM_Sha1_OpenSsl);
BENCHMARK(BM_Sha512_Sigverify);
BENCHMARK(BM_Sha512_OpenSsl);

// One RSA-2048 key (e = 65537) with a PKCS#1 v1.5 SHA-256 signature over the buffer.
struct RsaFixture {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  Bytes modulus, publicKeyDer, digest, signature;
  std::vector<uint8_t> poolBlock = std::vector<uint8_t>(POOL_BLOCK_SIZE);
  WorkPool* pool = PoolFormat(poolBlock.data());

  RsaFixture() {
    if (!key) throw std::runtime_error("EVP_RSA_gen");
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key.get(), "n", &n);
    modulus.resize(BN_num_bytes(n));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    unsigned char* der = nullptr;
    const int derSize = i2d_PublicKey(key.get(), &der);
    publicKeyDer.assign(der, der + derSize);
    OPENSSL_free(der);
    digest.resize(32);
    unsigned int size = 0;
    EVP_Digest(Buffer().data(), Buffer().size(), digest.data(), &size, EVP_sha256(), nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t sigSize = 0;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    EVP_PKEY_sign(ctx, nullptr, &sigSize, digest.data(), digest.size());
    signature.resize(sigSize);
    EVP_PKEY_sign(ctx, signature.data(), &sigSize, digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
  }
};

const RsaFixture& Rsa() {
  static const RsaFixture fixture;
  return fixture;
}

// The protocol's raw-key slot as varstore_smm calls it: VerifyPkcs1Signature with the modulus
// and a SHA-256 digest (its pool resets included).
void BM_Rsa2048VerifyRawKey_Sigverify(benchmark::State& state) {
  const RsaFixture& f = Rsa();
  SigverifyState service;
  InitSigverifyState(&service);
  service.Pool = f.pool;
  Bytes modulus = f.modulus, digest = f.digest, signature = f.signature;
  CryptoBlob key = {EFI_CERT_RSA2048_GUID, static_cast<UINT32>(modulus.size()), modulus.data()};
  CryptoBlob d = {EFI_HASH_ALGORITHM_SHA256_GUID, static_cast<UINT32>(digest.size()),
                  digest.data()};
  for (auto _ : state) {
    const EFI_STATUS status = VerifyPkcs1Signature(&service.Protocol, &key, &d, signature.data(),
                                                   signature.size(), PKCS1_FLAG_V15);
    if (status != EFI_SUCCESS) state.SkipWithError("verification failed");
  }
}

// The certificate path: key from the DER RSAPublicKey, decode, strict DigestInfo check.
void BM_Rsa2048VerifyDerKey_Sigverify(benchmark::State& state) {
  const RsaFixture& f = Rsa();
  for (auto _ : state) {
    PoolReset(f.pool);
    RsaPublicKey* key = RsaKeyFromDer(f.pool, f.publicKeyDer.data(), f.publicKeyDer.size());
    const int r = Pkcs1V15VerifyDigest(f.pool, key, f.signature.data(), f.signature.size(),
                                       DIGEST_SHA256, f.digest.data(), f.digest.size());
    RsaFreeKey(key);
    PoolReset(f.pool);
    if (r != 0) state.SkipWithError("verification failed");
  }
}

// OpenSSL with the key already loaded: a verify context per signature.
void BM_Rsa2048Verify_OpenSsl(benchmark::State& state) {
  const RsaFixture& f = Rsa();
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key.get(), nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    const int r = EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.digest.data(),
                                  f.digest.size());
    EVP_PKEY_CTX_free(ctx);
    if (r != 1) state.SkipWithError("verification failed");
  }
}

BENCHMARK(BM_Rsa2048VerifyRawKey_Sigverify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048VerifyDerKey_Sigverify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048Verify_OpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace
