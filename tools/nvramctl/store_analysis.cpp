/*
 * Takes a flash image apart without changing it and reports what each variable area holds.
 * AnalyzeImage runs AnalyzeArea on the primary area and, if there is one, the spare, then marks at
 * most one of them as in service. AnalyzeArea copies the area, opens the copy as a store and lets
 * AnalyzeStore collect records, gaps and GUID slots. Chains are resolved after that, because the
 * roles they assign feed the estimate of what a reclaim would gain.
 */
#include "tools/nvramctl/store_analysis.h"

#include <cstring>
#include <map>
#include <set>

#include "common/guid.h"
#include "common/guids.h"
#include "host/store_descriptor.h"
#include "store/flash_store.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "store/store_ops.h"
#include "store/variable_store.h"
#include "tools/nvramctl/text_util.h"

namespace nvramctl {

namespace {

constexpr size_t kNameCapacity = 0x10000;

// `p` must point into the store's own image, at or after its base.
uint64_t OffsetIn(const VariableStore& store, const void* p) {
  return static_cast<uint64_t>(static_cast<const UINT8*>(p) - store.Base);
}

// A store over a private copy of an area image. The memory table is there only so that InitStore
// treats the image as writable (a read-only store would show its whole image as records); the
// analysis never writes.
struct AreaStore {
  // The store keeps a pointer into this buffer and is given the address of `ops`. Once
  // OpenAreaStore has run, the buffer must not be resized nor the struct copied or moved.
  std::vector<uint8_t> bytes;
  MemoryStoreOps ops{};
  VariableStore store{};
};

void OpenAreaStore(AreaStore& s, uint32_t headerSize) {
  InitMemoryStoreOps(&s.ops, nullptr, nullptr);
  s.store = host::StoreOver(s.bytes.data(), s.bytes.size(), headerSize, STORE_NV, &s.ops.Ops);
  ScanStoreEnd(&s.store);
}

std::u16string CopyName(const NvarRecord* record, const VariableStore* store, EFI_GUID* guid) {
  // The capacity is in bytes, so the buffer holds 0x10000 / 2 = 32768 characters. A name that
  // cannot be copied comes back empty, and its record is still listed.
  std::vector<CHAR16> buffer(kNameCapacity / sizeof(CHAR16));
  UINTN size = kNameCapacity;
  if (CopyNameOut(record, store, &size, buffer.data(), guid) != EFI_SUCCESS) return u"";
  return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()));
}

// Data lies between the end of the name, or of the header for a data-only record, and the
// extension at the record's end. If the name ends at 30 in a 60-byte record with a 14-byte
// extension, the data is 60 - 14 - 30 = 16 bytes. A header record without a readable name counts
// as having none.
uint32_t RecordDataSize(const NvarRecord* record) {
  UINTN offset = kNvarHeaderSize;
  if (!IsDataOnly(record)) {
    UINTN nameSize = StoredNameSize(record);
    if (nameSize == 0) return 0;
    offset = RecordNameOffset(record) + nameSize;
  }
  UINTN end = RecordSize(record) - RecordExtSize(record);
  return end > offset ? static_cast<uint32_t>(end - offset) : 0;
}

RecordInfo DescribeRecord(const NvarRecord* record, const VariableStore& store) {
  RecordInfo r{};
  r.offset = OffsetIn(store, record);
  r.size = RecordSize(record);
  r.flags = RecordFlags(record);
  r.data_only = IsDataOnly(record);
  r.live = IsLive(record);
  if (HasSuccessorLink(record)) r.next = RecordNext(record);
  // Until ResolveChains runs, each record is its own chain head and an orphan. Only data-only
  // records can keep that role, since a header record is at least a member of its own chain.
  r.chain_head = r.offset;
  r.in_chain = !r.data_only;
  r.role = RecordRole::kOrphan;
  r.data_size = RecordDataSize(record);
  if (!r.data_only) {
    r.name = CopyName(record, &store, &r.guid);
    if ((r.flags & NVAR_F_GUID_INLINE) == 0) r.guid_index = reinterpret_cast<const UINT8*>(record)[kNvarHeaderSize];
    // Only a data-only record has no attributes, and this one has a header.
    (void)GetRecordAttributes(record, &store, &r.attributes);
  }
  return r;
}

