// Pkcs7Verify code 1 on a KEK-style detached signature (signer + KEK CA embedded, the KEK CA as
// anchor): a publisher-signed dbx update. OpenSSL's CMS_verify on the same object in the same run.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "common/guids.h"
#include "tests/sigverify/openssl_cms_peer.h"
#include "tests/sigverify/pkcs7_test_support.h"

namespace {

using pkcs7test::Bytes;
using pkcs7test::Realworld;

struct Object {
  Bytes P7 = Realworld("p7/dbx_x64_kek2023_pr448.p7");
  Bytes P7Wrapped = Realworld("p7/dbx_x64_kek2023_pr448.ci.p7");
  Bytes Signed = Realworld("signed/dbx_x64_kek2023_pr448.tbs");
  Bytes Anchor = Realworld("certs/kek_ms_2k_ca_2023.der");
};

const Object& TheObject() {
  static const Object object;
  return object;
}

void BM_SigverifyPkcs7VerifyDigest(benchmark::State& run) {
  const Object& o = TheObject();
  pkcs7test::Service service;
  SignatureVerificationProtocol* p = service.protocol();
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
  pkcs7test::Service service;
  SignatureVerificationProtocol* p = service.protocol();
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
  pkcs7test::OpenSslCmsPeer peer(o.Anchor);
  for (auto _ : run) {
    bool ok = peer.Accepts(o.P7Wrapped, o.Signed);
    if (!ok) run.SkipWithError("OpenSSL verification failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_OpenSslCmsVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
