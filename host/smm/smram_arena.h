// SMRAM: one fixed region the host maps at start, split into a pool area and a page area, each
// served by a first-fit allocator. Free memory is poisoned for AddressSanitizer, so a driver
// that reads past a block or uses freed SMRAM is caught. Exhaustion can be injected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "common/efi_status.h"
#include "platform/pi_smm.h"

namespace host {

struct SmramLayout {
  size_t pool_bytes = 8u << 20;
  size_t page_bytes = 24u << 20;
  size_t range_count = 2;  // how many SMRAM descriptors report the region
  // Fresh allocations read as a marker byte, so that a driver using memory it never set shows it in
  // the tests. A machine that only serves the driver (nvramctl) leaves them as the host gives them:
  // pages the driver never writes (most of its scratch room) are then never touched at all.
  bool mark_fresh = true;
  // Ask the kernel to back the region with transparent huge pages: the pages a boot touches then
  // come in a few 2 MiB faults instead of one fault per 4 KiB page (a short-lived machine's start).
  bool huge_pages = false;
};

class SmramArena {
 public:
  explicit SmramArena(SmramLayout layout = {});
  ~SmramArena();
  SmramArena(const SmramArena&) = delete;
  SmramArena& operator=(const SmramArena&) = delete;

  uint8_t* base() const { return base_; }
  size_t size() const { return size_; }
  // The region as contiguous descriptors, lowest first.
  std::vector<EFI_SMRAM_DESCRIPTOR> Descriptors() const;
  bool Contains(const void* p) const;
  // True when [address, address + length) shares a byte with the region.
  bool Overlaps(uint64_t address, uint64_t length) const;

  EFI_STATUS AllocatePool(size_t size, void** block);
  EFI_STATUS FreePool(void* block);
  EFI_STATUS AllocatePages(size_t pages, uint64_t* address);
  EFI_STATUS FreePages(uint64_t address, size_t pages);

  // After n more successful allocations of that kind, every further one fails.
  void ExhaustPoolAfter(size_t n) { pool_budget_ = n; }
  void ExhaustPagesAfter(size_t n) { page_budget_ = n; }
  void ClearExhaustion() { pool_budget_.reset(); page_budget_.reset(); }
  // Runs at every pool allocation, before it is served (a test's chance to act between two
  // steps of SMM code); null: none.
  void set_pool_hook(std::function<void()> hook) { pool_hook_ = std::move(hook); }

  bool IsPoolBlock(const void* p) const;
  size_t pool_blocks() const { return pool_used_.size(); }
  size_t pool_bytes_in_use() const;
  size_t page_allocations() const { return page_used_.size(); }
  size_t pages_in_use() const;
  // Frees of a pointer or page range that was never handed out.
  size_t bad_frees() const { return bad_frees_; }
  // Time spent filling fresh and freed memory with the arena's marker bytes: the simulator's
  // own work, which a bring-up measurement shows apart from the driver's.
  double fill_seconds() const { return fill_seconds_; }

 private:
  struct Area {
    size_t start;  // offset in the region
    size_t size;
    size_t granule;
    std::map<size_t, size_t> free;  // offset -> length
  };
  std::optional<size_t> Take(Area& area, size_t length);
  void Give(Area& area, size_t offset, size_t length);

  SmramLayout layout_;
  std::function<void()> pool_hook_;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  Area pool_{};
  Area pages_{};
  std::map<size_t, std::pair<size_t, size_t>> pool_used_;  // offset -> (requested, reserved)
  std::map<size_t, size_t> page_used_;                     // offset -> pages
  std::optional<size_t> pool_budget_;
  std::optional<size_t> page_budget_;
  size_t bad_frees_ = 0;
  double fill_seconds_ = 0;
  void Fill(size_t offset, int value, size_t length);
};

}  // namespace host