// Follows every header record's chain and gives each record its role.
void ResolveChains(AreaInfo& area, AreaStore& s) {
  std::map<uint64_t, size_t> byOffset;
  for (size_t i = 0; i < area.records.size(); ++i) byOffset[area.records[i].offset] = i;
  for (RecordInfo& head : area.records) {
    if (head.data_only) continue;
    auto* record = reinterpret_cast<NvarRecord*>(s.store.Base + head.offset);
    NvarRecord* last = LastInChain(record, &s.store);
    std::vector<size_t> chain;
    for (NvarRecord* cur = record; cur != nullptr && IsValidRecord(cur, &s.store);) {
      auto it = byOffset.find(OffsetIn(s.store, cur));
      // A link that does not land on the start of a listed record ends the chain here.
      if (it == byOffset.end()) break;
      chain.push_back(it->second);
      if (cur == last || !HasSuccessorLink(cur)) break;
      cur = reinterpret_cast<NvarRecord*>(reinterpret_cast<UINT8*>(cur) + RecordNext(cur));
    }
    for (size_t index : chain) {
      RecordInfo& member = area.records[index];
      member.chain_head = head.offset;
      member.in_chain = true;
      bool current = last != nullptr && member.offset == OffsetIn(s.store, last);
      // A deleted header takes its whole chain with it, whatever the members' own flags say. With
      // a live header at 100 linking to 160 and 200, all live, the record at 200 is current and
      // the other two are superseded; if the header is deleted, all three are.
      if (!head.live || !member.live) {
        member.role = RecordRole::kDeleted;
      } else {
        member.role = current ? RecordRole::kCurrent : RecordRole::kSuperseded;
      }
      if (member.data_only) {
        // A data-only record stores none of these itself, so they come from the header that leads
        // to it.
        member.name = head.name;
        member.guid = head.guid;
        member.attributes = head.attributes;
      }
    }
  }
  // What remains are data-only records that no header reaches: dead ones become deleted, live ones
  // stay orphans.
  for (RecordInfo& r : area.records) {
    if (!r.in_chain && !r.live) r.role = RecordRole::kDeleted;
  }
}

