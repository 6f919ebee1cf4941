// The NVAR record format of a store image and the record-level primitives every store user reads
// it with: validity, chains, walking, matching, locating the data, deriving the EFI attributes,
// and the NVRAM area header of a flash-backed image.
//
// An image is built for NOR flash: every field filled in after the fact starts erased (0xFF) and
// is later programmed from 1 to 0 only. Records are packed from HeaderSize upward; the GUID table
// grows downward from the top of the image (slot 0 = the last 16 bytes).
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct VariableStore;

#pragma pack(push, 1)
// The 10-byte record header. Multi-byte fields are kept as bytes: records sit at any address and
// are read with the little-endian helpers.
struct NvarRecord {
  UINT8 Signature[4];  // "NVAR"; all 0xFF while the record is being written
  UINT8 Size[2];       // whole record, header and extension included
  UINT8 Next[3];       // offset from this record to its chain successor; 0xFFFFFF = none
  UINT8 Flags;         // NVAR_F_*
};

// One slot of the GUID table.
struct NvarGuidSlot {
  UINT8 Bytes[16];
};
#pragma pack(pop)

static_assert(sizeof(NvarRecord) == 10);
static_assert(offsetof(NvarRecord, Signature) == 0);
static_assert(offsetof(NvarRecord, Size) == 4);
static_assert(offsetof(NvarRecord, Next) == 6);
static_assert(offsetof(NvarRecord, Flags) == 9);
static_assert(sizeof(NvarGuidSlot) == 16);

// Record flags.
constexpr UINT8 NVAR_F_RUNTIME = 0x01;
constexpr UINT8 NVAR_F_ASCII_NAME = 0x02;
constexpr UINT8 NVAR_F_GUID_INLINE = 0x04;
constexpr UINT8 NVAR_F_DATA_ONLY = 0x08;
constexpr UINT8 NVAR_F_EXT_HEADER = 0x10;
constexpr UINT8 NVAR_F_HW_ERROR = 0x20;
constexpr UINT8 NVAR_F_AUTH_WRITE = 0x40;
constexpr UINT8 NVAR_F_VALID = 0x80;

// Extension flags (first byte of the extension).
constexpr UINT8 NVAR_X_CHECKSUM = 0x01;
constexpr UINT8 NVAR_X_COUNT_AUTH = 0x10;
constexpr UINT8 NVAR_X_TIME_AUTH = 0x20;
// The attribute bits an extension carries (EFI_VARIABLE_*_AUTHENTICATED_WRITE_ACCESS).
constexpr UINT8 NVAR_X_AUTH_MASK = 0x30;

constexpr UINT8 kNvarSignature[4] = {'N', 'V', 'A', 'R'};
constexpr UINTN kNvarHeaderSize = sizeof(NvarRecord);     // 10
constexpr UINTN kNvarMinRecordSize = 11;
constexpr UINTN kNvarMaxRecordSize = 0xFFFE;
constexpr UINT32 kNvarNoNext = 0xFFFFFF;
// A Next with bit 23 set names no successor. The writer programs a link in two steps: first the
// distance with bit 23 still set, then the top byte alone, whose only changing bit is bit 23.
// Every state a power cut can leave, whatever subset of bits landed, therefore reads either as
// "no successor" (the old value) or as the complete link. No store is large enough (8 MiB) for a
// distance with that bit, and the writer never links that far.
constexpr UINT32 kNvarTornLinkFloor = 0x800000;
constexpr UINT32 kNvarLinkPendingBit = 0x800000;
constexpr UINTN kNvarGuidSlotSize = 16;
constexpr UINTN kNvarMaxGuidSlots = 256;
constexpr UINTN kNvarInlineGuidSize = 16;
constexpr UINTN kNvarGuidIndexSize = 1;
// Extensions this system writes: header record (ExtFlags, Freshness, KeyDigest, ExtSize) and
// data-only record (ExtFlags, Freshness, ExtSize) of an authenticated variable.
constexpr UINTN kNvarKeyDigestSize = 32;
constexpr UINTN kNvarHeaderExtSize = 43;
constexpr UINTN kNvarDataExtSize = 11;
constexpr UINTN kNvarMinExtSize = 3;  // ExtFlags and ExtSize

// NVRAM area header of a flash-backed image: a firmware volume header of length L, then one
// 24-byte file header whose last byte is the (inverted) area state.
constexpr UINTN kFvLengthOffset = 0x20;
constexpr UINTN kFvSignatureOffset = 0x28;
constexpr UINTN kFvHeaderLengthOffset = 0x30;
constexpr UINTN kFvChecksumOffset = 0x32;
constexpr UINTN kFvExtHeaderOffsetOffset = 0x34;
constexpr UINTN kFvHeaderLength = 72;
constexpr UINTN kFfsFileHeaderSize = 24;
constexpr UINTN kFfsTypeOffset = 18;
constexpr UINTN kFfsSizeOffset = 20;
constexpr UINTN kFfsStateOffset = 23;
constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
constexpr UINT8 kFvSignature[4] = {'_', 'F', 'V', 'H'};

// Area state bits (the complement of the stored State byte).
constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr UINT8 EFI_FILE_DELETED = 0x10;
constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;
constexpr UINT8 kAreaStateNone = 0x20;

// Field access over a record's bytes.
UINT16 RecordSize(const NvarRecord* record);
UINT32 RecordNext(const NvarRecord* record);
// True when the record names a successor (Next neither 0xFFFFFF nor a link still being
// programmed).
bool HasSuccessorLink(const NvarRecord* record);
UINT8 RecordFlags(const NvarRecord* record);
bool RecordSignatureIs(const NvarRecord* record);  // true when the signature reads "NVAR"
bool IsDataOnly(const NvarRecord* record);
bool IsLive(const NvarRecord* record);  // NVAR_F_VALID set

// Offset of the name in a header record: 26 (inline GUID) or 11 (index).
UINTN RecordNameOffset(const NvarRecord* record);
// Size of the extension (0 without NVAR_F_EXT_HEADER). Only meaningful on a valid record.
UINTN RecordExtSize(const NvarRecord* record);
// ExtFlags of a valid record with an extension; 0 without one.
UINT8 RecordExtFlags(const NvarRecord* record);
// The 16 GUID bytes of a header record (inline or its table slot), or null when the index names a
// slot outside the image or the record is data-only.
const UINT8* RecordGuid(const NvarRecord* record, const VariableStore* store);
// Address of GUID table slot `index` of the store, or null when the slot lies outside the image.
UINT8* GuidSlotAddress(const VariableStore* store, UINTN index);
// Stored size (bytes, terminator included) of a header record's name, 0 when the terminator does
// not lie inside the record.
UINTN StoredNameSize(const NvarRecord* record);

bool IsValidRecord(const NvarRecord* record, const VariableStore* store);
UINT8 RecordChecksum(const NvarRecord* record);
NvarRecord* LastInChain(NvarRecord* record, const VariableStore* store);
NvarRecord* NextRecord(NvarRecord* record, const VariableStore* store);
NvarRecord* NextVariable(NvarRecord* record, const VariableStore* store);
NvarRecord* FirstVariable(const VariableStore* store);

// True when the header record names (name, guid); *storedNameSize (optional) gets the stored name
// size on a match.
bool RecordMatches(const NvarRecord* record, const CHAR16* name, const EFI_GUID* guid,
                   const VariableStore* store, UINTN* storedNameSize);
bool SameVariable(const NvarRecord* a, const VariableStore* storeA, const NvarRecord* b,
                  const VariableStore* storeB);

// Address and size of the current value (data of LastInChain). storedNameSize is the header
// record's stored name size (0: derived from the record). False when the record is not valid or
// its layout does not hold the data.
bool GetVariableData(NvarRecord* record, UINTN storedNameSize, const VariableStore* store,
                     UINT8** data, UINTN* dataSize);
// EFI attributes of a header record; EFI_INVALID_PARAMETER for a data-only record.
[[nodiscard]] EFI_STATUS GetRecordAttributes(const NvarRecord* record, const VariableStore* store,
                                             UINT32* attributes);

// Length L of the firmware volume header of an area image of imageSize bytes, 0 when there is
// none. imageSize bounds every read (the area header needs at least L + 24 bytes).
UINTN VolumeHeaderLength(const UINT8* image, UINTN imageSize);
// Area state (complement of the stored State byte); 0x20 without a volume header or when the
// byte is still erased.
UINT8 AreaState(const UINT8* image, UINTN imageSize);
// The 16-bit words of the kFvHeaderLength-byte volume header sum to zero, as firmware-volume
// tools write it; SealVolumeHeader sets the checksum field so that they do.
[[nodiscard]] bool VolumeHeaderSumsToZero(const UINT8* header);
void SealVolumeHeader(UINT8* header);
// True when an area state allows the area to be used.
bool IsUsableAreaState(UINT8 state);
