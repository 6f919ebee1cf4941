// The SMI communication handler: requests from outside SMM in an SmmVariableCommBuffer.
//
// The buffer belongs to an untrusted caller and may change while a request runs. The handler
// therefore copies the header, the name and the data into SMRAM before it checks them, and every
// check and call works on those copies; only code 3 and the output fields of codes 0 and 1 use
// the buffer in place. The outcome travels in the buffer's status field:
//   unchanged              buffer or size missing, refused by the buffer-validation protocol (or
//                          no such protocol), or shorter than 8 bytes after alignment
//   EFI_INVALID_PARAMETER  unknown function code, or a size or layout that breaks the rules
//   EFI_OUT_OF_RESOURCES   no SMRAM pool for a copy
//   any other status       the one the service returned
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/platform_context.h"
#include "services/comm_buffer.h"
#include "services/service_context.h"

// SetVariableEntry and RequestVariableLock as the handler calls them (the driver entry binds
// them; tests may bind their own).
using CommSetVariableFunction = EFI_STATUS (*)(ServiceContext* context, CHAR16* variableName,
                                               EFI_GUID* vendorGuid, UINT32 attributes,
                                               UINTN dataSize, VOID* data);
using CommRequestLockFunction = EFI_STATUS (*)(ServiceContext* context,
                                               const CHAR16* variableName,
                                               const EFI_GUID* vendorGuid);

struct CommHandlerContext {
  ServiceContext* Services;
  const PlatformContext* Platform;  // the SMRAM pool and the buffer-validation protocol
  CommSetVariableFunction SetVariable;
  CommRequestLockFunction RequestVariableLock;
};

// Serves one request; the answer is in the buffer.
void HandleCommRequest(CommHandlerContext* context, VOID* commBuffer, UINTN* commBufferSize);
