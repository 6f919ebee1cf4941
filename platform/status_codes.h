// Firmware status codes: a type and a value, no data. Without a status-code service nothing is
// reported.
#pragma once

#include "common/efi_types.h"
#include "platform/platform_context.h"

void ReportStatusCode(const PlatformContext* context, EFI_STATUS_CODE_TYPE type,
                      EFI_STATUS_CODE_VALUE value);
