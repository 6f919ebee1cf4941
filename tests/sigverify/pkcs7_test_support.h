// Helpers of the PKCS#7 and protocol tests: fixture loading, a service state with its own work
// pool, digests through OpenSSL, and access to the signature value inside a SignedData.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "sigverify/protocol.h"
#include "sigverify/service_state.h"
#include "sigverify/work_pool.h"
#include "tests/sigverify/crypto_test_support.h"

namespace pkcs7test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes Fixture(const std::string& name) {
  return ReadFile(std::string(NVRAM_SOURCE_DIR) + "/tests/fixtures/pkcs7/" + name);
}

inline std::string RealworldPath(const std::string& relative) {
  return std::string(NVRAM_TEST_DATA_DIR) + "/realworld/secureboot-objects/" + relative;
}
inline Bytes Realworld(const std::string& relative) { return ReadFile(RealworldPath(relative)); }

inline Bytes Sha256Of(const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

using crypto_test::FromHex;
using crypto_test::OpenSslDigest;
inline std::string Hex(const uint8_t* p, size_t n) { return crypto_test::ToHex(p, n); }
inline std::string Hex(const Bytes& b) { return crypto_test::ToHex(b); }

// Position of `needle` in `hay`, or npos.
inline size_t Find(const Bytes& hay, const uint8_t* needle, size_t n) {
  if (n == 0 || n > hay.size()) return std::string::npos;
  for (size_t i = 0; i + n <= hay.size(); ++i) {
    if (std::memcmp(hay.data() + i, needle, n) == 0) return i;
  }
  return std::string::npos;
}

// A formatted 64 KiB work pool.
class Pool {
 public:
  Pool() : block_(static_cast<uint8_t*>(std::aligned_alloc(16, POOL_BLOCK_SIZE))) {
    pool_ = PoolFormat(block_.get());
  }
  operator WorkPool*() const { return pool_; }
  WorkPool* get() const { return pool_; }
  const uint8_t* block() const { return block_.get(); }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> block_;
  WorkPool* pool_ = nullptr;
};

// The service's state as the driver entry leaves it, with a test pool and a caller allocator
// that records what it hands out.
class Service {
 public:
  Service() {
    InitSigverifyState(&state_);
    state_.Pool = pool_.get();
    state_.AllocateCallerBuffer = &Service::Allocate;
    state_.AllocatorContext = this;
  }
  ~Service() {
    for (void* p : handed_) std::free(p);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  SignatureVerificationProtocol* protocol() { return &state_.Protocol; }
  SigverifyState* state() { return &state_; }
  const Pool& pool() const { return pool_; }
  bool failAllocations = false;

  EFI_STATUS Pkcs7(const Bytes& p7, const Bytes* trusted, UINT8** data, UINTN* size, UINT8 op) {
    return state_.Protocol.Pkcs7Verify(
        &state_.Protocol, const_cast<UINT8*>(p7.data()), p7.size(),
        trusted != nullptr ? const_cast<UINT8*>(trusted->data()) : nullptr,
        trusted != nullptr ? trusted->size() : 0, data, size, op, 1);
  }

  // Code 1 with the given content digest (or content) as *Data.
  EFI_STATUS Verify(const Bytes& p7, const Bytes* trusted, const Bytes& content,
                    UINT8 op = Pkcs7OpVerify) {
    Bytes copy = content;
    UINT8* data = copy.data();
    UINTN size = copy.size();
    return Pkcs7(p7, trusted, &data, &size, op);
  }

 private:
  static VOID* Allocate(VOID* context, UINTN size) {
    auto* self = static_cast<Service*>(context);
    if (self->failAllocations) return nullptr;
    void* p = std::malloc(size);
    self->handed_.push_back(p);
    return p;
  }
  Pool pool_;
  SigverifyState state_;
  std::vector<void*> handed_;
};

inline bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace pkcs7test