std::vector<VariableInfo> ListVariables(const VariableStore& store) {
  std::vector<VariableInfo> out;
  for (NvarRecord* v = FirstVariable(&store); v != nullptr; v = NextVariable(v, &store)) {
    VariableInfo info{};
    info.name = CopyName(v, &store, &info.guid);
    // A variable's first record is a header record, so its attributes are always there.
    (void)GetRecordAttributes(v, &store, &info.attributes);
    UINT8* data = nullptr;
    UINTN size = 0;
    // The bytes are copied, so the list outlives the store's buffer; FirmwareDefaults depends on
    // that, as its buffer ends with the call. If no value can be read, the variable is listed with
    // empty data.
    if (GetVariableData(v, 0, &store, &data, &size)) info.data.assign(data, data + size);
    info.header_offset = OffsetIn(store, v);
    NvarRecord* last = LastInChain(v, &store);
    info.current_offset = last != nullptr ? OffsetIn(store, last) : info.header_offset;
    VariableAuthInfo auth{};
    GetAuthInfo(v, &store, &auth);
    info.time_based = (auth.AuthAttributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
    info.freshness = auth.Freshness;
    info.records = 1;
    // Counts one record per link on top of the header, so a variable updated twice through two
    // linked records gives 3.
    for (NvarRecord* cur = v; cur != last && cur != nullptr && HasSuccessorLink(cur); ++info.records) {
      cur = reinterpret_cast<NvarRecord*>(reinterpret_cast<UINT8*>(cur) + RecordNext(cur));
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Bytes a rewrite keeps: one header record per live variable with its current value (an
// authenticated variable keeps its extension), and the GUID slots those records still name.
uint64_t ReclaimGain(const AreaInfo& area, const VariableStore& store) {
  // The gain is the record space not kept, plus table slots no kept record names, plus stray
  // slots. With 1000 bytes used, 600 kept, 5 table slots of which 3 are named, and 1 stray slot,
  // it is 400 bytes and 3 slots.
  uint64_t used = area.free_ptr - area.header_size;
  uint64_t kept = 0;
  std::set<unsigned> slots;
  for (const RecordInfo& r : area.records) {
    // A superseded header is still counted, because it carries the variable's name while the
    // current value may sit in a later record of its chain.
    if (r.data_only || r.role == RecordRole::kDeleted || !r.live) continue;
    auto* record = reinterpret_cast<NvarRecord*>(store.Base + r.offset);
    UINT8* data = nullptr;
    UINTN size = 0;
    if (!GetVariableData(record, 0, &store, &data, &size)) continue;
    uint64_t guidBytes = r.guid_index ? kNvarGuidIndexSize : kNvarInlineGuidSize;
    uint64_t ext = (r.flags & NVAR_F_AUTH_WRITE) != 0 ? kNvarHeaderExtSize : 0;
    kept += kNvarHeaderSize + guidBytes + StoredNameSize(record) + size + ext;
    if (r.guid_index) slots.insert(*r.guid_index);
  }
  uint64_t slotGain = area.guid_table.size() > slots.size()
                          ? (area.guid_table.size() - slots.size()) * kNvarGuidSlotSize
                          : 0;
  return (used > kept ? used - kept : 0) + slotGain + area.stray_guid_slots.size() * kNvarGuidSlotSize;
}

// StdDefaults and MfgDefaults as stores embedded in a parent store.
std::vector<DefaultsStoreInfo> EmbeddedDefaults(const VariableStore& parent) {
  std::vector<DefaultsStoreInfo> out;
  for (const CHAR16* name : {kStdDefaultsName, kMfgDefaultsName}) {
    VariableStore embedded{};
    if (!OpenEmbeddedStore(name, &parent, &embedded)) continue;
    DefaultsStoreInfo d;
    // Comparing pointers is enough, as the loop runs over these same two constants.
    d.name = name == kStdDefaultsName ? "StdDefaults" : "MfgDefaults";
    d.variables = ListVariables(embedded);
    out.push_back(std::move(d));
  }
  return out;
}

// The firmware's defaults image, opened the way the driver opens it: a read-only record area.
std::vector<DefaultsStoreInfo> FirmwareDefaults(const std::vector<uint8_t>& image) {
  // The store needs a writable base pointer, which the const image cannot give.
  std::vector<uint8_t> copy = image;
  VariableStore store{};
  store.Base = copy.data();
  store.Size = copy.size();
  store.Flags = kDefaultsStoreFlags;
  InitStore(&store);
  return EmbeddedDefaults(store);
}

void AnalyzeStore(AreaInfo& area, AreaStore& s) {
  VariableStore& store = s.store;
  area.free_ptr = OffsetIn(store, store.FreePtr);
  NvarRecord* first = reinterpret_cast<NvarRecord*>(store.Base + store.HeaderSize);
  NvarRecord* record = IsValidRecord(first, &store) ? first : NextRecord(first, &store);
  uint64_t expected = store.HeaderSize;
  for (; record != nullptr; record = NextRecord(record, &store)) {
    RecordInfo info = DescribeRecord(record, store);
    // `expected` is where the previous record ended, so a later start means bytes that hold no
    // valid record. If one record covers 100 to 150 and the next starts at 180, the range of 30
    // bytes at 150 is noted.
    if (info.offset > expected) area.invalid.push_back({expected, info.offset - expected});
    expected = info.offset + info.size;
    area.records.push_back(std::move(info));
  }
  if (area.free_ptr > expected) area.invalid.push_back({expected, area.free_ptr - expected});
  for (INT16 i = 0; i < store.GuidCount; ++i) {
    EFI_GUID guid;
    const UINT8* slot = GuidSlotAddress(&store, static_cast<UINTN>(i));
    if (slot == nullptr) break;
    std::memcpy(&guid, slot, sizeof(guid));
    area.guid_table.push_back(guid);
  }
  // Slots are laid downwards from the end of the store. This looks past the counted ones for slots
  // that still hold something, and stops at the first slot that is all 0xFF or would reach below
  // the end of the records.
  for (UINTN i = area.guid_table.size(); i < kNvarMaxGuidSlots; ++i) {
    const UINT8* slot = GuidSlotAddress(&store, i);
    if (slot == nullptr || store.Base + store.Size - (i + 1) * kNvarGuidSlotSize < store.FreePtr) break;
    bool erased = true;
    for (UINTN k = 0; k < kNvarGuidSlotSize; ++k) erased = erased && slot[k] == 0xFF;
    if (erased) break;
    EFI_GUID guid;
    std::memcpy(&guid, slot, sizeof(guid));
    area.stray_guid_slots.push_back(guid);
  }
  uint64_t slotsUsed = area.guid_table.size() + area.stray_guid_slots.size();
  // Free space lies between the records growing up and the table growing down. In a store of 1000
  // bytes with three 16-byte slots the table starts at 952, so records ending at 900 leave 52
  // bytes.
  uint64_t tableBottom = store.Size - slotsUsed * kNvarGuidSlotSize;
  area.free_bytes = tableBottom > area.free_ptr ? tableBottom - area.free_ptr : 0;
  // Must precede ReclaimGain, which skips records by the role set here and also needs both slot
  // lists filled above.
  ResolveChains(area, s);
  area.variables = ListVariables(store);
  area.reclaim_gain = ReclaimGain(area, store);
  area.defaults = EmbeddedDefaults(store);
}

// The caller must pass a range that lies inside the image; it is copied without a check.
AreaInfo AnalyzeArea(const std::vector<uint8_t>& image, uint64_t offset, uint32_t size,
                     const char* role) {
  AreaInfo area{};
  area.role = role;
  area.image_offset = offset;
  area.size = size;
  AreaStore s;
  s.bytes.assign(image.begin() + static_cast<std::ptrdiff_t>(offset),
                 image.begin() + static_cast<std::ptrdiff_t>(offset + size));
  area.volume_header_length = static_cast<unsigned>(VolumeHeaderLength(s.bytes.data(), size));
  area.state = AreaState(s.bytes.data(), size);
  area.stored_state = area.volume_header_length != 0
                          ? s.bytes[area.volume_header_length + kFfsStateOffset]
                          : 0xFF;
  area.usable = IsUsableAreaState(area.state);
  // Without a volume header there is no place to look for records, so only the state fields are
  // filled in.
  if (area.volume_header_length == 0) return area;
  area.header_size = area.volume_header_length + static_cast<uint32_t>(kFfsFileHeaderSize);
  OpenAreaStore(s, area.header_size);
  AnalyzeStore(area, s);
  return area;
}

}  // namespace

const char* RecordRoleName(RecordRole role) {
  switch (role) {
    case RecordRole::kCurrent: return "current";
    case RecordRole::kSuperseded: return "superseded";
    case RecordRole::kDeleted: return "deleted";
    case RecordRole::kOrphan: return "orphan";
  }
  return "?";
}

// Null when no area could be chosen. The pointer refers into `areas` and is good only while that
// vector is unchanged.
const AreaInfo* ImageInfo::in_service() const {
  for (const AreaInfo& a : areas) {
    if (a.in_service) return &a;
  }
  return nullptr;
}

std::string AreaStateText(uint8_t state) {
  // Tested first, because this value means the absence of a state and must not be read as bits.
  if (state == kAreaStateNone) return "no state";
  static const BitName kBits[] = {
      {"header construction", EFI_FILE_HEADER_CONSTRUCTION},
      {"header valid", EFI_FILE_HEADER_VALID},
      {"data valid", EFI_FILE_DATA_VALID},
      {"marked for update", EFI_FILE_MARKED_FOR_UPDATE},
      {"deleted", EFI_FILE_DELETED},
      {"header invalid", EFI_FILE_HEADER_INVALID},
      {"bit 6", 0x40},
      {"bit 7", 0x80},
  };
  return BitNamesText(state, kBits, ", ", "empty");
}

std::string AreaStateSummary(uint8_t state) {
  if (!IsUsableAreaState(state)) {
    return (state & EFI_FILE_HEADER_VALID) != 0 && (state & EFI_FILE_DATA_VALID) == 0 ? "being filled"
                                                                                       : "unusable";
  }
  // The deleted bit is tested before the update mark, so a usable area carrying both reads as
  // "superseded" and not "in service".
  if ((state & EFI_FILE_DELETED) != 0) return "superseded";
  if ((state & EFI_FILE_MARKED_FOR_UPDATE) != 0) return "in service";
  return "fresh, not yet taken into service";
}

ImageInfo AnalyzeImage(const std::vector<uint8_t>& image, const ImageLayout& layout,
                       const std::string& path) {
  ImageInfo info;
  info.path = path;
  info.image_size = image.size();
  info.layout = layout;
  info.areas.push_back(AnalyzeArea(image, layout.primary_offset(), layout.area_size, "primary"));
  if (layout.spare) {
    info.areas.push_back(AnalyzeArea(image, layout.spare_offset(), layout.area_size, "spare"));
  }
  if (layout.defaults_image && !layout.defaults_image->empty()) {
    info.firmware_defaults = FirmwareDefaults(*layout.defaults_image);
  }
  bool spareUsable = false;
  // The spare is always at index 1, after the primary. Without one, its state is passed as
  // kAreaStateNone; if neither area is chosen, no flag is set and in_service() gives null.
  uint8_t spareState = info.areas.size() > 1 ? info.areas[1].state : kAreaStateNone;
  bool primaryChosen = ChooseArea(info.areas[0].state, spareState, &spareUsable);
  if (primaryChosen) {
    info.areas[0].in_service = true;
  } else if (spareUsable) {
    info.areas[1].in_service = true;
  }
  return info;
}

}  // namespace nvramctl
