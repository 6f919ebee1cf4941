#include "store/record_format.h"

#include "common/endian.h"
#include "common/guid.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "store/variable_store.h"

namespace {

const UINT8* Bytes(const NvarRecord* record) { return reinterpret_cast<const UINT8*>(record); }

UINTN Addr(const void* p) { return reinterpret_cast<UINTN>(p); }

// Bytes from the record to the end of the store's record area, or 0 when the record does not lie
// inside it. The area ends at FreePtr, never beyond the image.
UINTN RoomBelowFreePtr(const NvarRecord* record, const VariableStore* store) {
  if (record == nullptr || store == nullptr || store->Base == nullptr) return 0;
  UINTN base = Addr(store->Base);
  UINTN end = Addr(store->FreePtr);
  UINTN imageEnd = 0;
  if (AddOverflows(base, store->Size, &imageEnd)) return 0;
  if (end > imageEnd) end = imageEnd;
  UINTN at = Addr(record);
  if (at < base || at >= end) return 0;
  return end - at;
}

// The record's own length when its header can be read and its Size lies inside the record area
// (what every bounded read of the record relies on), else 0.
UINTN RecordExtent(const NvarRecord* record, const VariableStore* store) {
  UINTN room = RoomBelowFreePtr(record, store);
  if (room < kNvarHeaderSize) return 0;
  UINTN size = RecordSize(record);
  if (size < kNvarMinRecordSize || size > room) return 0;
  return size;
}

UINTN GuidFieldSize(const NvarRecord* record) {
  return (RecordFlags(record) & NVAR_F_GUID_INLINE) != 0 ? kNvarInlineGuidSize : kNvarGuidIndexSize;
}

// Code unit i of a stored name (single-byte characters widen with zero extension), read only
// when it lies below limit (offset from the record); false past it.
bool StoredNameUnit(const NvarRecord* record, UINTN nameOffset, bool ascii, UINTN i, UINTN limit,
                    UINT16* unit) {
  const UINT8* r = Bytes(record);
  if (ascii) {
    if (nameOffset + i >= limit) return false;
    *unit = r[nameOffset + i];
  } else {
    if (nameOffset + 2 * i + 2 > limit) return false;
    *unit = ReadLe16(r + nameOffset + 2 * i);
  }
  return true;
}

// The extension fits the record body when it is at least its two fields and does not reach into
// the header; a record claiming more is malformed.
bool ExtensionFits(const NvarRecord* record, UINTN size) {
  if ((RecordFlags(record) & NVAR_F_EXT_HEADER) == 0) return true;
  UINTN ext = ReadLe16(Bytes(record) + size - 2);
  return ext >= kNvarMinExtSize && ext <= size - kNvarHeaderSize;
}

}  // namespace

UINT16 RecordSize(const NvarRecord* record) { return ReadLe16(record->Size); }
UINT32 RecordNext(const NvarRecord* record) { return ReadLe24(record->Next); }
UINT8 RecordFlags(const NvarRecord* record) { return record->Flags; }
bool HasSuccessorLink(const NvarRecord* record) { return RecordNext(record) < kNvarTornLinkFloor; }
bool RecordSignatureIs(const NvarRecord* record) {
  return CompareMem(record->Signature, kNvarSignature, sizeof(kNvarSignature)) == 0;
}
bool IsDataOnly(const NvarRecord* record) { return (record->Flags & NVAR_F_DATA_ONLY) != 0; }
bool IsLive(const NvarRecord* record) { return (record->Flags & NVAR_F_VALID) != 0; }

UINTN RecordNameOffset(const NvarRecord* record) { return kNvarHeaderSize + GuidFieldSize(record); }

UINTN RecordExtSize(const NvarRecord* record) {
  if ((RecordFlags(record) & NVAR_F_EXT_HEADER) == 0) return 0;
  if (RecordSize(record) < kNvarMinRecordSize) return 0;
  return ReadLe16(Bytes(record) + RecordSize(record) - 2);
}

