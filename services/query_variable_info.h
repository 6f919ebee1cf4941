// QueryVariableInfo: the size of the store the attributes select, and the room a reclaim would
// leave in it (computed on a compacted copy, so superseded and deleted records count as free).
//   EFI_INVALID_PARAMETER  Attributes 0, a bit above 0x7F, runtime access without boot-service
//                          access, a NULL output pointer, or no store for the attributes
//   EFI_OUT_OF_RESOURCES   no scratch slot for the compacted copy
//   other errors           of the compacted copy, returned unchanged
//   EFI_SUCCESS            the three sizes, in bytes
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"
#include "store/variable_store.h"

// The largest record, and the part of it that is not the value: the header with an inline GUID.
constexpr UINT64 kLargestRecordSize = 0xFFFF;
constexpr UINT64 kRecordOverheadInlineGuid = 26;

struct StoreSpace {
  UINT64 Remaining;        // between the last record and the GUID table, one spare slot kept back
  UINT64 MaxVariableSize;  // the largest value a new variable could still get
};

// The room left in a store image; for a compacted copy this is what a reclaim would leave.
StoreSpace SpaceLeftInStore(const VariableStore* store);

[[nodiscard]] EFI_STATUS QueryVariableInfo(ServiceContext* context, UINT32 attributes,
                                           UINT64* maximumVariableStorageSize,
                                           UINT64* remainingVariableStorageSize,
                                           UINT64* maximumVariableSize);

// The entry point of the protocols and of the runtime-services table.
[[nodiscard]] EFI_STATUS EFIAPI SmmQueryVariableInfo(UINT32 attributes,
                                                     UINT64* maximumVariableStorageSize,
                                                     UINT64* remainingVariableStorageSize,
                                                     UINT64* maximumVariableSize);
