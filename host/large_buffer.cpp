#include "host/large_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

#include "host/asan_poison.h"

namespace host {
namespace {

constexpr size_t kHugePage = 2u << 20;
constexpr size_t kPage = 4096;

size_t RoundUp(size_t value, size_t granule) { return (value + granule - 1) / granule * granule; }

void* MapAnonymous(size_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

// length bytes (a multiple of the huge page) starting on a huge-page boundary: a mapping one huge
// page longer, with the parts before and after the boundary-aligned run unmapped again.
void* MapHugePageAligned(size_t length) {
  auto* raw = static_cast<uint8_t*>(MapAnonymous(length + kHugePage));
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned != start) munmap(raw, aligned - start);
  size_t tail = kHugePage - (aligned - start);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
#ifdef MADV_HUGEPAGE
  // Only advice: without transparent huge pages the kernel serves 4 KiB pages as it would anyway.
  (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

LargeBuffer::LargeBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  // At least a page more than asked for: the rest of the mapping is no part of the buffer, so that
  // AddressSanitizer catches a read or write past its end (it is never touched otherwise).
  if (size >= kHugePageFrom) {
    mapped_ = RoundUp(size + kPage, kHugePage);
    data_ = static_cast<uint8_t*>(MapHugePageAligned(mapped_));
  } else {
    mapped_ = RoundUp(size + kPage, kPage);
    data_ = static_cast<uint8_t*>(MapAnonymous(mapped_));
  }
  HOST_POISON(data_ + size_, mapped_ - size_);
}

LargeBuffer LargeBuffer::CopyOf(std::span<const uint8_t> bytes) {
  LargeBuffer buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

LargeBuffer LargeBuffer::Filled(size_t size, uint8_t value) {
  LargeBuffer buffer(size);
  if (size != 0) std::memset(buffer.data(), value, size);
  return buffer;
}

LargeBuffer::~LargeBuffer() { Release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void LargeBuffer::Release() {
  if (data_ != nullptr) {
    HOST_UNPOISON(data_, mapped_);
    munmap(data_, mapped_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace host
