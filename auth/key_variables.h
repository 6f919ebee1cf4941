// The key variables of secure boot and the in-place reads (and one-byte in-place updates) that
// the mode logic and the authentication gate use.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"

enum KeyVariableClass : UINT32 {
  KeyClassPk = 0,
  KeyClassKek = 1,
  KeyClassImageDb = 2,     // any name under EFI_IMAGE_SECURITY_DATABASE_GUID
  KeyClassOsRecovery = 3,  // OsRecoveryOrder (global), or OsRecoveryXXXX under any GUID
  KeyClassOther = 4,
};

KeyVariableClass ClassifyKeyVariable(const CHAR16* name, const EFI_GUID* guid);

// The variable's current value inside its store (no copy). attributes is optional.
//   EFI_SUCCESS            *data/*size describe the value
//   EFI_NOT_FOUND          no store holds it
//   EFI_INVALID_PARAMETER  data or size missing
[[nodiscard]] EFI_STATUS LookupVariableInPlace(ServiceContext* context, const CHAR16* name,
                                               const EFI_GUID* guid, UINT32* attributes,
                                               const UINT8** data, UINTN* size);

// Where a one-byte variable's value lies, for an update that overwrites its first byte. Only a
// value in a memory store can be changed through a pointer: a flash-backed or defaults image must
// keep matching what it was read from, so such a value answers EFI_WRITE_PROTECTED. An empty
// value answers EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS LocateByteInPlace(ServiceContext* context, const CHAR16* name,
                                           const EFI_GUID* guid, UINT8** byte);
