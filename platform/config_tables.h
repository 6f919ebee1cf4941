// Configuration-table lookups in the system table and in the SMST.
#pragma once

#include "common/efi_types.h"
#include "platform/platform_context.h"

// The table registered under guid among count entries, or NULL.
VOID* FindConfigurationTable(const EFI_CONFIGURATION_TABLE* entries, UINTN count,
                             const EFI_GUID& guid);

VOID* FindSystemConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID& guid);
VOID* FindSmmConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* smst, const EFI_GUID& guid);
