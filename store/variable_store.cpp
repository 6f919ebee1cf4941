/*
 * Opens, scans and reads one variable store: an image whose records run upward from Base +
 * HeaderSize while a table of 16-byte GUID slots grows down from its end. InitStore makes a
 * descriptor that can be searched and read; ScanStoreEnd must follow it before the first write,
 * because it finds where the next record goes and how many GUID slots are taken. A read by name
 * goes from FindInStore to ReadRecordValue, which gets the value's place and size from
 * GetVariableData. A defaults store can be the value of a variable in another store and is read
 * through the same functions.
 */
#include "store/variable_store.h"

#include "common/endian.h"
#include "common/guids.h"
#include "common/memory.h"
#include "store/store_enum.h"

namespace {

NvarRecord* RecordAt(UINT8* address) { return reinterpret_cast<NvarRecord*>(address); }

bool IsReadOnly(const VariableStore* store) { return store->Ops == nullptr; }

UINTN ImageOffset(const VariableStore* store, const UINT8* p) {
  return static_cast<UINTN>(p - store->Base);
}

// The first valid record of the image at or after its first record position.
NvarRecord* FirstValidRecord(const VariableStore* store) {
  NvarRecord* first = RecordAt(store->Base + store->HeaderSize);
  if (IsValidRecord(first, store)) return first;
  return NextRecord(first, store);
}

// Steps FreePtr over one incomplete record that follows the last complete one, when its Size
// field was programmed and that size still fits below the GUID table.
void StepOverIncompleteRecord(VariableStore* store) {
  // Works on offsets from Base. The Size field is the two bytes at record offset 4, so at least 6
  // bytes must remain before it may be read; 0xFFFF there is erased flash, meaning no record was
  // begun.
  UINTN used = ImageOffset(store, store->FreePtr);
  if (used + 6 > store->Size) return;
  UINT16 size = ReadLe16(store->FreePtr + 4);
  if (size == 0xFFFF) return;
  UINTN tableBottom = 0;
  // One slot more than GuidCount is kept out of reach. With Size 4096 and GuidCount 2 the table
  // takes 3 * 16 = 48 bytes and its bottom is 4048; from used = 4000 a size of 48 is stepped over,
  // 49 is not.
  UINTN table = (static_cast<UINTN>(store->GuidCount) + 1) * kNvarGuidSlotSize;
  if (store->Size < table) return;
  tableBottom = store->Size - table;
  // The first comparison must stay first: with used above tableBottom the unsigned subtraction
  // would wrap to a huge value and let the size through.
  if (tableBottom < used || tableBottom - used < size) return;
  store->FreePtr += size;
  // FreePtr moved past both records, so LastWriteSize grows to cover both and still describes the
  // bytes that end at FreePtr.
  store->LastWriteSize = static_cast<UINT16>(store->LastWriteSize + size);
}

}  // namespace

void InitStore(VariableStore* store) {
  store->FirstRecord = RecordAt(store->Base + store->HeaderSize);
  store->GuidCount = 0;
  store->LastWriteSize = 0;
  store->GuidTableTop = store->Base + store->Size - kNvarGuidSlotSize;
  store->EnumCursor = nullptr;
  // The whole image is visible while the first variable is looked for.
  store->FreePtr = store->Base + store->Size;
  NvarRecord* first = FirstVariable(store);
  if (first != nullptr) {
    store->FirstRecord = first;
    return;
  }
  // A writable store with no valid record in first place counts as empty, so the next record goes
  // right behind the header. In the other cases FreePtr stays at the image end: a read-only store
  // takes no records, and one holding only deleted records gets its real end from ScanStoreEnd.
  if (!IsValidRecord(store->FirstRecord, store) && !IsReadOnly(store)) {
    store->FreePtr = store->Base + store->HeaderSize;
  }
}

void ScanStoreEnd(VariableStore* store) {
  // Walk from the image's first record, not from FirstRecord: deleted records before the first
  // live variable still own their GUID slots.
  NvarRecord* record = FirstValidRecord(store);
  // Nothing to measure: the values InitStore left, FreePtr included, stay in force.
  if (record == nullptr) return;
  NvarRecord* last = record;
  UINTN highestIndex = 0;
  for (; record != nullptr; record = NextRecord(record, store)) {
    last = record;
    UINT8 flags = RecordFlags(record);
    // Only a record that refers to the GUID table has a slot index in the byte after its header;
    // in the other kinds that byte is something else and would inflate the count.
    if ((flags & (NVAR_F_GUID_INLINE | NVAR_F_DATA_ONLY)) == 0) {
      UINTN index = reinterpret_cast<const UINT8*>(record)[kNvarHeaderSize];
      if (index > highestIndex) highestIndex = index;
    }
  }
  // Slots count from 0, so records using slots 0 and 2 give 3, and slot 1 stays counted even if no
  // record refers to it.
  store->GuidCount = static_cast<INT16>(highestIndex + 1);
  store->LastWriteSize = RecordSize(last);
  store->FreePtr = reinterpret_cast<UINT8*>(last) + RecordSize(last);
  StepOverIncompleteRecord(store);
}

