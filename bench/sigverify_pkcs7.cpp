// Pkcs7Verify code 1 on publisher-signed dbx updates, beside OpenSSL's CMS_verify on the same
// objects in the same run: the KEK-style object (signer and KEK CA embedded, the KEK 2023 CA as
// anchor) and the largest revocation-list update (signed string of 21 KiB, the KEK 2011 CA as
// anchor). The fair pair includes the hashing: HashData over the signed string and Pkcs7Verify,
// against CMS_verify, which parses, hashes the content and verifies chain and signature.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "common/guids.h"
#include "sigverify/hash.h"
#include "tests/sigverify/openssl_cms_peer.h"
#include "tests/sigverify/pkcs7_test_support.h"

namespace {

using pkcs7test::Bytes;
using pkcs7test::Realworld;

struct Object {
  Bytes P7, P7Wrapped, Signed, Anchor;
  Object(const std::string& name, const std::string& anchor)
      : P7(Realworld("p7/" + name + ".p7")),
        P7Wrapped(Realworld("p7/" + name + ".ci.p7")),
        Signed(Realworld("signed/" + name + ".tbs")),
        Anchor(Realworld("certs/" + anchor + ".der")) {}
};

const Object& KekStyle() {
  static const Object object("dbx_x64_kek2023_pr448", "kek_ms_2k_ca_2023");
  return object;
}
const Object& LargestDbx() {
  static const Object object("dbx_x64_latest", "kek_ms_ca_2011");
  return object;
}

// A service with the SHA engine its entry would pick on this processor.
struct RunningService {
  pkcs7test::Service service;
  SignatureVerificationProtocol* p = service.protocol();
  RunningService() { reinterpret_cast<SigverifyState*>(p)->Sha = DetectShaEngine(); }
};

// Pkcs7Verify alone, given the digest of the signed string.
void VerifyDigest(benchmark::State& run, const Object& o) {
  RunningService s;
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(o.Signed.data(), o.Signed.size(), digest.data());
  Bytes p7 = o.P7;
  Bytes anchor = o.Anchor;
  for (auto _ : run) {
    UINT8* data = digest.data();
    UINTN size = digest.size();
    EFI_STATUS status = s.p->Pkcs7Verify(s.p, p7.data(), p7.size(), anchor.data(), anchor.size(),
                                         &data, &size, Pkcs7OpVerify, 1);
    if (status != EFI_SUCCESS) run.SkipWithError("verification failed");
    benchmark::DoNotOptimize(status);
  }
}

// As the variable service does it: HashData over the signed string, then Pkcs7Verify.
void HashThenVerify(benchmark::State& run, const Object& o) {
  RunningService s;
  Bytes p7 = o.P7;
  Bytes anchor = o.Anchor;
  Bytes tbs = o.Signed;
  EFI_GUID sha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
  for (auto _ : run) {
    UINT8 digest[32];
    UINT8* fragments[] = {tbs.data()};
    UINTN lengths[] = {tbs.size()};
    (void)s.p->HashData(s.p, &sha256, 1, fragments, lengths, digest);
    UINT8* data = digest;
    UINTN size = sizeof(digest);
    EFI_STATUS status = s.p->Pkcs7Verify(s.p, p7.data(), p7.size(), anchor.data(), anchor.size(),
                                         &data, &size, Pkcs7OpVerify, 1);
    if (status != EFI_SUCCESS) run.SkipWithError("verification failed");
    benchmark::DoNotOptimize(status);
  }
}

// OpenSSL: parse, hash the content and verify the chain and signature, per iteration.
void CmsVerify(benchmark::State& run, const Object& o) {
  pkcs7test::OpenSslCmsPeer peer(o.Anchor);
  for (auto _ : run) {
    bool ok = peer.Accepts(o.P7Wrapped, o.Signed);
    if (!ok) run.SkipWithError("OpenSSL verification failed");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_Pkcs7VerifyDigest_KekStyle_Sigverify(benchmark::State& s) { VerifyDigest(s, KekStyle()); }
void BM_Pkcs7HashThenVerify_KekStyle_Sigverify(benchmark::State& s) {
  HashThenVerify(s, KekStyle());
}
void BM_Pkcs7CmsVerify_KekStyle_OpenSsl(benchmark::State& s) { CmsVerify(s, KekStyle()); }
void BM_Pkcs7VerifyDigest_LargestDbx_Sigverify(benchmark::State& s) {
  VerifyDigest(s, LargestDbx());
}
void BM_Pkcs7HashThenVerify_LargestDbx_Sigverify(benchmark::State& s) {
  HashThenVerify(s, LargestDbx());
}
void BM_Pkcs7CmsVerify_LargestDbx_OpenSsl(benchmark::State& s) { CmsVerify(s, LargestDbx()); }

BENCHMARK(BM_Pkcs7VerifyDigest_KekStyle_Sigverify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pkcs7HashThenVerify_KekStyle_Sigverify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pkcs7CmsVerify_KekStyle_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pkcs7VerifyDigest_LargestDbx_Sigverify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pkcs7HashThenVerify_LargestDbx_Sigverify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pkcs7CmsVerify_LargestDbx_OpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace
