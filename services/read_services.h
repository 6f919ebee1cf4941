// GetVariable and GetNextVariableName. Each first offers the request to its fixed hook list; only
// when every hook declines (EFI_UNSUPPORTED) does the core answer from the store set.
//
// GetVariable / ReadVariable:
//   EFI_INVALID_PARAMETER  name, GUID or size missing, or no buffer while *DataSize is not 0
//   EFI_NOT_FOUND          no store holds the variable, or it lacks runtime access in the
//                          runtime-only view
//   EFI_BUFFER_TOO_SMALL   *DataSize set to the value's size, nothing copied, attributes filled
//   EFI_SUCCESS            value copied, *DataSize set, attributes filled
//   (GetVariable only)     whatever a hook answers other than EFI_UNSUPPORTED
// GetNextVariableName:
//   EFI_INVALID_PARAMETER  an argument missing, the name without a NUL inside *VariableNameSize,
//                          or a name that no store holds
//   EFI_BUFFER_TOO_SMALL   *VariableNameSize set to the size needed; the name is left as given
//   EFI_NOT_FOUND          the enumeration is over
//   EFI_SUCCESS            the next name and its GUID
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"
#include "services/service_hooks.h"

// The hook that never takes a request; it closes both lists.
[[nodiscard]] EFI_STATUS EFIAPI DecliningHook(ServiceContext* context, CHAR16* variableName,
                                              EFI_GUID* vendorGuid, UINT32* attributes,
                                              UINTN* dataSize, VOID* data);
[[nodiscard]] EFI_STATUS EFIAPI DecliningHook(ServiceContext* context, UINTN* variableNameSize,
                                              CHAR16* variableName, EFI_GUID* vendorGuid);

// The core of GetVariable without the hooks, for hooks and platform code that must read without
// re-entering the lists.
[[nodiscard]] EFI_STATUS ReadVariable(ServiceContext* context, CHAR16* variableName,
                                      EFI_GUID* vendorGuid, UINT32* attributes, UINTN* dataSize,
                                      VOID* data);

[[nodiscard]] EFI_STATUS GetVariable(ServiceContext* context, CHAR16* variableName,
                                     EFI_GUID* vendorGuid, UINT32* attributes, UINTN* dataSize,
                                     VOID* data);
[[nodiscard]] EFI_STATUS GetNextVariableName(ServiceContext* context, UINTN* variableNameSize,
                                             CHAR16* variableName, EFI_GUID* vendorGuid);

// The same walks over a given hook list (the services pass the lists of context->Hooks).
[[nodiscard]] EFI_STATUS GetVariableWithHooks(ServiceContext* context, const GetVariableHook* hooks,
                                              CHAR16* variableName, EFI_GUID* vendorGuid,
                                              UINT32* attributes, UINTN* dataSize, VOID* data);
[[nodiscard]] EFI_STATUS GetNextVariableNameWithHooks(ServiceContext* context,
                                                      const GetNextVariableNameHook* hooks,
                                                      UINTN* variableNameSize, CHAR16* variableName,
                                                      EFI_GUID* vendorGuid);

// The entry points of the protocols and of the runtime-services table.
[[nodiscard]] EFI_STATUS EFIAPI SmmGetVariable(CHAR16* variableName, EFI_GUID* vendorGuid,
                                               UINT32* attributes, UINTN* dataSize, VOID* data);
[[nodiscard]] EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN* variableNameSize,
                                                       CHAR16* variableName, EFI_GUID* vendorGuid);