UINT8 RecordExtFlags(const NvarRecord* record) {
  UINTN ext = RecordExtSize(record);
  UINTN size = RecordSize(record);
  if (ext < kNvarMinExtSize || size < kNvarHeaderSize || ext > size - kNvarHeaderSize) return 0;
  return Bytes(record)[size - ext];
}

UINT8* GuidSlotAddress(const VariableStore* store, UINTN index) {
  if (store == nullptr || store->Base == nullptr || index >= 0x10000) return nullptr;
  UINTN below = (index + 1) * kNvarGuidSlotSize;
  if (store->Size < below || store->Size - below < store->HeaderSize) return nullptr;
  return store->Base + (store->Size - below);
}

const UINT8* RecordGuid(const NvarRecord* record, const VariableStore* store) {
  if (IsDataOnly(record)) return nullptr;
  if ((RecordFlags(record) & NVAR_F_GUID_INLINE) != 0) return Bytes(record) + kNvarHeaderSize;
  return GuidSlotAddress(store, Bytes(record)[kNvarHeaderSize]);
}

UINTN StoredNameSize(const NvarRecord* record) {
  UINTN size = RecordSize(record);
  UINTN offset = RecordNameOffset(record);
  bool ascii = (RecordFlags(record) & NVAR_F_ASCII_NAME) != 0;
  UINT16 unit = 0;
  for (UINTN i = 0; StoredNameUnit(record, offset, ascii, i, size, &unit); ++i) {
    if (unit == 0) return ascii ? i + 1 : 2 * (i + 1);
  }
  return 0;
}

UINT8 RecordChecksum(const NvarRecord* record) {
  if (RecordExtSize(record) == 0 || (RecordExtFlags(record) & NVAR_X_CHECKSUM) == 0) return 0;
  const UINT8* r = Bytes(record);
  UINTN size = RecordSize(record);
  UINT8 sum = static_cast<UINT8>(r[4] + r[5] + r[9]);
  for (UINTN i = kNvarHeaderSize; i < size; ++i) sum = static_cast<UINT8>(sum + r[i]);
  return static_cast<UINT8>(0x100 - sum);
}

bool IsValidRecord(const NvarRecord* record, const VariableStore* store) {
  UINTN room = RoomBelowFreePtr(record, store);
  if (room < kNvarHeaderSize) return false;
  if (!RecordSignatureIs(record) || RecordFlags(record) == 0xFF) return false;
  UINTN size = RecordSize(record);
  if (size < kNvarMinRecordSize || size > kNvarMaxRecordSize || size > room) return false;
  UINT32 next = RecordNext(record);
  if (HasSuccessorLink(record) && (next < size || next > room)) return false;
  if (!ExtensionFits(record, size)) return false;
  if (IsLive(record) && RecordChecksum(record) != 0) return false;
  return true;
}

namespace {

// A successor continues a chain only when it can belong to one: a valid data-only record. A link
// that lands on a header record came from damage, and the chain ends before it.
bool ContinuesChain(const NvarRecord* successor, const VariableStore* store) {
  return IsValidRecord(successor, store) && IsDataOnly(successor);
}

}  // namespace

NvarRecord* LastInChain(NvarRecord* record, const VariableStore* store) {
  if (!IsValidRecord(record, store)) return nullptr;
  NvarRecord* current = record;
  for (;;) {
    if (!HasSuccessorLink(current)) return current;
    UINT32 next = RecordNext(current);
    // Next >= Size >= 11 was checked, so every step moves forward and the walk ends.
    NvarRecord* successor =
        reinterpret_cast<NvarRecord*>(reinterpret_cast<UINT8*>(current) + next);
    if (!ContinuesChain(successor, store)) return current;
    current = successor;
  }
}

