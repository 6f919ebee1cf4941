// OpenSSL's CMS_verify set up the way the service is compared to it: the one anchor trusted,
// partial chains allowed, no time checks, any purpose, binary detached content. The store is built
// once; each Accepts parses and verifies afresh.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <vector>

namespace pkcs7test {

class OpenSslCmsPeer {
 public:
  explicit OpenSslCmsPeer(const std::vector<uint8_t>& anchorDer) {
    const unsigned char* a = anchorDer.data();
    anchor_ = d2i_X509(nullptr, &a, static_cast<long>(anchorDer.size()));
    store_ = X509_STORE_new();
    X509_STORE_add_cert(store_, anchor_);
    param_ = X509_VERIFY_PARAM_new();
    X509_VERIFY_PARAM_set_flags(param_, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    X509_VERIFY_PARAM_set_purpose(param_, X509_PURPOSE_ANY);
    X509_STORE_set1_param(store_, param_);
  }
  ~OpenSslCmsPeer() {
    X509_VERIFY_PARAM_free(param_);
    X509_STORE_free(store_);
    X509_free(anchor_);
  }
  OpenSslCmsPeer(const OpenSslCmsPeer&) = delete;
  OpenSslCmsPeer& operator=(const OpenSslCmsPeer&) = delete;

  // p7 in ContentInfo form (OpenSSL needs it), over the detached content.
  bool Accepts(const std::vector<uint8_t>& p7, const std::vector<uint8_t>& content) const {
    const unsigned char* p = p7.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(p7.size()));
    if (cms == nullptr) {
      ERR_clear_error();
      return false;
    }
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    int ok = CMS_verify(cms, nullptr, store_, data, nullptr, CMS_BINARY);
    ERR_clear_error();
    BIO_free(data);
    CMS_ContentInfo_free(cms);
    return ok == 1;
  }

 private:
  X509* anchor_ = nullptr;
  X509_STORE* store_ = nullptr;
  X509_VERIFY_PARAM* param_ = nullptr;
};

}  // namespace pkcs7test
