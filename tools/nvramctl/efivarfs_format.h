// The kernel's efivarfs layout, shared by every command that reads or writes it (export and
// import --format efivarfs, mount): one file per variable named "Name-guid" (the name in UTF-8,
// the GUID in lower-case registry form), holding the 32-bit little-endian attributes followed by
// the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_types.h"

namespace nvramctl {

// The file name of a variable. Throws ToolError (EFI_INVALID_PARAMETER) when the name has no file
// name form: a lone surrogate (no UTF-8), a '/', or "." and "..".
std::string EfivarfsFileName(const std::u16string& name, const EFI_GUID& guid);

struct EfivarfsName {
  std::u16string name;
  EFI_GUID guid;
};
// The variable a file name stands for; nullopt when it is not "Name-guid" (GUID in either case)
// or the name is not UTF-8 text of UCS-2 characters.
std::optional<EfivarfsName> ParseEfivarfsFileName(const std::string& fileName);

// The file's bytes: attributes (4 bytes, little-endian), then the value.
std::vector<uint8_t> EfivarfsFileBytes(uint32_t attributes, const std::vector<uint8_t>& data);

struct EfivarfsContent {
  uint32_t attributes;
  std::vector<uint8_t> data;
};
// Splits a file's bytes; nullopt when it is shorter than the attribute prefix.
std::optional<EfivarfsContent> ParseEfivarfsFileBytes(const std::vector<uint8_t>& bytes);

}  // namespace nvramctl
