// Pkcs7Verify code 1 on a KEK-style detached signature (signer + KEK CA embedded, the KEK CA as
// anchor): a publisher-signed dbx update. OpenSSL's CMS_verify on the same object in the same run.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/guids.h"
#include "sigverify/service_state.h"
#include "sigverify/work_pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Read(const std::string& relative) {
  std::string path = std::string(NVRAM_SHARED_DIR) + "/realworld/secureboot-objects/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Object {
  Bytes P7 = Read("p7/dbx_x64_kek2023_pr448.p7");
  Bytes P7Wrapped = Read("p7/dbx_x64_kek2023_pr448.ci.p7");
  Bytes Signed = Read("signed/dbx_x64_kek2023_pr448.tbs");
  Bytes Anchor = Read("certs/kek_ms_2k_ca_2023.der");
};

const Object& TheObject() {
  static const Object object;
  return object;
}

struct ServiceState {
  ServiceState() : block(static_cast<uint8_t*>(std::aligned_alloc(16, POOL_BLOCK_SIZE))) {
    InitSigverifyState(&state);
    state.Pool = PoolFormat(block);
  }
  ~ServiceState() { std::free(block); }
  uint8_t* block;
  SigverifyState state;
};

void BM_SigverifyPkcs7VerifyDigest(benchmark::State& run) {
  const Object& o = TheObject();
  ServiceState service;
  SignatureVerificationProtocol* p = &service.state.Protocol;
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(o.Signed.data(), o.Signed.size(), digest.data());
  Bytes p7 = o.P7;
  Bytes anchor = o.Anchor;
  for (auto _ : run) {
    UINT8* data = digest.data();
    UINTN size = digest.size();
    EFI_STATUS status = p->Pkcs7Verify(p, p7.data(), p7.size(), anchor.data(), anchor.size(),
                                       &data, &size, Pkcs7OpVerify, 1);
    if (status != EFI_SUCCESS) run.SkipWithError("verification failed");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_SigverifyPkcs7VerifyDigest)->Unit(benchmark::kMicrosecond);

// As the variable service does it: HashData over the signed string, then Pkcs7Verify.
void BM_SigverifyHashThenPkcs7Verify(benchmark::State& run) {
  const Object& o = TheObject();
  ServiceState service;
  SignatureVerificationProtocol* p = &service.state.Protocol;
  Bytes p7 = o.P7;
  Bytes anchor = o.Anchor;
  Bytes tbs = o.Signed;
  EFI_GUID sha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
  for (auto _ : run) {
    UINT8 digest[32];
    UINT8* fragments[] = {tbs.data()};
    UINTN lengths[] = {tbs.size()};
    p->HashData(p, &sha256, 1, fragments, lengths, digest);
    UINT8* data = digest;
    UINTN size = sizeof(digest);
    EFI_STATUS status = p->Pkcs7Verify(p, p7.data(), p7.size(), anchor.data(), anchor.size(),
                                       &data, &size, Pkcs7OpVerify, 1);
    if (status != EFI_SUCCESS) run.SkipWithError("verification failed");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_SigverifyHashThenPkcs7Verify)->Unit(benchmark::kMicrosecond);

// OpenSSL: parse, hash the content and verify the chain and signature, per iteration.
void BM_OpenSslCmsVerify(benchmark::State& run) {
  const Object& o = TheObject();
  const unsigned char* a = o.Anchor.data();
  X509* anchor = d2i_X509(nullptr, &a, static_cast<long>(o.Anchor.size()));
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, anchor);
  X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  X509_STORE_set1_param(store, param);
  for (auto _ : run) {
    const unsigned char* p = o.P7Wrapped.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(o.P7Wrapped.size()));
    BIO* content = BIO_new_mem_buf(o.Signed.data(), static_cast<int>(o.Signed.size()));
    int ok = CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY);
    if (ok != 1) run.SkipWithError("OpenSSL verification failed");
    BIO_free(content);
    CMS_ContentInfo_free(cms);
    benchmark::DoNotOptimize(ok);
  }
  X509_VERIFY_PARAM_free(param);
  X509_STORE_free(store);
  X509_free(anchor);
}
BENCHMARK(BM_OpenSslCmsVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
