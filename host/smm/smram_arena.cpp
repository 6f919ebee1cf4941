#include "host/smm/smram_arena.h"

#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "host/asan_poison.h"

namespace host {
namespace {

constexpr size_t kPageSize = 0x1000;
constexpr size_t kPoolGranule = 16;
constexpr size_t kPoolRedZone = 16;  // poisoned bytes after every pool block
constexpr uint8_t kFreshFill = 0xAF;  // what uninitialised SMRAM reads as
constexpr uint8_t kFreedFill = 0xDF;

// With granule 16, 20 gives 35 / 16 * 16 = 32; exact multiples and 0 are unchanged.
size_t RoundUp(size_t value, size_t granule) { return (value + granule - 1) / granule * granule; }

}  // namespace

SmramArena::SmramArena(SmramLayout layout) : layout_(layout) {
  if (layout.range_count == 0) layout_.range_count = 1;
  size_ = RoundUp(layout.pool_bytes, kPageSize) + RoundUp(layout.page_bytes, kPageSize);
  if (size_ == 0) throw std::invalid_argument("SMRAM arena needs a size");
  void* region = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<uint8_t*>(region);
#ifdef MADV_HUGEPAGE
  // Only advice: a kernel without transparent huge pages serves 4 KiB pages as before.
  if (layout.huge_pages) (void)madvise(region, size_, MADV_HUGEPAGE);
#endif
  pool_ = Area{0, RoundUp(layout.pool_bytes, kPageSize), kPoolGranule, {}};
  pages_ = Area{pool_.size, RoundUp(layout.page_bytes, kPageSize), kPageSize, {}};
  if (pool_.size != 0) pool_.free[pool_.start] = pool_.size;
  if (pages_.size != 0) pages_.free[pages_.start] = pages_.size;
  HOST_POISON(base_, size_);
}

SmramArena::~SmramArena() {
  // The shadow state belongs to the addresses, so it is cleared before another mapping can reuse
  // them.
  HOST_UNPOISON(base_, size_);
  munmap(base_, size_);
}

std::vector<EFI_SMRAM_DESCRIPTOR> SmramArena::Descriptors() const {
  std::vector<EFI_SMRAM_DESCRIPTOR> ranges;
  size_t count = layout_.range_count;
  size_t pages = size_ / kPageSize;
  if (count > pages) count = pages;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    // The last range takes the remainder: ten pages in three ranges give 3, 3 and 4.
    size_t length = (i + 1 == count) ? size_ - offset : (pages / count) * kPageSize;
    uint64_t start = reinterpret_cast<uintptr_t>(base_) + offset;
    ranges.push_back({start, start, length, EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED});
    offset += length;
  }
  return ranges;
}

bool SmramArena::Contains(const void* p) const {
  auto address = reinterpret_cast<uintptr_t>(p);
  auto start = reinterpret_cast<uintptr_t>(base_);
  return address >= start && address - start < size_;
}

bool SmramArena::Overlaps(uint64_t address, uint64_t length) const {
  uint64_t start = reinterpret_cast<uintptr_t>(base_);
  uint64_t last = start + size_ - 1;
  if (length == 0) return address >= start && address <= last;
  uint64_t end = 0;
  // Working with the last byte lets a range end exactly at the top of the address space; one that
  // wraps past it counts as overlapping.
  if (__builtin_add_overflow(address, length - 1, &end)) return true;
  return address <= last && start <= end;
}

std::optional<size_t> SmramArena::Take(Area& area, size_t length) {
  for (auto it = area.free.begin(); it != area.free.end(); ++it) {
    if (it->second < length) continue;
    size_t offset = it->first;
    size_t rest = it->second - length;
    // The map is keyed by offset, so the lowest hole that fits is cut from its front and the rest
    // re-entered under a new key.
    area.free.erase(it);
    if (rest != 0) area.free[offset + length] = rest;
    return offset;
  }
  return std::nullopt;
}

