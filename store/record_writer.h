// Writing variables into a store: new header records, data-only updates linked into a chain,
// deletions, and the bookkeeping that keeps a store usable after a write fails half way.
//
// Every field is programmed in place through the store's ProgramRange in an order that keeps a
// record invisible to readers until it is complete: the header goes first with its signature left
// erased, the signature last, and an update takes effect only through the final programming of
// the predecessor's Next field (whose last step clears bit 23 alone). Before anything is
// programmed, every byte the record will use must read erased; otherwise the write does not
// start and answers EFI_OUT_OF_RESOURCES, which sends the caller to a rewrite.
#pragma once

#include <stddef.h>

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "store/variable_store.h"

// The authentication state of a variable, carried between the authenticated-write layer and the
// writers. 48 bytes.
struct VariableAuthInfo {
  UINT32 AuthAttributes;  // EFI_VARIABLE_NON_VOLATILE and the authenticated-write bits 0x10/0x20
  UINT32 Reserved;
  UINT64 Freshness;  // monotonic count, or timestamp in seconds since 1970-01-01 00:00:00
  UINT8 KeyDigest[32];
};
static_assert(sizeof(VariableAuthInfo) == 48);
static_assert(offsetof(VariableAuthInfo, AuthAttributes) == 0);
static_assert(offsetof(VariableAuthInfo, Freshness) == 8);
static_assert(offsetof(VariableAuthInfo, KeyDigest) == 16);

// The authenticated-write attribute bits.
constexpr UINT32 kAuthWriteAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Room the space rule always keeps between the record area and the GUID table.
constexpr UINTN kStoreTailReserve = 10;

// The space rule: true when a record of total bytes (plus a new GUID slot when newGuidSlot) fits
// the store, keeping one spare GUID slot and 10 bytes free, and total fits the record's Size.
bool RecordFits(const VariableStore* store, UINTN total, bool newGuidSlot);

// A new variable's header record: what WriteNewRecord writes. Template, AuthInfo and Prefix are
// optional.
struct NewRecordRequest {
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINT32 Attributes;
  const void* Data;
  UINTN DataSize;
  const NvarRecord* Template = nullptr;        // a copy's source record, whose GUID form is kept
  const VariableAuthInfo* AuthInfo = nullptr;  // an authenticated variable's Freshness, KeyDigest
  const void* Prefix = nullptr;                // an old value placed before Data (append writes)
  UINTN PrefixSize = 0;
};

// Writes a new header record at FreePtr. EFI_SUCCESS, EFI_UNSUPPORTED (no Ops),
// EFI_INVALID_PARAMETER (no name or GUID, or a size without its bytes), EFI_OUT_OF_RESOURCES
// (nothing written: no room, or the room is not erased), EFI_DEVICE_ERROR (FreePtr and
// LastWriteSize as RecoverFreePointer leaves them).
[[nodiscard]] EFI_STATUS WriteNewRecord(VariableStore* store, const NewRecordRequest& request);

// An update of an existing variable: what AppendDataRecord appends to the variable's chain.
struct DataRecordRequest {
  NvarRecord* Header;    // the variable's header record
  UINTN StoredNameSize;  // the size of the name as the header record stores it
  NvarRecord* ChainEnd;  // the end of its chain as the caller found it
  UINT32 Attributes;     // the caller's EFI attributes, which must match the variable's
  const void* Data;
  UINTN DataSize;
  const VariableAuthInfo* AuthInfo = nullptr;  // the new Freshness of an authenticated variable
};

// Appends a data-only record with the new value and links it after the chain's end. With
// EFI_VARIABLE_APPEND_WRITE the record holds the old value followed by Data. EFI_SUCCESS (also
// when the same value is written again, nothing appended), EFI_UNSUPPORTED (no ops),
// EFI_INVALID_PARAMETER (attributes differ from the variable's), EFI_OUT_OF_RESOURCES,
// EFI_DEVICE_ERROR.
[[nodiscard]] EFI_STATUS AppendDataRecord(VariableStore* store, StoreOps* ops,
                                          const DataRecordRequest& request);

// Deletes a variable by programming NVAR_F_VALID out of its header record's flags (one byte).
[[nodiscard]] EFI_STATUS MarkRecordDeleted(VariableStore* store, NvarRecord* header);

// After a failed write: adjusts FreePtr and LastWriteSize from how far the writer got
// (positionReached: end of the last range it tried to program in the record area), the record's
// size and the chain the record was meant for (chainRecord: a record of that chain, or the record
// at FreePtr for a new variable).
void RecoverFreePointer(VariableStore* store, const UINT8* positionReached, UINTN recordSize,
                        NvarRecord* chainRecord);

// True when the next write can start at FreePtr.
bool IsStoreTailClean(const VariableStore* store);

// ORs the authentication state of a header record into info (expected zeroed by the caller).
void GetAuthInfo(NvarRecord* header, const VariableStore* store, VariableAuthInfo* info);
