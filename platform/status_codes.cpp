/*
 * Sends a status code to the SMM service when it is usable, otherwise to the runtime one, whose
 * function takes no protocol pointer. The firmware's status is dropped, so callers cannot tell
 * whether the report succeeded.
 */
#include "platform/status_codes.h"

void ReportStatusCode(const PlatformContext* context, EFI_STATUS_CODE_TYPE type,
                      EFI_STATUS_CODE_VALUE value) {
  if (context->SmmStatusCode != nullptr && context->SmmStatusCode->ReportStatusCode != nullptr) {
    context->SmmStatusCode->ReportStatusCode(context->SmmStatusCode, type, value, 0, nullptr,
                                             nullptr);
    return;
  }
  if (context->RuntimeStatusCode != nullptr &&
      context->RuntimeStatusCode->ReportStatusCode != nullptr) {
    context->RuntimeStatusCode->ReportStatusCode(type, value, 0, nullptr, nullptr);
  }
}
