// Hidden variables: while a SetVariable that arrived through the SMI path at runtime is being
// served, the board's protected firmware variables are refused to that write and are invisible to
// any read or name enumeration made meanwhile. The three hooks stand first in their hook lists.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"

// True when the SMI SetVariable is being served at runtime with the runtime-only view in force
// and (name, guid) is a protected firmware variable (the IsProtectedVariable slot of the context's
// hooks). A null context, flags or slot hides nothing.
bool IsHiddenVariable(const ServiceContext* context, const CHAR16* name, const EFI_GUID* guid);

// GetVariable hook: EFI_NOT_FOUND for a hidden variable, else EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS EFIAPI HiddenReadFilter(ServiceContext* context, CHAR16* variableName,
                                                 EFI_GUID* vendorGuid, UINT32* attributes,
                                                 UINTN* dataSize, VOID* data);

// GetNextVariableName hook: the next name across the store set that is not hidden. Declines
// (EFI_UNSUPPORTED) when re-entered, so a nested enumeration takes the ordinary path.
//   EFI_SUCCESS            the next visible name, its GUID and size
//   EFI_BUFFER_TOO_SMALL   *variableNameSize set to the size needed; the name left as given
//   EFI_NOT_FOUND          the enumeration is over; the name and GUID are handed back as given
//                          (without a free scratch slot the name is wiped instead), never as
//                          the hidden name stepped over last
//   EFI_INVALID_PARAMETER  the given name is in no store
[[nodiscard]] EFI_STATUS EFIAPI HiddenNameSkipper(ServiceContext* context, UINTN* variableNameSize,
                                                  CHAR16* variableName, EFI_GUID* vendorGuid);

// SetVariable hook: EFI_INVALID_PARAMETER for a hidden variable, else EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS EFIAPI HiddenWriteFilter(ServiceContext* context, CHAR16* variableName,
                                                  EFI_GUID* vendorGuid, UINT32 attributes,
                                                  UINTN dataSize, VOID* data);

// The enumeration of HiddenNameSkipper without the re-entry guard.
[[nodiscard]] EFI_STATUS NextVisibleName(ServiceContext* context, UINTN* variableNameSize,
                                         CHAR16* variableName, EFI_GUID* vendorGuid);
