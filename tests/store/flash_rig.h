// A flash-backed main store on the host NOR flash simulator, for the flash store and reclaim
// tests. The flash (the machine) outlives a Boot (the driver state over it), so a test can cut
// power in the middle of a write and boot again over what the flash kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_status.h"
#include "common/endian.h"
#include "common/guids.h"
#include "host/firmware/flash_access.h"
#include "host/flash/nor_flash.h"
#include "platform/outside_protocols.h"
#include "platform/platform_context.h"
#include "store/copy_engine.h"
#include "store/flash_store.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "store/rewrite_timing.h"
#include "store/service_edge.h"
#include "store/store_ops.h"
#include "store/store_reclaim.h"
#include "store/store_set.h"
#include "store/variable_store.h"
#include "tests/store/record_area.h"
#include "tests/support/attributes.h"
#include "varstore/composition.h"

namespace flashrig {

constexpr UINT64 kFlashBase = 0xFFC00000;
constexpr UINTN kAreaSize = 0x4000;
constexpr UINT64 kPrimaryArea = kFlashBase;
constexpr UINT64 kSpareArea = kFlashBase + kAreaSize;
constexpr UINTN kHeaderSize = 72 + 24;
constexpr UINTN kStateOffset = 72 + 23;
constexpr EFI_GUID kVendor = {0x5A1E5A1E, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}};

// Stored State bytes.
constexpr UINT8 kStoredInService = 0xF0;   // 0x0F
constexpr UINT8 kStoredFilling = 0xFC;     // 0x03
constexpr UINT8 kStoredSuperseded = 0xE0;  // 0x1F
constexpr UINT8 kStoredFresh = 0xF8;       // 0x07
constexpr UINT8 kStoredErased = 0xFF;

using VariableMap = std::map<std::u16string, std::string>;

inline std::u16string U16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// The machine's flash and the host's flash-access service over it. The table the driver gets is
// the service's, with one test twist in front of its program call (see reviveAfterFailedProgram);
// the table's functions take no context, so the live machine is found through one pointer.
class FlashMachine {
 public:
  explicit FlashMachine(size_t size = 2 * kAreaSize) : flash(size), service(flash, kFlashBase) {
    Active() = this;
    functions = *service.functions();
    functions.FlashProgram = Program;
  }
  ~FlashMachine() { Active() = nullptr; }
  FlashMachine(const FlashMachine&) = delete;
  FlashMachine& operator=(const FlashMachine&) = delete;

  host::NorFlash flash;
  host::FlashAccessService service;
  FlashFunctions functions{};
  // A program cut short by an injected power loss comes back to life at once: a part that failed
  // half way through a program but can still be read.
  bool reviveAfterFailedProgram = false;

  uint64_t Offset(UINT64 address) const { return address - kFlashBase; }
  uint8_t ByteAt(UINT64 address) const { return flash.data()[Offset(address)]; }
  std::vector<uint8_t> Bytes(UINT64 address, size_t length) const {
    const uint8_t* p = flash.data() + Offset(address);
    return std::vector<uint8_t>(p, p + length);
  }
  void Load(UINT64 address, const std::vector<uint8_t>& bytes) {
    flash.Load(Offset(address), bytes.data(), bytes.size());
  }
  void SetStateByte(UINT64 area, UINT8 stored) {
    flash.Load(Offset(area) + kStateOffset, &stored, 1);
  }
  // Nothing was programmed or erased outside an enable/disable pair or outside the part, and no
  // program asked for a bit to go from 0 back to 1.
  bool KeptTheFlashRules() const {
    return service.protected_write_attempts() == 0 && service.out_of_range_calls() == 0 &&
           flash.program_faults().empty();
  }

 private:
  static FlashMachine*& Active() {
    static FlashMachine* active = nullptr;
    return active;
  }
  static EFI_STATUS EFIAPI Program(UINT64 address, UINTN length, const VOID* source) {
    FlashMachine* m = Active();
    EFI_STATUS status = m->service.functions()->FlashProgram(address, length, source);
    if (EFI_ERROR(status) && m->reviveAfterFailedProgram) {
      m->flash.RestorePower();
      m->flash.ClearInjection();
    }
    return status;
  }
};

// The status codes a boot reported.
struct StatusRecorder {
  std::vector<std::pair<UINT32, UINT32>> codes;
  static void EFIAPI Record(void* context, UINT32 type, UINT32 value) {
    static_cast<StatusRecorder*>(context)->codes.emplace_back(type, value);
  }
  size_t Count(UINT32 type, UINT32 value) const {
    size_t n = 0;
    for (const auto& c : codes) n += (c.first == type && c.second == value) ? 1 : 0;
    return n;
  }
};

