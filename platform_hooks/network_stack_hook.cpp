#include "platform_hooks/network_stack_hook.h"

#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "platform/hob_walk.h"
#include "platform/platform_context.h"
#include "platform_hooks/board_hook_state.h"
#include "services/read_services.h"
#include "services/service_context.h"

namespace {

constexpr UINTN kNetworkStackHobEnableOffset = 4;  // in the HOB's data, after its name

// A one-byte state variable that reads 1.
template <UINTN N>
bool StateIsSet(ServiceContext* context, const CHAR16 (&constName)[N], const EFI_GUID& constGuid) {
  OwnName name(constName);
  EFI_GUID guid = constGuid;
  UINT8 value = 0;
  UINTN size = sizeof(value);
  return ReadVariable(context, name.Text, &guid, nullptr, &size, &value) == EFI_SUCCESS &&
         value == 1;
}

bool HobAsksForNetworkStack(const PlatformContext* platform) {
  if (platform == nullptr || platform->HobList == nullptr) return false;
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(platform->HobList, NetworkStackHobGuid);
  // The byte at offset 4 exists only if the data has at least 5 bytes; a shorter HOB counts as not
  // asking.
  if (hob == nullptr || GuidHobDataSize(hob) <= kNetworkStackHobEnableOffset) return false;
  return static_cast<const UINT8*>(GuidHobData(hob))[kNetworkStackHobEnableOffset] == 1;
}

}  // namespace

EFI_STATUS EFIAPI NetworkStackReadHook(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                                       UINT32* attributes, UINTN* dataSize, VOID* data) {
  PlatformHookState* state = context != nullptr ? context->BoardHooks : nullptr;
  if (state == nullptr || state->NetworkStackDeclined || AtRuntime(context->Flags)) {
    return EFI_UNSUPPORTED;
  }
  if (name == nullptr || guid == nullptr || dataSize == nullptr ||
      !GuidEquals(guid, &NetworkStackVarGuid) || !NamesEqual(name, u"NetworkStackVar")) {
    return EFI_UNSUPPORTED;
  }
  // In setup or over serial-over-LAN the stored switch is what the user set, for the whole boot.
  state->NetworkStackDeclined = StateIsSet(context, u"InSetup", SetupStateGuid) ||
                                StateIsSet(context, u"InSol", SolStateGuid);
  if (state->NetworkStackDeclined) return EFI_UNSUPPORTED;
  if (!HobAsksForNetworkStack(context->Platform) || state->NetworkStackReadActive) {
    return EFI_UNSUPPORTED;
  }

  const UINT32 keptAttributes = attributes != nullptr ? *attributes : 0;
  const UINTN keptSize = *dataSize;
  state->NetworkStackReadActive = true;
  EFI_STATUS status = ReadVariable(context, name, guid, attributes, dataSize, data);
  state->NetworkStackReadActive = false;
  if (status != EFI_SUCCESS) {
    if (attributes != nullptr) *attributes = keptAttributes;
    *dataSize = keptSize;
    return EFI_UNSUPPORTED;
  }
  if (*dataSize >= 1) *static_cast<UINT8*>(data) = 1;
  return EFI_SUCCESS;
}
