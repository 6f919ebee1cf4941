// The slots through which the layers above the services take part in them: the hook lists that
// GetVariable, GetNextVariableName and SetVariable walk, and the fixed calls they make. The
// services only dispatch through these slots; the driver's composition fills them.
//
// A hook takes a request by answering anything but EFI_UNSUPPORTED: that answer ends the walk
// and is the service's answer. A list is a null-terminated array; a null list has no hooks.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct ServiceContext;
struct VariableAuthInfo;

using GetVariableHook = EFI_STATUS(EFIAPI*)(ServiceContext* context, CHAR16* variableName,
                                            EFI_GUID* vendorGuid, UINT32* attributes,
                                            UINTN* dataSize, VOID* data);
using GetNextVariableNameHook = EFI_STATUS(EFIAPI*)(ServiceContext* context,
                                                    UINTN* variableNameSize,
                                                    CHAR16* variableName, EFI_GUID* vendorGuid);
using SetVariableHook = EFI_STATUS(EFIAPI*)(ServiceContext* context, CHAR16* variableName,
                                            EFI_GUID* vendorGuid, UINT32 attributes,
                                            UINTN dataSize, VOID* data);
// Runs after the write with its status; its own result never replaces that status.
using PostSetVariableHook = EFI_STATUS(EFIAPI*)(ServiceContext* context, CHAR16* variableName,
                                                EFI_GUID* vendorGuid, UINT32 attributes,
                                                UINTN dataSize, VOID* data, EFI_STATUS status);

// A filter in front of a SetVariable entry: EFI_UNSUPPORTED lets the write go on, any other
// status is the answer.
using SetVariableFilter = EFI_STATUS (*)(ServiceContext* context, CHAR16* variableName,
                                         EFI_GUID* vendorGuid, UINT32 attributes, UINTN dataSize,
                                         VOID* data);

// One write as the authentication gate sees it.
struct AuthenticatedWriteRequest {
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINT32 Attributes;  // the caller's
  VOID* Data;         // in: the caller's data; out: the part to store
  UINTN DataSize;
  const VOID* ExistingData;  // the current value, or null when the variable does not exist
  UINTN ExistingSize;
};

// The authentication gate of every write, called after the target store is chosen and before
// anything is written. It may replace the payload (write->Data, write->DataSize) by the part to
// store and fills authInfo for the writer. EFI_SUCCESS lets the write go on;
// EFI_ALREADY_STARTED ends it as a success with nothing written; any other status refuses it.
using AuthenticateWriteFunction = EFI_STATUS (*)(ServiceContext* context,
                                                 AuthenticatedWriteRequest* write,
                                                 VariableAuthInfo* authInfo);

// TRUE for the board's firmware-internal variables that the hidden-variable rule hides.
using ProtectedVariableTest = bool (*)(const CHAR16* variableName, const EFI_GUID* vendorGuid);

struct ServiceHooks {
  const SetVariableHook* SetVariableHooks;
  const PostSetVariableHook* PostSetVariableHooks;
  const GetVariableHook* GetVariableHooks;
  const GetNextVariableNameHook* GetNextVariableNameHooks;
  // Runs first in both SetVariable entries, before the dispatch; null takes nothing.
  SetVariableFilter MorWriteFilter;
  // Null refuses every write with EFI_NOT_READY: nothing is stored that no gate has seen.
  AuthenticateWriteFunction AuthenticateVariableWrite;
  // Null protects nothing.
  ProtectedVariableTest IsProtectedVariable;
};
