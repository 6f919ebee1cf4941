// The files export writes and import reads:
// - json: nvramctl's own {"variables": [{"name", "guid", "attributes", "data", "time"}]} (a name
//   with no UTF-8 form is given as "name_ucs2", the hex of its UCS-2 code units, so every variable
//   comes back as it was; "time", "YYYY-MM-DD HH:MM:SS" UTC, only for a time-based authenticated
//   variable that has one);
// - virt-fw-vars: the JSON of virt-firmware's virt-fw-vars, version 2: {"version": 2,
//   "variables": [{"name", "guid" (lower case), "attr" (a number), "data" (hex), "time" (the
//   EFI_TIME in hex)}]}; its optional "digest", "count" and "pkidx" are not read (the store keeps
//   no such state);
// - efivarfs: a folder of "Name-guid" files as the kernel's efivarfs shows them (no timestamps).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

enum class VariableFormat { kJson, kVirtFwVars, kEfivarfs };

// "json" (also the default), "virt-fw-vars", "efivarfs"; throws on anything else.
VariableFormat ParseVariableFormat(const std::optional<std::string>& text);

std::string NativeJsonText(const std::vector<Variable>& variables);
std::string VirtFwVarsJsonText(const std::vector<Variable>& variables);
// Creates the folder when missing (an existing one must be empty, or files of an earlier export
// would read back as variables of this one); one file per variable, each written whole.
void WriteEfivarfsFolder(const std::string& folder, const std::vector<Variable>& variables);

// Either JSON form (virt-fw-vars' is told by its "version"), or a bare list of nvramctl records.
std::vector<Variable> ReadVariablesJson(const std::string& path);
// Every file of the folder; a file whose name is not "Name-guid" is refused, naming it.
std::vector<Variable> ReadEfivarfsFolder(const std::string& folder);

}  // namespace nvramctl
