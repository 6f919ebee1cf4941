// Memory for the simulator's large buffers that a machine fills at once at its start (a flash
// part's cells, the non-SMM driver's copy of a store): a large one is mapped on a 2 MiB boundary and
// advised to transparent huge pages, so that filling it costs one fault per 2 MiB instead of one per
// 4 KiB page. It reads as zeros when made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace host {

class LargeBuffer {
 public:
  // Buffers from this size on are worth a huge page (its one fault and 2 MiB of zeroing cost less
  // than the 4 KiB faults of the buffer).
  static constexpr size_t kHugePageFrom = 256u << 10;

  LargeBuffer() = default;
  explicit LargeBuffer(size_t size);
  static LargeBuffer CopyOf(std::span<const uint8_t> bytes);
  // size bytes of value (0xFF: erased flash, an empty store image).
  static LargeBuffer Filled(size_t size, uint8_t value);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  std::vector<uint8_t> ToVector() const { return {begin(), end()}; }

 private:
  void Release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace host
