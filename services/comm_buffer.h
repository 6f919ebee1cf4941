// SmmVariableCommBuffer: the requests that reach the variable services by SMI. A request starts at
// the first 8-byte boundary at or after the buffer's start; the first 8 bytes hold the function
// code on entry and the status on return. Little-endian, packed.
#pragma once

#include <stddef.h>

#include "common/efi_types.h"

constexpr UINT64 kCommGetVariable = 0xC000000000000000ull;
constexpr UINT64 kCommGetNextVariableName = 0xC000000000000001ull;
constexpr UINT64 kCommSetVariable = 0xC000000000000002ull;
constexpr UINT64 kCommQueryVariableInfo = 0xC000000000000003ull;
constexpr UINT64 kCommRequestVariableLock = 0xC000000000000004ull;
constexpr UINT64 kCommExitBootServices = 0xC000000000000005ull;

constexpr UINTN kCommAlignment = 8;

#pragma pack(push, 1)
// Codes 0 (GetVariable) and 2 (SetVariable): the header, then the name, then the data.
struct CommVariableHeader {
  UINT64 Function;  // the status on return
  EFI_GUID VendorGuid;
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 NameSize;  // bytes of the name, NUL included
  UINT64 DataSize;
};
// Codes 1 (GetNextVariableName) and 4 (RequestVariableLock): the header, then the name.
struct CommNameHeader {
  UINT64 Function;
  UINT64 NameSize;
  EFI_GUID VendorGuid;
};
// Code 3 (QueryVariableInfo).
struct CommQueryInfo {
  UINT64 Function;
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 MaximumVariableStorageSize;
  UINT64 RemainingVariableStorageSize;
  UINT64 MaximumVariableSize;
};
#pragma pack(pop)

static_assert(sizeof(CommVariableHeader) == 48);
static_assert(offsetof(CommVariableHeader, VendorGuid) == 0x08);
static_assert(offsetof(CommVariableHeader, Attributes) == 0x18);
static_assert(offsetof(CommVariableHeader, NameSize) == 0x20);
static_assert(offsetof(CommVariableHeader, DataSize) == 0x28);
static_assert(sizeof(CommNameHeader) == 32);
static_assert(offsetof(CommNameHeader, NameSize) == 0x08);
static_assert(offsetof(CommNameHeader, VendorGuid) == 0x10);
static_assert(sizeof(CommQueryInfo) == 40);
static_assert(offsetof(CommQueryInfo, Attributes) == 0x08);
static_assert(offsetof(CommQueryInfo, MaximumVariableStorageSize) == 0x10);
static_assert(offsetof(CommQueryInfo, RemainingVariableStorageSize) == 0x18);
static_assert(offsetof(CommQueryInfo, MaximumVariableSize) == 0x20);
