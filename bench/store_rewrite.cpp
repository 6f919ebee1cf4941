// Cost of reclaiming a flash-backed store: compacting a full 64 KiB main store and rewriting it
// into the spare area on the NOR flash simulator, against the same copy into a memory store.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "common/guids.h"
#include "host/firmware/flash_access.h"
#include "host/flash/nor_flash.h"
#include "store/copy_engine.h"
#include "store/flash_store.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "store/service_edge.h"
#include "store/store_reclaim.h"
#include "store/store_set.h"
#include "store/variable_store.h"
#include "tests/store/record_area.h"

namespace {

constexpr UINT64 kFlashBase = 0xFF000000;
constexpr UINTN kAreaSize = 0x10000;
constexpr EFI_GUID kVendor = {0x0BE7C4A1, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Starts from 0xFF, which is how erased NOR flash reads, and fills in only header fields. The
// header length of 72 is also where the first file header is placed, so the two must change
// together.
std::vector<uint8_t> EmptyArea() {
  std::vector<uint8_t> area(kAreaSize, 0xFF);
  WriteLe64(area.data() + kFvLengthOffset, kAreaSize);
  std::copy(kFvSignature, kFvSignature + 4, area.begin() + kFvSignatureOffset);
  WriteLe16(area.data() + kFvHeaderLengthOffset, 72);
  WriteLe16(area.data() + kFvExtHeaderOffsetOffset, 0);
  area[72 + kFfsTypeOffset] = EFI_FV_FILETYPE_RAW;
  area[72 + kFfsStateOffset] = 0xF0;
  return area;
}

// flash is declared before service, which is constructed from it. set and store are given pointers
// to sibling members, so a Rig must stay at the address where it was built.
struct Rig {
  // The primary area is at offset 0 and the spare area at 0x10000.
  host::NorFlash flash{2 * kAreaSize};
  host::FlashAccessService service{flash, kFlashBase};
  ServiceFlags flags{};
  MemoryStoreOps memoryOps{};
  std::vector<uint8_t> scratch = std::vector<uint8_t>(3 * kAreaSize);
  std::vector<uint8_t> image = std::vector<uint8_t>(kAreaSize);
  StoreSet set{};
  FlashStore store{};

  // 100 variables, each then updated until the store is full of superseded values.
  Rig() {
    InitServiceFlags(&flags);
    InitMemoryStoreOps(&memoryOps, &flags, nullptr);
    ScratchInit(&set.Scratch, scratch.data(), static_cast<UINT32>(scratch.size()));
    set.Service = &flags;
    set.MemoryOps = &memoryOps.Ops;
    std::vector<uint8_t> area = EmptyArea();
    flash.Load(0, area.data(), area.size());
    FlashStoreEnvironment environment = {&set.Scratch, &flags, nullptr, nullptr, nullptr};
    InitFlashStore(&store, service.functions(), kFlashBase, kFlashBase + kAreaSize, &environment);
    UINT32 headerSize = 0;
    // Yields the header size that StoreOver takes next, so the areas have to be opened before the
    // store is described.
    store.Ops.OpenAreas(&store.Ops, image.data(), kAreaSize, FALSE, &headerSize);
    VariableStore main = StoreOver(image.data(), kAreaSize, headerSize, STORE_NV, &store.Ops);
    set.MainStore = AppendStoreEntry(&set, &main);
    ScanStoreEnd(set.MainStore);
    std::string value(100, 'v');
    for (int i = 0; i < 100; ++i) Write("Variable" + std::to_string(i), value);
    // Each update carries a new value (an equal one would append nothing).
    for (int round = 0; round < 100000; ++round) {
      std::string next = value;
      // Successive updates of one variable are 100 rounds apart, which moves the first letter by
      // 22 places, so they always differ. Variable0 gets "aa" in round 0 and "wd" in round 100.
      next[0] = static_cast<char>('a' + round % 26);
      next[1] = static_cast<char>('a' + (round / 26) % 26);
      // The first write that does not succeed ends the filling. With 100 value bytes per record, a
      // 65536-byte area takes fewer than 656 writes, so the round limit is only a backstop.
      if (Write("Variable" + std::to_string(round % 100), next) != EFI_SUCCESS) break;
    }
  }

  // Widens the name one character at a time, which is right for ASCII only. The value is stored
  // without a terminator.
  EFI_STATUS Write(const std::string& ascii, const std::string& value) {
    std::u16string name(ascii.begin(), ascii.end());
    return PutRecord(set.MainStore, name, kVendor, kAttributes, value.data(), value.size());
  }
};

void BM_CompactAndRewriteFlashStore(benchmark::State& state) {
  Rig rig;
  // The full state is captured once, and every iteration puts it back, because each needs a full
  // store to reclaim.
  host::FlashSnapshot full = rig.flash.Snapshot();
  std::vector<uint8_t> fullImage = rig.image;
  VariableStore fullMain = *rig.set.MainStore;
  for (auto _ : state) {
    state.PauseTiming();
    rig.flash.Restore(full);
    // The sizes match, so the assignment copies into the existing buffer and pointers into the
    // image stay valid.
    rig.image = fullImage;
    *rig.set.MainStore = fullMain;
    // The area addresses are reset along with the contents, so each iteration again starts with
    // the first area as primary and the second as spare.
    rig.store.PrimaryArea = kFlashBase;
    rig.store.SpareArea = kFlashBase + kAreaSize;
    // Added to an image address, Delta gives the flash address. With the image at 0x1000 it is
    // 0xFEFFF000, so byte 0x1020 maps to 0xFF000020.
    rig.store.Delta = kFlashBase - reinterpret_cast<UINT64>(rig.image.data());
    rig.flash.ResetCounters();
    state.ResumeTiming();
    VariableStore copy;
    EFI_STATUS status =
        CompactStoreCopy(&rig.set, rig.set.MainStore, nullptr, nullptr, nullptr, &copy);
    if (status == EFI_SUCCESS) {
      status = RewriteStore(&rig.set, rig.set.MainStore, &copy, &rig.store.Ops, nullptr);
    }
    ScratchRelease(&rig.set.Scratch, copy.Base);
    if (status != EFI_SUCCESS) state.SkipWithError("compaction or rewrite failed");
  }
  // The counters are reset in every iteration, so these are the figures of the last one, not a
  // total.
  state.counters["flash_programs"] = static_cast<double>(rig.flash.counters().programs);
  state.counters["flash_erases"] = static_cast<double>(rig.flash.counters().erases);
}
BENCHMARK(BM_CompactAndRewriteFlashStore)->Unit(benchmark::kMicrosecond);

// The same compaction alone: what the flash side adds on top of it.
void BM_CompactOnly(benchmark::State& state) {
  // Nothing is restored between iterations: the copy is built apart from the main store and its
  // scratch memory is released each time.
  Rig rig;
  for (auto _ : state) {
    VariableStore copy;
    EFI_STATUS status =
        CompactStoreCopy(&rig.set, rig.set.MainStore, nullptr, nullptr, nullptr, &copy);
    ScratchRelease(&rig.set.Scratch, copy.Base);
    if (status != EFI_SUCCESS) state.SkipWithError("compaction failed");
  }
}
BENCHMARK(BM_CompactOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
