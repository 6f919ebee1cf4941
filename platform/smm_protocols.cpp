/*
 * Wraps protocol lookup, installation, notification and SMI registration so that callers need not
 * check for a missing table or function. Both lookups choose a function pointer and pass it to
 * LocateThrough, which settles the result in one place. The other calls go straight to the SMST
 * and return its status, or EFI_UNSUPPORTED when the slot is empty.
 */
#include "platform/smm_protocols.h"

namespace {

// The SMM and boot-time LocateProtocol share one signature. A success that hands back no
// interface counts as not found, so a caller never holds a null interface with EFI_SUCCESS.
[[nodiscard]] EFI_STATUS LocateThrough(EFI_LOCATE_PROTOCOL locate, const EFI_GUID& guid,
                                       VOID** interface) {
  *interface = nullptr;
  // Covers both a missing table and an empty slot, since the callers pass null for either.
  if (locate == nullptr) return EFI_NOT_FOUND;
  // The null registration asks for the first interface that matches the GUID.
  EFI_STATUS status = locate(&guid, nullptr, interface);
  if (EFI_ERROR(status)) {
    *interface = nullptr;
  } else if (*interface == nullptr) {
    status = EFI_NOT_FOUND;
  }
  return status;
}

}  // namespace

EFI_STATUS LocateSmmProtocol(const PlatformContext* context, const EFI_GUID& guid,
                             VOID** interface) {
  EFI_SMM_LOCATE_PROTOCOL locate =
      context->Smst != nullptr ? context->Smst->SmmLocateProtocol : nullptr;
  return LocateThrough(locate, guid, interface);
}

EFI_STATUS LocateBootProtocol(const PlatformContext* context, const EFI_GUID& guid,
                              VOID** interface) {
  EFI_LOCATE_PROTOCOL locate =
      context->BootServices != nullptr ? context->BootServices->LocateProtocol : nullptr;
  return LocateThrough(locate, guid, interface);
}

EFI_STATUS InstallSmmProtocol(PlatformContext* context, const EFI_GUID& guid, VOID* interface) {
  if (context->Smst == nullptr || context->Smst->SmmInstallProtocolInterface == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // The handle is passed by address because the firmware writes a new handle there when it is
  // null. That is why this function takes a context it can change.
  return context->Smst->SmmInstallProtocolInterface(&context->ProtocolHandle, &guid,
                                                    EFI_NATIVE_INTERFACE, interface);
}

EFI_STATUS RegisterSmmProtocolNotify(const PlatformContext* context, const EFI_GUID& guid,
                                     EFI_SMM_NOTIFY_FN function, VOID** registration) {
  if (context->Smst == nullptr || context->Smst->SmmRegisterProtocolNotify == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return context->Smst->SmmRegisterProtocolNotify(&guid, function, registration);
}

EFI_STATUS RegisterSmiHandler(const PlatformContext* context, EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                              const EFI_GUID& handlerType, EFI_HANDLE* dispatchHandle) {
  if (context->Smst == nullptr || context->Smst->SmiHandlerRegister == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // The handler type is a reference and so is always passed on; a null type would register a root
  // handler instead.
  return context->Smst->SmiHandlerRegister(handler, &handlerType, dispatchHandle);
}
