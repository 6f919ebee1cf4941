// DmiArray's size rule and the handling of a deletion of Setup or StdDefaults.
#include "platform_hooks/board_write_hooks.h"

#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "services/service_context.h"
#include "services/set_variable.h"

namespace {

constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

bool IsNamed(const CHAR16* name, const EFI_GUID* guid, const CHAR16* wanted,
             const EFI_GUID& wantedGuid) {
  return GuidEquals(guid, &wantedGuid) && NamesEqual(name, wanted);
}

template <UINTN N>
void DeleteMemoryTypeVariable(ServiceContext* context, const CHAR16 (&constName)[N]) {
  OwnName name(constName);
  EFI_GUID guid = PlatformGlobalVariableGuid;
  // A variable that is not there is simply not deleted.
  (void)SetVariableCore(context, name.Text, &guid, kNvBsRt, 0, nullptr);
}

}  // namespace

EFI_STATUS EFIAPI DmiArrayWriteHook(ServiceContext*, CHAR16* name, EFI_GUID* guid, UINT32,
                                    UINTN dataSize, VOID*) {
  if (dataSize != kDmiArraySize && IsNamed(name, guid, u"DmiArray", DmiArrayGuid)) {
    return EFI_WRITE_PROTECTED;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetupWriteHook(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                                 UINT32 attributes, UINTN dataSize, VOID*) {
  const bool deletion = attributes == 0 || dataSize == 0;
  if (deletion && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0 &&
      NamesEqual(name, u"StdDefaults")) {
    // The defaults stay whatever deletes them; the caller is told it worked.
    return EFI_SUCCESS;
  }
  if (dataSize == 0 && IsNamed(name, guid, u"Setup", SetupVariableGuid)) {
    // Without Setup the board re-creates its configuration at the next boot; until then every
    // variable stays visible, and the memory map the old configuration tuned is dropped too.
    if (context->Flags != nullptr) context->Flags->RuntimeVisibility = false;
    DeleteMemoryTypeVariable(context, u"MemoryTypeInformation");
    DeleteMemoryTypeVariable(context, u"PreviousMemoryTypeInformation");
  }
  return EFI_UNSUPPORTED;
}
