// Helpers of the DER, name and certificate tests: a fresh work pool per test, a small DER builder
// and fixture loading.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "sigverify/work_pool.h"

namespace asn1test {

using Bytes = std::vector<uint8_t>;

// A formatted 64 KiB work pool that lives as long as the object.
class TestPool {
 public:
  // aligned_alloc needs a size that is a multiple of the alignment, which a 64 KiB block is of 16.
  TestPool() : block_(static_cast<uint8_t*>(std::aligned_alloc(16, POOL_BLOCK_SIZE))) {
    pool_ = PoolFormat(block_.get());
  }
  WorkPool* get() const { return pool_; }
  // Lets a test pass the object itself where a WorkPool* is expected; the pointer must not outlive
  // the object.
  operator WorkPool*() const { return pool_; }

 private:
  // Memory from aligned_alloc must go back through free, so the default delete would be wrong
  // here.
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> block_;
  WorkPool* pool_ = nullptr;
};

// Lengths below 0x80 take one byte; longer ones take a count byte with the top bit set, then the
// length big-endian. 300 is 0x012C and gives 82 01 2C.
inline Bytes Header(uint8_t identifier, size_t length) {
  Bytes out{identifier};
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    Bytes digits;
    // Inserting at the front puts the high byte first, and stopping at zero leaves no leading zero
    // byte, as DER's shortest form demands.
    for (size_t n = length; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  return out;
}

inline Bytes Tlv(uint8_t identifier, const Bytes& content) {
  Bytes out = Header(identifier, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
// Parts stay in the order given, so a caller with several must pass them already in DER order.
inline Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Utf8(const std::string& s) { return Tlv(0x0C, Str(s)); }
inline Bytes Printable(const std::string& s) { return Tlv(0x13, Str(s)); }
inline Bytes Null() { return {0x05, 0x00}; }
// The content is used as is: a positive number whose top bit is set needs its own leading zero
// byte.
inline Bytes Int(const Bytes& content) { return Tlv(0x02, content); }
inline Bytes Octets(const Bytes& content) { return Tlv(0x04, content); }
inline Bytes Bits(const Bytes& content) {  // unused-bits byte 0
  Bytes b{0};
  b.insert(b.end(), content.begin(), content.end());
  return Tlv(0x03, b);
}

// OID content bytes from dotted arcs.
inline Bytes OidContent(std::initializer_list<uint64_t> arcs) {
  // Needs at least two arcs, since both are read before any check against the end.
  auto it = arcs.begin();
  // The first two arcs share one value: 2.5 becomes 2 * 40 + 5 = 85, byte 0x55.
  uint64_t first = *it++ * 40;
  first += *it++;
  Bytes out;
  // Collects 7-bit groups from the lowest up, then appends them reversed, so the last byte alone
  // has its top bit clear. 840 gives 48, then 86, written as 86 48; zero still gives one byte.
  auto put = [&out](uint64_t v) {
    Bytes rev{static_cast<uint8_t>(v & 0x7F)};
    for (v >>= 7; v != 0; v >>= 7) rev.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
    out.insert(out.end(), rev.rbegin(), rev.rend());
  };
  put(first);
  for (; it != arcs.end(); ++it) put(*it);
  return out;
}
inline Bytes Oid(std::initializer_list<uint64_t> arcs) { return Tlv(0x06, OidContent(arcs)); }

// One RDN holding one attribute.
inline Bytes Rdn(const Bytes& type, const Bytes& value) { return Set({Seq({type, value})}); }
inline Bytes CommonName(const std::string& s) { return Rdn(Oid({2, 5, 4, 3}), Utf8(s)); }

inline std::string FixturePath(const std::string& name) {
  return std::string(NVRAM_SOURCE_DIR) + "/tests/fixtures/x509/" + name;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Throwing here keeps a missing fixture from passing as empty input.
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes Fixture(const std::string& name) { return ReadFile(FixturePath(name + ".der")); }

}  // namespace asn1test
