// A 4096-bit signature check that no longer fits the work pool: the call answers
// EFI_SECURITY_VIOLATION, touches nothing outside the pool and leaves the pool wiped.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "sigverify/pkcs7_signed_data.h"
#include "tests/sigverify/pkcs7_test_support.h"

namespace {

using pkcs7test::AllZero;
using pkcs7test::Bytes;
using pkcs7test::ReadFile;
using pkcs7test::Service;

std::string X509Fixture(const std::string& name) {
  return std::string(NVRAM_SOURCE_DIR) + "/tests/fixtures/x509/" + name;
}

X509* LoadCertificate(const std::string& path) {
  Bytes der = ReadFile(path);
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

EVP_PKEY* LoadKey(const std::string& path) {
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (in == nullptr) throw std::runtime_error("missing test data file " + path);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return key;
}

// A detached SignedData over content, signed by the 4096-bit fixture root with its own key, which
// also carries `padding` extra copies of the intermediate certificate: each copy is parsed into the
// pool before the signature check runs.
Bytes SignWithPadding(const Bytes& content, int padding) {
  X509* root = LoadCertificate(X509Fixture("root-ca.der"));
  X509* inter = LoadCertificate(X509Fixture("inter-ca.der"));
  EVP_PKEY* key = LoadKey(X509Fixture("keys/root-ca.key"));
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (int i = 0; i < padding; ++i) sk_X509_push(extra, inter);
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  PKCS7* p7 = nullptr;
  if (root != nullptr && inter != nullptr && key != nullptr) {
    p7 = PKCS7_sign(root, key, extra, data, PKCS7_DETACHED | PKCS7_BINARY);
  }
  Bytes der;
  if (p7 != nullptr) {
    unsigned char* out = nullptr;
    int length = i2d_PKCS7(p7, &out);
    if (length > 0) der.assign(out, out + length);
    OPENSSL_free(out);
  }
  PKCS7_free(p7);
  BIO_free(data);
  sk_X509_free(extra);
  EVP_PKEY_free(key);
  X509_free(inter);
  X509_free(root);
  return der;
}

TEST(Pkcs7PoolLimit, A4096BitCheckThatNoLongerFitsThePoolIsRefusedCleanly) {
  const Bytes content = {'p', 'o', 'o', 'l', ' ', 'l', 'i', 'm', 'i', 't'};
  const Bytes digest = pkcs7test::Sha256Of(content);
  const Bytes root = ReadFile(X509Fixture("root-ca.der"));

  ASSERT_FALSE(SignWithPadding(content, 0).empty()) << "OpenSSL could not sign the fixture";
  int firstRefused = -1;
  for (int padding = 0; padding <= 60 && firstRefused < 0; ++padding) {
    Bytes p7 = SignWithPadding(content, padding);
    ASSERT_FALSE(p7.empty());
    Service service;
    EFI_STATUS status = service.Verify(p7, &root, digest);
    ASSERT_TRUE(status == EFI_SUCCESS || status == EFI_SECURITY_VIOLATION)
        << "padding " << padding << ": " << StatusName(status);
    EXPECT_TRUE(AllZero(service.pool().block() + sizeof(WorkPool), POOL_DATA_SIZE - 16))
        << "padding " << padding;
    if (status == EFI_SUCCESS) continue;
    firstRefused = padding;
    // The refusal comes from the signature check, not from parsing: the same input still parses
    // in a pool of the same size.
    pkcs7test::Pool pool;
    EXPECT_NE(ParseSignedData(pool, p7.data(), p7.size()), nullptr) << "padding " << padding;
  }
  ASSERT_GT(firstRefused, 0) << "without padding the 4096-bit signature must verify";
  RecordProperty("first_refused_padding", firstRefused);
}

}  // namespace