void OpenDefaultsArea(UINT8* area, UINTN size, VariableStore* out) {
  // Clearing first leaves the reserved fields at zero; InitStore then needs Base, Size, HeaderSize
  // and Ops already set.
  ZeroMem(out, sizeof(*out));
  out->Base = area;
  out->Size = size;
  out->HeaderSize = 0;
  out->Ops = nullptr;
  out->Flags = kDefaultsStoreFlags;
  InitStore(out);
}

bool OpenEmbeddedStore(const CHAR16* name, const VariableStore* parent, VariableStore* out) {
  if (name == nullptr || parent == nullptr || out == nullptr) return false;
  UINTN nameSize = 0;
  NvarRecord* record = FindInStore(name, &DefaultsGuid, parent, &nameSize);
  if (record == nullptr) return false;
  UINT8* data = nullptr;
  UINTN size = 0;
  // data points at the value itself, and the opened store uses it as Base without a copy, so the
  // new store is usable only as long as those bytes stay in place.
  if (!GetVariableData(record, nameSize, parent, &data, &size)) return false;
  OpenDefaultsArea(data, size, out);
  return true;
}

NvarRecord* FindInStore(const CHAR16* name, const EFI_GUID* guid, const VariableStore* store,
                        UINTN* storedNameSize) {
  if (name == nullptr || guid == nullptr || store == nullptr) return nullptr;
  for (NvarRecord* r = FirstVariable(store); r != nullptr; r = NextVariable(r, store)) {
    if (RecordMatches(r, name, guid, store, storedNameSize)) return r;
  }
  return nullptr;
}

EFI_STATUS ReadRecordValue(NvarRecord* record, UINTN storedNameSize, UINT32* attributes,
                           UINTN* dataSize, void* data, const VariableStore* store) {
  if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (record == nullptr || !IsValidRecord(record, store)) return EFI_NOT_FOUND;
  UINT8* value = nullptr;
  UINTN size = 0;
  if (!GetVariableData(record, storedNameSize, store, &value, &size)) return EFI_NOT_FOUND;
  // Attributes are fetched before the size check so that a caller whose buffer is too small still
  // receives them.
  if (attributes != nullptr && GetRecordAttributes(record, store, attributes) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  if (*dataSize < size) {
    *dataSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer passes only for an empty value. For a 4-byte value, *dataSize 0 has already
  // returned above with 4 stored in it; null with *dataSize 4 ends here.
  if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  CopyMem(data, value, size);
  *dataSize = size;
  return EFI_SUCCESS;
}

EFI_STATUS ReadFromStore(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                         UINTN* dataSize, void* data, const VariableStore* store,
                         NvarRecord** recordOut) {
  // Null data with *dataSize 0 is allowed as a size query. A null name is not refused here:
  // FindInStore returns null for it and the result is EFI_NOT_FOUND.
  if (guid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN nameSize = 0;
  NvarRecord* record = FindInStore(name, guid, store, &nameSize);
  // Set before the value is read, so the caller has the record even when the buffer is too small,
  // and null when nothing matched.
  if (recordOut != nullptr) *recordOut = record;
  return ReadRecordValue(record, nameSize, attributes, dataSize, data, store);
}

UINTN EnumeratedNameSize(const NvarRecord* record, UINTN storedNameSize) {
  bool ascii = (RecordFlags(record) & NVAR_F_ASCII_NAME) != 0;
  // An ASCII name is stored with one byte per character: "Boot" with its terminator takes 5 bytes
  // and is listed as 10.
  return ascii ? 2 * storedNameSize : storedNameSize;
}

EFI_STATUS CopyNameOut(const NvarRecord* record, const VariableStore* store, UINTN* nameSize,
                       CHAR16* name, EFI_GUID* guid) {
  if (!IsValidRecord(record, store) || IsDataOnly(record)) return EFI_NOT_FOUND;
  UINTN storedSize = StoredNameSize(record);
  const UINT8* storedGuid = RecordGuid(record, store);
  if (storedSize == 0 || storedGuid == nullptr) return EFI_NOT_FOUND;
  UINTN needed = EnumeratedNameSize(record, storedSize);
  // On this path name and guid are left as they were, so an enumerating caller can retry from the
  // same position with a larger buffer.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  const UINT8* stored = reinterpret_cast<const UINT8*>(record) + RecordNameOffset(record);
  bool ascii = (RecordFlags(record) & NVAR_F_ASCII_NAME) != 0;
  UINT8* out = reinterpret_cast<UINT8*>(name);
  UINTN units = needed / 2;
  for (UINTN i = 0; i < units; ++i) {
    // Widens an ASCII byte to a 16-bit unit with a zero high byte; the terminator is among the
    // units and is copied like the rest.
    UINT16 unit = ascii ? stored[i] : ReadLe16(stored + 2 * i);
    WriteLe16(out + 2 * i, unit);
  }
  CopyMem(guid, storedGuid, sizeof(EFI_GUID));
  *nameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS NextNameInStore(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, VariableStore* store,
                           bool runtimeOnly) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr || store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NvarRecord* candidate = nullptr;
  // name and guid are the position to continue from as well as the output, so the search must
  // finish before the copy overwrites them.
  EFI_STATUS status = FindEnumCandidate(name, guid, store, runtimeOnly, nullptr, 0, &candidate);
  if (status != EFI_SUCCESS) return status;
  return CopyCandidateOut(candidate, store, nameSize, name, guid);
}
