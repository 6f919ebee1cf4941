// SetVariable: the two entries, the dispatch through the hook lists, the argument and attribute
// rules, and the core write (in place, or through a reclaim of the target store).
//
// SetVariableDispatch / SetVariableCore:
//   EFI_INVALID_PARAMETER  an argument or attribute rule broken; a runtime write of a boot-time
//                          variable; attributes naming the other store than the variable's; a
//                          volatile write shadowing a default; a runtime delete in the volatile
//                          store
//   EFI_WRITE_PROTECTED    a locked pair; a delete of StdDefaults or MfgDefaults
//   EFI_ACCESS_DENIED      a defaults image that changes more than it may
//   EFI_NOT_FOUND          a delete of a variable without a writable record; a defaults image
//                          without a current defaults store
//   EFI_OUT_OF_RESOURCES   DataSize above 0xFFFF; a name larger than the store; no room even
//                          after a reclaim; scratch slots missing
//   EFI_DEVICE_ERROR       flash access failed; the store had to be rebuilt twice in one call
//   EFI_UNSUPPORTED        the target store has no access operations; an authenticated write
//                          the gate cannot verify
//   EFI_SUCCESS            written; deleted; a value equal to its default (nothing written)
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"
#include "services/service_hooks.h"

// The hook that never takes a write; it closes the list.
[[nodiscard]] EFI_STATUS EFIAPI DecliningHook(ServiceContext* context, CHAR16* variableName,
                                              EFI_GUID* vendorGuid, UINT32 attributes,
                                              UINTN dataSize, VOID* data);

// The entry of the SMM variable twin protocol, the runtime-services slot and the SMI write.
[[nodiscard]] EFI_STATUS ServeSetVariable(ServiceContext* context, CHAR16* variableName,
                                          EFI_GUID* vendorGuid, UINT32 attributes, UINTN dataSize,
                                          VOID* data);
// The entry of the standard SMM variable protocol: the same, but not bound by the lock list.
[[nodiscard]] EFI_STATUS ServeProtocolSetVariable(ServiceContext* context, CHAR16* variableName,
                                                  EFI_GUID* vendorGuid, UINT32 attributes,
                                                  UINTN dataSize, VOID* data);

// The full write: arguments, lock list, the hooks of context->Hooks, core, post-write hooks,
// mirror.
[[nodiscard]] EFI_STATUS SetVariableDispatch(ServiceContext* context, CHAR16* variableName,
                                             EFI_GUID* vendorGuid, UINT32 attributes,
                                             UINTN dataSize, VOID* data);
// The same walk over given hook lists (the dispatch passes those of context->Hooks).
[[nodiscard]] EFI_STATUS SetVariableDispatchWithHooks(ServiceContext* context,
                                                      const SetVariableHook* hooks,
                                                      const PostSetVariableHook* postHooks,
                                                      CHAR16* variableName, EFI_GUID* vendorGuid,
                                                      UINT32 attributes, UINTN dataSize,
                                                      VOID* data);

// The write without hooks or mirror, for the hooks that manage their own variables.
[[nodiscard]] EFI_STATUS SetVariableCore(ServiceContext* context, CHAR16* variableName,
                                         EFI_GUID* vendorGuid, UINT32 attributes, UINTN dataSize,
                                         VOID* data);

// The argument and attribute rules (EFI_INVALID_PARAMETER or EFI_SUCCESS). A null context reads
// as the boot phase.
[[nodiscard]] EFI_STATUS CheckSetVariableArguments(const ServiceContext* context,
                                                   const CHAR16* variableName,
                                                   const EFI_GUID* vendorGuid, UINT32 attributes,
                                                   UINTN dataSize, const VOID* data);

// True for StdDefaults and MfgDefaults under the defaults GUID.
bool IsDefaultsVariable(const CHAR16* variableName, const EFI_GUID* vendorGuid);
// A request that deletes: no value without EFI_VARIABLE_APPEND_WRITE, or no boot-service access.
bool IsDeleteRequest(UINT32 attributes, UINTN dataSize);

// Accepts a new image of an existing defaults variable only when it changes nothing but values
// of unlocked variables (and the size of PlatformLang by exactly the image's size change):
// EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_NOT_FOUND (no current defaults store of that name),
// EFI_OUT_OF_RESOURCES (no scratch slots).
[[nodiscard]] EFI_STATUS ValidateDefaultsImage(ServiceContext* context, const CHAR16* variableName,
                                               UINTN newSize, const VOID* newData);

// The standard service-table entries; they find the context through the driver's state pointer.
[[nodiscard]] EFI_STATUS EFIAPI SetVariableEntry(CHAR16* variableName, EFI_GUID* vendorGuid,
                                                 UINT32 attributes, UINTN dataSize, VOID* data);
[[nodiscard]] EFI_STATUS EFIAPI SetVariableProtocolEntry(CHAR16* variableName, EFI_GUID* vendorGuid,
                                                         UINT32 attributes, UINTN dataSize,
                                                         VOID* data);
