// Certificate parsing and issued-by verification, with OpenSSL measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sigverify/work_pool.h"
#include "sigverify/x509_cert.h"
#include "tests/sigverify/asn1_test_support.h"

namespace {

using asn1test::Bytes;
using asn1test::Fixture;

// Formatted on first use and then shared by the benchmarks here, so each iteration resets it
// before parsing. aligned_alloc expects the block size to be a multiple of 16.
WorkPool* Pool() {
  static WorkPool* pool = PoolFormat(std::aligned_alloc(16, POOL_BLOCK_SIZE));
  return pool;
}

// d2i_X509 advances the pointer it is given, hence the local copy. The caller owns the result and
// frees it with X509_free.
X509* OpenSsl(const Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

void BM_ParseCertificate(benchmark::State& state, const char* name) {
  Bytes der = Fixture(name);
  for (auto _ : state) {
    PoolReset(Pool());
    benchmark::DoNotOptimize(ParseCertificate(Pool(), der.data(), der.size()));
  }
}

void BM_OpenSslParse(benchmark::State& state, const char* name) {
  Bytes der = Fixture(name);
  // Freeing is part of the timed work, as the pool reset is on the other side.
  for (auto _ : state) X509_free(OpenSsl(der));
}

void BM_VerifyIssuedBy(benchmark::State& state, const char* issuer, const char* subject) {
  Bytes i = Fixture(issuer), s = Fixture(subject);
  for (auto _ : state) {
    // One reset serves both parses; another between them would give up the memory that ci still
    // uses.
    PoolReset(Pool());
    CertificateInfo* ci = ParseCertificate(Pool(), i.data(), i.size());
    CertificateInfo* cs = ParseCertificate(Pool(), s.data(), s.size());
    // Success is 0 here, whereas X509_verify below returns 1.
    if (VerifyIssuedBy(Pool(), ci, cs) != 0) state.SkipWithError("verification failed");
  }
}

void BM_OpenSslVerify(benchmark::State& state, const char* issuer, const char* subject) {
  Bytes i = Fixture(issuer), s = Fixture(subject);
  for (auto _ : state) {
    X509* xi = OpenSsl(i);
    X509* xs = OpenSsl(s);
    // The key is borrowed from xi, so xi is freed only after the check and the key is not freed
    // separately. X509_verify checks the signature alone, not names or validity dates.
    if (X509_verify(xs, X509_get0_pubkey(xi)) != 1) state.SkipWithError("verification failed");
    X509_free(xs);
    X509_free(xi);
  }
}

BENCHMARK_CAPTURE(BM_ParseCertificate, leaf_rsa2048, "leaf");
BENCHMARK_CAPTURE(BM_OpenSslParse, leaf_rsa2048, "leaf");
BENCHMARK_CAPTURE(BM_ParseCertificate, root_rsa4096, "root-ca");
BENCHMARK_CAPTURE(BM_OpenSslParse, root_rsa4096, "root-ca");
// The label names the issuer first, then the subject. Each pair uses the same fixtures, so its two
// results can be compared directly.
BENCHMARK_CAPTURE(BM_VerifyIssuedBy, inter3072_leaf_sha256, "inter-ca", "leaf");
BENCHMARK_CAPTURE(BM_OpenSslVerify, inter3072_leaf_sha256, "inter-ca", "leaf");
BENCHMARK_CAPTURE(BM_VerifyIssuedBy, root4096_inter_sha384, "root-ca", "inter-ca");
BENCHMARK_CAPTURE(BM_OpenSslVerify, root4096_inter_sha384, "root-ca", "inter-ca");
BENCHMARK_CAPTURE(BM_VerifyIssuedBy, v1ca2048_v1leaf_sha256, "v1-ca", "v1-leaf");
BENCHMARK_CAPTURE(BM_OpenSslVerify, v1ca2048_v1leaf_sha256, "v1-ca", "v1-leaf");

}  // namespace
