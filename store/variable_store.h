// VariableStore: the descriptor of one store image (layout shared with the non-SMM counterpart,
// which hands over descriptors of the same shape), and the operations on one store.
#pragma once

#include <stddef.h>

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "store/record_format.h"
#include "store/store_ops.h"

// Store flags.
constexpr UINT8 STORE_NV = 0x01;
constexpr UINT8 STORE_DEFAULTS = 0x02;
constexpr UINT8 STORE_DEDUP = 0x04;
// Flags of a defaults store (StdDefaults, MfgDefaults).
constexpr UINT8 kDefaultsStoreFlags = STORE_NV | STORE_DEFAULTS | STORE_DEDUP;

// 72 bytes. Every field sits at its natural alignment, so the plain layout is the shared one; the
// asserts below pin each offset.
struct VariableStore {
  UINT8* Base;               // 0x00 the store image
  UINT64 Size;               // 0x08 image size in bytes
  UINT8* GuidTableTop;       // 0x10 GUID slot 0: Base + Size - 16
  UINT8* FreePtr;            // 0x18 first byte after the last record
  NvarRecord* FirstRecord;   // 0x20 first record; moved to the first live variable when one exists
  INT16 GuidCount;           // 0x28 GUID slots in use
  UINT16 LastWriteSize;      // 0x2A size of the record that ends at FreePtr (0 = none known)
  UINT32 Reserved1;          // 0x2C
  NvarRecord* EnumCursor;    // 0x30 record returned last by name enumeration in this store
  UINT8 Flags;               // 0x38 STORE_*
  UINT8 Reserved2[3];        // 0x39
  UINT32 HeaderSize;         // 0x3C offset of the first record from Base
  StoreOps* Ops;             // 0x40 null: read-only store
};
static_assert(sizeof(VariableStore) == 72);
static_assert(offsetof(VariableStore, Base) == 0x00);
static_assert(offsetof(VariableStore, Size) == 0x08);
static_assert(offsetof(VariableStore, GuidTableTop) == 0x10);
static_assert(offsetof(VariableStore, FreePtr) == 0x18);
static_assert(offsetof(VariableStore, FirstRecord) == 0x20);
static_assert(offsetof(VariableStore, GuidCount) == 0x28);
static_assert(offsetof(VariableStore, LastWriteSize) == 0x2A);
static_assert(offsetof(VariableStore, EnumCursor) == 0x30);
static_assert(offsetof(VariableStore, Flags) == 0x38);
static_assert(offsetof(VariableStore, HeaderSize) == 0x3C);
static_assert(offsetof(VariableStore, Ops) == 0x40);

// Names of the two defaults variables (vendor GUID DefaultsGuid).
inline constexpr CHAR16 kStdDefaultsName[] = u"StdDefaults";
inline constexpr CHAR16 kMfgDefaultsName[] = u"MfgDefaults";

// Sets FirstRecord, GuidCount, LastWriteSize, GuidTableTop, EnumCursor and FreePtr from Base,
// Size, HeaderSize, Flags and Ops.
void InitStore(VariableStore* store);
// Sets GuidCount, FreePtr and LastWriteSize from the image; needed before the first write.
void ScanStoreEnd(VariableStore* store);
// Opens a read-only defaults store over a bare record area (no header, no operations).
void OpenDefaultsArea(UINT8* area, UINTN size, VariableStore* out);
// Opens the defaults store `name` held as a variable in parent. False (output untouched) when the
// parent holds no such live variable.
bool OpenEmbeddedStore(const CHAR16* name, const VariableStore* parent, VariableStore* out);

// Header record of the live variable (name, guid) in the store, or null; *storedNameSize
// (optional) gets its stored name size.
NvarRecord* FindInStore(const CHAR16* name, const EFI_GUID* guid, const VariableStore* store,
                        UINTN* storedNameSize);
// Reads the current value of a header record: EFI_NOT_FOUND for a missing or invalid record;
// EFI_BUFFER_TOO_SMALL with *dataSize set when the buffer is too small; attributes (optional) are
// written in both cases.
[[nodiscard]] EFI_STATUS ReadRecordValue(NvarRecord* record, UINTN storedNameSize,
                                         UINT32* attributes, UINTN* dataSize, void* data,
                                         const VariableStore* store);
// FindInStore then ReadRecordValue; *recordOut (optional) gets the header record.
[[nodiscard]] EFI_STATUS ReadFromStore(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                       UINTN* dataSize, void* data, const VariableStore* store,
                                       NvarRecord** recordOut);
// GetNextVariableName over one store. runtimeOnly lists only variables with runtime access.
[[nodiscard]] EFI_STATUS NextNameInStore(UINTN* nameSize, CHAR16* name, EFI_GUID* guid,
                                         VariableStore* store, bool runtimeOnly);

// Size in bytes of the name copied out by enumeration (UCS-2, terminator included) for a header
// record whose stored name size is storedNameSize.
UINTN EnumeratedNameSize(const NvarRecord* record, UINTN storedNameSize);
// Copies a header record's name out as UCS-2 with its terminator (capacity in bytes) and its GUID.
// EFI_NOT_FOUND when the name does not end inside the record, EFI_BUFFER_TOO_SMALL (with
// *nameSize set) when it does not fit.
[[nodiscard]] EFI_STATUS CopyNameOut(const NvarRecord* record, const VariableStore* store,
                                     UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
