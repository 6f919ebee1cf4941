// Hashing and RSA-2048 verification of the signature service beside its peers, in one run:
// OpenSSL's libcrypto, mbedTLS (Debian's libmbedtls) and the service's own LibTomMath build.
// The pairs are compared by scripts/bench; every peer gets the work the service gets: RSA keys
// arrive as a bare modulus, so the OpenSSL and mbedTLS figures build their key from it per call.
#include <benchmark/benchmark.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/guids.h"
#include "sigverify/bignum_alloc.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/service_state.h"
#include "sigverify/work_pool.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kLargest = 16 * 1024;

const Bytes& Buffer() {
  static const Bytes buffer = [] {
    Bytes b(kLargest);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
  }();
  return buffer;
}

// ---- Hashes at 64 B, 1 KiB and 16 KiB -------------------------------------------------------

template <typename Hash>
void HashLoop(benchmark::State& state, Hash hash) {
  const size_t size = static_cast<size_t>(state.range(0));
  const UINT8* data = Buffer().data();
  UINT8 digest[MAX_DIGEST_SIZE];
  for (auto _ : state) {
    hash(data, size, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The service as HashData runs it: the engine the driver entry picks on this processor.
void ServiceHash(benchmark::State& state, const EFI_GUID& guid) {
  SigverifyState service;
  InitSigverifyState(&service);
  service.Sha = DetectShaEngine();
  EFI_GUID algorithm = guid;
  HashLoop(state, [&](const UINT8* data, size_t size, UINT8* digest) {
    UINT8* address = const_cast<UINT8*>(data);
    UINTN length = size;
    (void)service.Protocol.HashData(&service.Protocol, &algorithm, 1, &address, &length, digest);
  });
}

// The portable code alone, whatever the processor has.
template <VOID (*Digest)(UINTN, const UINT8* const*, const UINTN*, UINT8*)>
void PortableHash(benchmark::State& state) {
  HashLoop(state, [](const UINT8* data, size_t size, UINT8* digest) {
    UINTN length = size;
    Digest(1, &data, &length, digest);
  });
}

void OpenSslHash(benchmark::State& state, const EVP_MD* md) {
  HashLoop(state, [md](const UINT8* data, size_t size, UINT8* digest) {
    unsigned int n = 0;
    EVP_Digest(data, size, digest, &n, md, nullptr);
  });
}

void BM_Sha256_Sigverify(benchmark::State& s) { ServiceHash(s, EFI_HASH_ALGORITHM_SHA256_GUID); }
void BM_Sha256_SigverifyPortable(benchmark::State& s) { PortableHash<Sha256Digest>(s); }
void BM_Sha256_OpenSsl(benchmark::State& s) { OpenSslHash(s, EVP_sha256()); }
void BM_Sha256_MbedTls(benchmark::State& s) {
  HashLoop(s, [](const UINT8* d, size_t n, UINT8* out) { mbedtls_sha256_ret(d, n, out, 0); });
}
void BM_Sha1_Sigverify(benchmark::State& s) { ServiceHash(s, EFI_HASH_ALGORITHM_SHA1_GUID); }
void BM_Sha1_SigverifyPortable(benchmark::State& s) { PortableHash<Sha1Digest>(s); }
void BM_Sha1_OpenSsl(benchmark::State& s) { OpenSslHash(s, EVP_sha1()); }
void BM_Sha1_MbedTls(benchmark::State& s) {
  HashLoop(s, [](const UINT8* d, size_t n, UINT8* out) { mbedtls_sha1_ret(d, n, out); });
}
void BM_Sha512_Sigverify(benchmark::State& s) { ServiceHash(s, EFI_HASH_ALGORITHM_SHA512_GUID); }
void BM_Sha512_OpenSsl(benchmark::State& s) { OpenSslHash(s, EVP_sha512()); }
void BM_Sha512_MbedTls(benchmark::State& s) {
  HashLoop(s, [](const UINT8* d, size_t n, UINT8* out) { mbedtls_sha512_ret(d, n, out, 0); });
}

#define HASH_SIZES Arg(64)->Arg(1024)->Arg(16384)
BENCHMARK(BM_Sha256_Sigverify)->HASH_SIZES;
BENCHMARK(BM_Sha256_SigverifyPortable)->HASH_SIZES;
BENCHMARK(BM_Sha256_OpenSsl)->HASH_SIZES;
BENCHMARK(BM_Sha256_MbedTls)->HASH_SIZES;
BENCHMARK(BM_Sha1_Sigverify)->HASH_SIZES;
BENCHMARK(BM_Sha1_SigverifyPortable)->HASH_SIZES;
BENCHMARK(BM_Sha1_OpenSsl)->HASH_SIZES;
BENCHMARK(BM_Sha1_MbedTls)->HASH_SIZES;
BENCHMARK(BM_Sha512_Sigverify)->HASH_SIZES;
BENCHMARK(BM_Sha512_OpenSsl)->HASH_SIZES;
BENCHMARK(BM_Sha512_MbedTls)->HASH_SIZES;

// ---- RSA-2048, e = 65537, PKCS#1 v1.5 over a SHA-256 digest ---------------------------------

struct RsaFixture {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  Bytes modulus, publicKeyDer, digest, signature;
  const Bytes exponent = {0x01, 0x00, 0x01};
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
// and a SHA-256 digest (its pool resets and key set-up included).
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

// Bare mp_exptmod of the service's own LibTomMath build (60-bit digits, Debian's flags): the
// floor of the raw-key call, with the numbers already loaded.
void BM_Rsa2048Exptmod_LibTomMath(benchmark::State& state) {
  const RsaFixture& f = Rsa();
  PoolReset(f.pool);
  BignumPoolScope scope(f.pool);
  mp_int n, e, s, m;
  if (mp_init(&n) != MP_OKAY || mp_init(&e) != MP_OKAY || mp_init(&s) != MP_OKAY ||
      mp_init(&m) != MP_OKAY || mp_from_ubin(&n, f.modulus.data(), f.modulus.size()) != MP_OKAY ||
      mp_from_ubin(&e, f.exponent.data(), f.exponent.size()) != MP_OKAY ||
      mp_from_ubin(&s, f.signature.data(), f.signature.size()) != MP_OKAY) {
    state.SkipWithError("LibTomMath set-up failed");
    return;
  }
  for (auto _ : state) {
    if (mp_exptmod(&s, &e, &n, &m) != MP_OKAY) state.SkipWithError("mp_exptmod failed");
    benchmark::DoNotOptimize(m.dp);
  }
  mp_clear(&m);
  mp_clear(&s);
  mp_clear(&e);
  mp_clear(&n);
  PoolReset(f.pool);
}

// EVP_PKEY_verify of the fixture's PKCS#1 v1.5 SHA-256 signature, a context per signature.
int OpenSslVerify(EVP_PKEY* key, const RsaFixture& f) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  const int r = EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.digest.data(),
                                f.digest.size());
  EVP_PKEY_CTX_free(ctx);
  return r;
}

// OpenSSL given what the service is given: a key built from the modulus for every signature.
void BM_Rsa2048VerifyFreshKey_OpenSsl(benchmark::State& state) {
  const RsaFixture& f = Rsa();
  for (auto _ : state) {
    BIGNUM* n = BN_bin2bn(f.modulus.data(), static_cast<int>(f.modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(f.exponent.data(), static_cast<int>(f.exponent.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(fromData);
    EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params);
    const int r = OpenSslVerify(key, f);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(e);
    BN_free(n);
    if (r != 1) state.SkipWithError("verification failed");
  }
}

// OpenSSL with the key already loaded (its best case; no service call looks like this).
void BM_Rsa2048VerifyLoadedKey_OpenSsl(benchmark::State& state) {
  const RsaFixture& f = Rsa();
  for (auto _ : state) {
    if (OpenSslVerify(f.key.get(), f) != 1) state.SkipWithError("verification failed");
  }
}

// mbedTLS, also with a key built from the modulus for every signature.
void BM_Rsa2048VerifyFreshKey_MbedTls(benchmark::State& state) {
  const RsaFixture& f = Rsa();
  for (auto _ : state) {
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    int r = mbedtls_rsa_import_raw(&rsa, f.modulus.data(), f.modulus.size(), nullptr, 0, nullptr, 0,
                                   nullptr, 0, f.exponent.data(), f.exponent.size());
    if (r == 0) r = mbedtls_rsa_complete(&rsa);
    if (r == 0) {
      r = mbedtls_rsa_pkcs1_verify(&rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                   static_cast<unsigned int>(f.digest.size()), f.digest.data(),
                                   f.signature.data());
    }
    mbedtls_rsa_free(&rsa);
    if (r != 0) state.SkipWithError("verification failed");
  }
}

BENCHMARK(BM_Rsa2048VerifyRawKey_Sigverify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048VerifyDerKey_Sigverify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048Exptmod_LibTomMath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048VerifyFreshKey_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048VerifyLoadedKey_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048VerifyFreshKey_MbedTls)->Unit(benchmark::kMicrosecond);

}  // namespace
