#include "auth/authenticate_write.h"

namespace {

bool AuthenticatedKind(UINT32 attributes) { return (attributes & kAuthWriteAttributes) != 0; }

}  // namespace

EFI_STATUS AuthenticateVariableWrite(ServiceContext*, const CHAR16* variableName,
                                     const EFI_GUID* vendorGuid, UINT32 attributes, VOID** data,
                                     UINTN* dataSize, const VOID*, UINTN,
                                     VariableAuthInfo* authInfo) {
  if (variableName == nullptr || vendorGuid == nullptr || data == nullptr || dataSize == nullptr ||
      authInfo == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!AuthenticatedKind(attributes) && !AuthenticatedKind(authInfo->AuthAttributes)) {
    return EFI_SUCCESS;
  }
  // No verification service is bound: a signed write cannot be checked, so it is not taken.
  return EFI_UNSUPPORTED;
}
