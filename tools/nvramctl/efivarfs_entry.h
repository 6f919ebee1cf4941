// A variable as the kernel's efivarfs shows it: one file named `Name-guid` (the GUID in
// lower-case registry form) whose content is the 4 attribute bytes, little-endian, then the data.
// Shared by everything of the tool that reads or writes that form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_types.h"

namespace nvramctl {

struct EfivarfsKey {
  std::u16string name;
  EFI_GUID guid;
};

// "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c" (the name as UTF-8).
std::string EfivarfsFileName(const std::u16string& name, const EFI_GUID& guid);
// The name and GUID of a file name of that form (the GUID in either case, as efivarfs compares
// it); nullopt when the text is not of that form.
std::optional<EfivarfsKey> ParseEfivarfsFileName(const std::string& file);

// The 4-byte attribute prefix and the data behind it.
std::vector<uint8_t> EfivarfsContent(uint32_t attributes, const std::vector<uint8_t>& data);
constexpr size_t kEfivarfsAttributeBytes = 4;

}  // namespace nvramctl
