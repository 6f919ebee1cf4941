#include "platform/smm_protocols.h"

EFI_STATUS LocateSmmProtocol(const PlatformContext* context, const EFI_GUID& guid,
                             VOID** interface) {
  *interface = nullptr;
  if (context->Smst == nullptr || context->Smst->SmmLocateProtocol == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS status = context->Smst->SmmLocateProtocol(&guid, nullptr, interface);
  if (EFI_ERROR(status)) {
    *interface = nullptr;
  } else if (*interface == nullptr) {
    status = EFI_NOT_FOUND;
  }
  return status;
}

EFI_STATUS LocateBootProtocol(const PlatformContext* context, const EFI_GUID& guid,
                              VOID** interface) {
  *interface = nullptr;
  if (context->BootServices == nullptr || context->BootServices->LocateProtocol == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS status = context->BootServices->LocateProtocol(&guid, nullptr, interface);
  if (EFI_ERROR(status)) {
    *interface = nullptr;
  } else if (*interface == nullptr) {
    status = EFI_NOT_FOUND;
  }
  return status;
}

EFI_STATUS InstallSmmProtocol(PlatformContext* context, const EFI_GUID& guid, VOID* interface) {
  if (context->Smst == nullptr || context->Smst->SmmInstallProtocolInterface == nullptr) {
    return EFI_UNSUPPORTED;
  }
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
  return context->Smst->SmiHandlerRegister(handler, &handlerType, dispatchHandle);
}
