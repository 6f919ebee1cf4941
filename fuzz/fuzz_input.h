// Reading a fuzz input as a sequence of small decisions and byte strings, and handing each byte
// string to the code under test in a heap block of exactly its size (so a read one byte past it
// is caught).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace fuzz_input {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - std::min(at_, size_); }
  // The next byte, 0 once the input is used up.
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A length from the next two bytes (little-endian), at most what is left.
  size_t Length() {
    size_t n = Byte();
    n |= static_cast<size_t>(Byte()) << 8;
    return std::min(n, left());
  }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, left());
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class Exact {
 public:
  explicit Exact(const std::vector<uint8_t>& bytes)
      : size_(bytes.size()), block_(new uint8_t[bytes.size()]) {
    if (size_ != 0) std::memcpy(block_.get(), bytes.data(), size_);
  }
  uint8_t* data() { return block_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> block_;
};

}  // namespace fuzz_input