// The driver state of one boot over a machine's flash: scratch, set, the flash store and the
// main store's image.
class Boot {
 public:
  explicit Boot(FlashMachine& machine, UINT64 spare = kSpareArea, UINTN size = kAreaSize)
      : machine_(machine), size_(size) {
    InitServiceFlags(&flags);
    codes.Context = &recorder;
    codes.Report = StatusRecorder::Record;
    InitMemoryStoreOps(&memoryOps, &flags, &codes);
    scratch_.assign(3 * (size < 0x1000 ? 0x1000 : size), 0);
    set = StoreSet{};
    ScratchInit(&set.Scratch, scratch_.data(), static_cast<UINT32>(scratch_.size()));
    set.Service = &flags;
    set.ServiceCalls = &VarstoreStoreCalls;
    set.MemoryOps = &memoryOps.Ops;
    image_.assign(size, 0);
    FlashStoreEnvironment environment = {&set.Scratch, &flags, &codes, nullptr, nullptr};
    InitFlashStore(&store, &machine.functions, kPrimaryArea, spare, &environment);
  }

  ServiceFlags flags{};
  StatusRecorder recorder;
  StoreStatusCodes codes{};
  MemoryStoreOps memoryOps{};
  StoreSet set{};
  FlashStore store{};

  UINT8* image() { return image_.data(); }
  UINTN size() const { return size_; }
  VariableStore* main() { return set.MainStore; }

  // Opens the areas and sets the main store up over the image, as bring-up does; withDefaults
  // builds the whole set (main store and its StdDefaults store).
  EFI_STATUS Open(bool noFormat = false, bool withDefaults = false) {
    UINT32 headerSize = 0;
    EFI_STATUS status =
        store.Ops.OpenAreas(&store.Ops, image_.data(), size_, noFormat ? TRUE : FALSE, &headerSize);
    if (EFI_ERROR(status)) return status;
    VariableStore main = StoreOver(image_.data(), size_, headerSize, STORE_NV, &store.Ops);
    if (withDefaults) {
      BuildStoreSet(&set, &main);
      return status;
    }
    set.Count = 0;
    set.MainStore = AppendStoreEntry(&set, &main);
    ScanStoreEnd(set.MainStore);
    return status;
  }

  // The main image equals the area in service on flash.
  bool ImageMatchesFlash() const {
    return machine_.Bytes(store.PrimaryArea, size_) == image_;
  }

 private:
  FlashMachine& machine_;
  UINTN size_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> scratch_;
};

// Sets a variable in a store: a new record, or a data-only update of an existing one.
inline EFI_STATUS Put(VariableStore* store, const std::string& name, const std::string& value) {
  return PutRecord(store, U16(name), kVendor, kNvBsRt, value.data(), value.size());
}

inline EFI_STATUS Delete(VariableStore* store, const std::string& name) {
  std::u16string wide = U16(name);
  NvarRecord* header = FindInStore(wide.c_str(), &kVendor, store, nullptr);
  if (header == nullptr) return EFI_NOT_FOUND;
  return MarkRecordDeleted(store, header);
}

// Every live variable of a store (under any GUID) with its current value.
inline VariableMap ReadAll(VariableStore* store) {
  VariableMap all;
  for (NvarRecord* r = FirstVariable(store); r != nullptr; r = NextVariable(r, store)) {
    CHAR16 name[128];
    UINTN nameSize = sizeof(name);
    EFI_GUID guid;
    if (EFI_ERROR(CopyNameOut(r, store, &nameSize, name, &guid))) continue;
    UINT8* data = nullptr;
    UINTN dataSize = 0;
    if (!GetVariableData(r, 0, store, &data, &dataSize)) continue;
    all[std::u16string(name)] = std::string(reinterpret_cast<char*>(data), dataSize);
  }
  return all;
}

// An NVRAM area image of size bytes: volume header, record file header with the given stored
// State byte, and the variables written in order.
inline std::vector<uint8_t> MakeArea(UINTN size, UINT8 storedState,
                                     const std::vector<std::pair<std::string, std::string>>& vars,
                                     const EFI_GUID& guid = kVendor) {
  std::vector<uint8_t> image(size, 0xFF);
  WriteLe64(image.data() + kFvLengthOffset, size);
  std::copy(kFvSignature, kFvSignature + 4, image.begin() + kFvSignatureOffset);
  WriteLe16(image.data() + kFvHeaderLengthOffset, 72);
  WriteLe16(image.data() + kFvExtHeaderOffsetOffset, 0);
  std::copy(reinterpret_cast<const uint8_t*>(&NvarStoreFileGuid),
            reinterpret_cast<const uint8_t*>(&NvarStoreFileGuid) + 16, image.begin() + 72);
  image[72 + kFfsTypeOffset] = EFI_FV_FILETYPE_RAW;
  WriteLe24(image.data() + 72 + kFfsSizeOffset, static_cast<UINT32>(size - 72));
  image[kStateOffset] = storedState;

  std::vector<AreaVariable> records;
  for (const auto& v : vars) {
    records.push_back({U16(v.first), guid, kNvBsRt, {v.second.begin(), v.second.end()}});
  }
  EXPECT_TRUE(FillRecordArea(&image, kHeaderSize, records));
  return image;
}

inline VariableMap MapOf(const std::vector<std::pair<std::string, std::string>>& vars) {
  VariableMap m;
  for (const auto& v : vars) m[U16(v.first)] = v.second;
  return m;
}

}  // namespace flashrig