NvarRecord* NextRecord(NvarRecord* record, const VariableStore* store) {
  if (record == nullptr || RoomBelowFreePtr(record, store) == 0) return nullptr;
  UINT8* position = reinterpret_cast<UINT8*>(record);
  if (IsValidRecord(record, store)) position += RecordSize(record);
  for (;;) {
    NvarRecord* candidate = reinterpret_cast<NvarRecord*>(position);
    UINTN room = RoomBelowFreePtr(candidate, store);
    if (room == 0) return nullptr;
    if (IsValidRecord(candidate, store)) return candidate;
    // An invalid record with a plausible size (a write cut before its signature) is stepped
    // over; an implausible one ends the walk.
    if (room < kNvarHeaderSize) return nullptr;
    UINTN size = RecordSize(candidate);
    if (size < kNvarMinRecordSize || size == 0xFFFF || room < size) return nullptr;
    position += size;
  }
}

NvarRecord* NextVariable(NvarRecord* record, const VariableStore* store) {
  for (NvarRecord* r = NextRecord(record, store); r != nullptr; r = NextRecord(r, store)) {
    if (IsLive(r) && !IsDataOnly(r)) return r;
  }
  return nullptr;
}

NvarRecord* FirstVariable(const VariableStore* store) {
  if (store == nullptr) return nullptr;
  NvarRecord* first = store->FirstRecord;
  if (IsValidRecord(first, store) && IsLive(first) && !IsDataOnly(first)) return first;
  // An invalid first record with a plausible size does not hide the records after it: the walk
  // steps over it as it steps over any other.
  return NextVariable(first, store);
}

bool RecordMatches(const NvarRecord* record, const CHAR16* name, const EFI_GUID* guid,
                   const VariableStore* store, UINTN* storedNameSize) {
  if (name == nullptr || guid == nullptr) return false;
  UINTN extent = RecordExtent(record, store);
  if (extent == 0 || IsDataOnly(record)) return false;
  UINTN offset = RecordNameOffset(record);
  bool ascii = (RecordFlags(record) & NVAR_F_ASCII_NAME) != 0;
  UINTN i = 0;
  for (;; ++i) {
    UINT16 unit = 0;
    if (!StoredNameUnit(record, offset, ascii, i, extent, &unit)) return false;
    if (unit != NameCodeUnit(name, i)) return false;
    if (unit == 0) break;
  }
  const UINT8* stored = RecordGuid(record, store);
  if (stored == nullptr || !GuidEquals(stored, guid)) return false;
  if (storedNameSize != nullptr) *storedNameSize = ascii ? i + 1 : 2 * (i + 1);
  return true;
}

bool SameVariable(const NvarRecord* a, const VariableStore* storeA, const NvarRecord* b,
                  const VariableStore* storeB) {
  UINTN extentA = RecordExtent(a, storeA);
  UINTN extentB = RecordExtent(b, storeB);
  if (extentA == 0 || extentB == 0 || IsDataOnly(a) || IsDataOnly(b)) return false;
  if (((RecordFlags(a) ^ RecordFlags(b)) & NVAR_F_ASCII_NAME) != 0) return false;
  if (((storeA->Flags ^ storeB->Flags) & STORE_NV) != 0) return false;
  // A record too short for its own GUID field holds no GUID to compare.
  UINTN offsetA = RecordNameOffset(a);
  UINTN offsetB = RecordNameOffset(b);
  if (offsetA >= extentA || offsetB >= extentB) return false;
  const UINT8* guidA = RecordGuid(a, storeA);
  const UINT8* guidB = RecordGuid(b, storeB);
  if (guidA == nullptr || guidB == nullptr || !GuidEquals(guidA, guidB)) return false;
  // Bounded by the shorter of the two remaining lengths: a name that runs past it is no match.
  UINTN remaining = extentA - offsetA < extentB - offsetB ? extentA - offsetA : extentB - offsetB;
  bool ascii = (RecordFlags(a) & NVAR_F_ASCII_NAME) != 0;
  for (UINTN i = 0;; ++i) {
    UINT16 x = 0;
    UINT16 y = 0;
    if (!StoredNameUnit(a, offsetA, ascii, i, offsetA + remaining, &x)) return false;
    if (!StoredNameUnit(b, offsetB, ascii, i, offsetB + remaining, &y)) return false;
    if (x != y) return false;
    if (x == 0) return true;
  }
}

