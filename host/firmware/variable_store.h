// The variables of the firmware outside SMM, as its runtime services serve them before the SMM
// variable driver takes over (the hand-off variable lives here).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "common/efi_types.h"

namespace host {

struct HostVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

class HostVariableStore {
 public:
  EFI_STATUS Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                 VOID* data) const;
  EFI_STATUS GetNextName(UINTN* size, CHAR16* name, EFI_GUID* guid) const;
  // Attributes 0 or size 0 deletes.
  EFI_STATUS Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                 const VOID* data);
  void Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
           std::vector<uint8_t> data);
  const HostVariable* Find(const std::u16string& name, const EFI_GUID& guid) const;
  const std::vector<HostVariable>& all() const { return variables_; }

 private:
  std::vector<HostVariable>::const_iterator Lookup(const std::u16string& name,
                                                   const EFI_GUID& guid) const;
  std::vector<HostVariable> variables_;  // in creation order, the enumeration order
};

}  // namespace host
