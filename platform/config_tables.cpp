/*
 * Finds a vendor table by scanning a configuration-table array for its GUID; the two wrappers
 * supply the array and count from the system table or the SMST.
 */
#include "platform/config_tables.h"

#include "common/guid.h"

VOID* FindConfigurationTable(const EFI_CONFIGURATION_TABLE* entries, UINTN count,
                             const EFI_GUID& guid) {
  if (entries == nullptr) return nullptr;
  for (UINTN i = 0; i < count; ++i) {
    // The first match wins, and a match holding a null table looks the same as no match.
    if (GuidEquals(&entries[i].VendorGuid, &guid)) return entries[i].VendorTable;
  }
  return nullptr;
}

VOID* FindSystemConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID& guid) {
  if (systemTable == nullptr) return nullptr;
  return FindConfigurationTable(systemTable->ConfigurationTable,
                                systemTable->NumberOfTableEntries, guid);
}

VOID* FindSmmConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* smst, const EFI_GUID& guid) {
  if (smst == nullptr) return nullptr;
  return FindConfigurationTable(smst->SmmConfigurationTable, smst->NumberOfTableEntries, guid);
}