bool GetVariableData(NvarRecord* record, UINTN storedNameSize, const VariableStore* store,
                     UINT8** data, UINTN* dataSize) {
  NvarRecord* last = LastInChain(record, store);
  if (last == nullptr) return false;
  UINTN offset = kNvarHeaderSize;
  if (!IsDataOnly(last)) {
    UINTN nameSize = (last == record && storedNameSize != 0) ? storedNameSize : StoredNameSize(last);
    if (nameSize == 0) return false;
    offset = RecordNameOffset(last) + nameSize;
  }
  UINTN size = RecordSize(last);
  UINTN ext = RecordExtSize(last);
  // A name or extension that claims the bytes of the other leaves no value to read.
  if (offset > size || ext > size - offset) return false;
  if (data != nullptr) *data = reinterpret_cast<UINT8*>(last) + offset;
  if (dataSize != nullptr) *dataSize = size - ext - offset;
  return true;
}

EFI_STATUS GetRecordAttributes(const NvarRecord* record, const VariableStore* store,
                               UINT32* attributes) {
  if (record == nullptr || store == nullptr || attributes == nullptr || IsDataOnly(record)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 flags = RecordFlags(record);
  UINT32 result = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if ((flags & NVAR_F_RUNTIME) != 0) result |= EFI_VARIABLE_RUNTIME_ACCESS;
  if ((store->Flags & STORE_NV) != 0) result |= EFI_VARIABLE_NON_VOLATILE;
  if ((flags & NVAR_F_HW_ERROR) != 0) result |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if ((flags & NVAR_F_AUTH_WRITE) != 0) result |= RecordExtFlags(record) & NVAR_X_AUTH_MASK;
  *attributes = result;
  return EFI_SUCCESS;
}

UINTN VolumeHeaderLength(const UINT8* image, UINTN imageSize) {
  if (image == nullptr || imageSize < kFvHeaderLength) return 0;
  if (CompareMem(image + kFvSignatureOffset, kFvSignature, sizeof(kFvSignature)) != 0) return 0;
  if (ReadLe16(image + kFvHeaderLengthOffset) != kFvHeaderLength) return 0;
  UINTN extOffset = ReadLe16(image + kFvExtHeaderOffsetOffset);
  UINTN length = kFvHeaderLength;
  if (extOffset != 0) {
    if (extOffset < 72 || extOffset > 212 || extOffset + 0x14 > imageSize) return 0;
    UINTN extSize = ReadLe32(image + extOffset + 0x10);
    if (extSize < 20 || extSize > 160) return 0;
    length = (extOffset + extSize + 7) & ~static_cast<UINTN>(7);
  }
  // The file header with the area state must lie inside the image as well.
  if (length + kFfsFileHeaderSize > imageSize) return 0;
  return length;
}

UINT8 AreaState(const UINT8* image, UINTN imageSize) {
  UINTN length = VolumeHeaderLength(image, imageSize);
  if (length == 0) return kAreaStateNone;
  UINT8 stored = image[length + kFfsStateOffset];
  if (stored == 0xFF) return kAreaStateNone;
  return static_cast<UINT8>(~stored);
}

namespace {

UINT16 VolumeHeaderSum(const UINT8* header) {
  UINT16 sum = 0;
  for (UINTN i = 0; i < kFvHeaderLength; i += 2) sum = static_cast<UINT16>(sum + ReadLe16(header + i));
  return sum;
}

}  // namespace

bool VolumeHeaderSumsToZero(const UINT8* header) { return VolumeHeaderSum(header) == 0; }

void SealVolumeHeader(UINT8* header) {
  WriteLe16(header + kFvChecksumOffset, 0);
  WriteLe16(header + kFvChecksumOffset, static_cast<UINT16>(0x10000 - VolumeHeaderSum(header)));
}

bool IsUsableAreaState(UINT8 state) {
  return (state & EFI_FILE_DATA_VALID) != 0 && (state & 0xE0) == 0;
}
