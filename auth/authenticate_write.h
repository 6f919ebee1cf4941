// The authentication gate every write passes before anything is stored. Until the signature
// verification service is bound, the gate can only let through the writes that need no
// verification: a write that neither asks for an authenticated-write attribute nor touches a
// variable stored with one. Everything else is refused, as the gate refuses it whenever the
// service is missing.
//   EFI_SUCCESS      not an authenticated write; Data, DataSize and AuthInfo left unchanged
//   EFI_UNSUPPORTED  the write asks for 0x10 or 0x20, or the stored variable carries one
//                    (AuthInfo->AuthAttributes), and there is nothing to verify it with
//   EFI_INVALID_PARAMETER  a missing pointer
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"
#include "store/record_writer.h"

[[nodiscard]] EFI_STATUS AuthenticateVariableWrite(ServiceContext* context,
                                                   const CHAR16* variableName,
                                                   const EFI_GUID* vendorGuid, UINT32 attributes,
                                                   VOID** data, UINTN* dataSize,
                                                   const VOID* existingData, UINTN existingSize,
                                                   VariableAuthInfo* authInfo);