void SmramArena::Give(Area& area, size_t offset, size_t length) {
  // Merges with the hole above, then the one below, so no two holes ever touch. Giving back
  // 0x10..0x2F between holes 0x00..0x0F and 0x30..0x3F leaves one hole of 0x40 bytes.
  auto next = area.free.lower_bound(offset);
  if (next != area.free.end() && offset + length == next->first) {
    length += next->second;
    next = area.free.erase(next);
  }
  if (next != area.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      prev->second += length;
      return;
    }
  }
  area.free[offset] = length;
}

void SmramArena::Fill(size_t offset, int value, size_t length) {
  auto start = std::chrono::steady_clock::now();
  std::memset(base_ + offset, value, length);
  fill_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

EFI_STATUS SmramArena::AllocatePool(size_t size, void** block) {
  if (block == nullptr) return EFI_INVALID_PARAMETER;
  *block = nullptr;
  if (pool_hook_) pool_hook_();
  if (pool_budget_ && *pool_budget_ == 0) return EFI_OUT_OF_RESOURCES;
  if (size > pool_.size) return EFI_OUT_OF_RESOURCES;
  size_t reserved = RoundUp(size + kPoolRedZone, kPoolGranule);
  auto offset = Take(pool_, reserved);
  if (!offset) return EFI_OUT_OF_RESOURCES;
  if (pool_budget_) --*pool_budget_;
  pool_used_[*offset] = {size, reserved};
  HOST_UNPOISON(base_ + *offset, size);
  if (layout_.mark_fresh) Fill(*offset, kFreshFill, size);
  *block = base_ + *offset;
  return EFI_SUCCESS;
}

bool SmramArena::IsPoolBlock(const void* p) const {
  if (!Contains(p)) return false;
  return pool_used_.count(static_cast<const uint8_t*>(p) - base_) != 0;
}

EFI_STATUS SmramArena::FreePool(void* block) {
  if (block == nullptr || !IsPoolBlock(block)) {
    ++bad_frees_;
    return EFI_INVALID_PARAMETER;
  }
  size_t offset = static_cast<uint8_t*>(block) - base_;
  auto [size, reserved] = pool_used_[offset];
  Fill(offset, kFreedFill, size);
  HOST_POISON(base_ + offset, reserved);
  pool_used_.erase(offset);
  Give(pool_, offset, reserved);
  return EFI_SUCCESS;
}

EFI_STATUS SmramArena::AllocatePages(size_t pages, uint64_t* address) {
  if (address == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  if (page_budget_ && *page_budget_ == 0) return EFI_OUT_OF_RESOURCES;
  if (pages > pages_.size / kPageSize) return EFI_OUT_OF_RESOURCES;
  auto offset = Take(pages_, pages * kPageSize);
  if (!offset) return EFI_OUT_OF_RESOURCES;
  if (page_budget_) --*page_budget_;
  page_used_[*offset] = pages;
  HOST_UNPOISON(base_ + *offset, pages * kPageSize);
  if (layout_.mark_fresh) Fill(*offset, kFreshFill, pages * kPageSize);
  *address = reinterpret_cast<uintptr_t>(base_ + *offset);
  return EFI_SUCCESS;
}

// Only whole allocations are given back: a partial free is far more likely a driver bug here.
EFI_STATUS SmramArena::FreePages(uint64_t address, size_t pages) {
  uint64_t start = reinterpret_cast<uintptr_t>(base_);
  auto it = address >= start ? page_used_.find(address - start) : page_used_.end();
  if (it == page_used_.end() || it->second != pages) {
    ++bad_frees_;
    return EFI_NOT_FOUND;
  }
  size_t offset = it->first;
  Fill(offset, kFreedFill, pages * kPageSize);
  HOST_POISON(base_ + offset, pages * kPageSize);
  page_used_.erase(it);
  Give(pages_, offset, pages * kPageSize);
  return EFI_SUCCESS;
}

size_t SmramArena::pool_bytes_in_use() const {
  size_t total = 0;
  for (const auto& [offset, sizes] : pool_used_) total += sizes.first;
  return total;
}

size_t SmramArena::pages_in_use() const {
  size_t total = 0;
  for (const auto& [offset, pages] : page_used_) total += pages;
  return total;
}

}  // namespace host
