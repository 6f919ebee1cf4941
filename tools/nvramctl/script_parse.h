// The line syntax shared by `run` scripts and text descriptions: whitespace-separated fields,
// double quotes around a field that holds spaces ("" is the empty field), '#' outside quotes
// starts a comment, and an optional trailing "=> STATUS".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "common/efi_types.h"

namespace nvramctl {

struct LineFields {
  std::vector<std::string> fields;
  std::optional<EFI_STATUS> expected;  // from "=> STATUS"
};

// Throws ToolError naming the problem (unclosed quote, unknown status name).
LineFields SplitLine(const std::string& line);

// DATA field: hex digits, @FILE for a file's bytes, '-' for none.
std::vector<uint8_t> ParseDataField(const std::string& field);

enum class ScriptOp {
  kSet, kGet, kNext, kDelete, kQuery, kLock, kSmi, kReadyToLock, kExitBootServices, kReboot,
  kPowerCutAfter,
};
const char* ScriptOpName(ScriptOp op);

struct ScriptCommand {
  unsigned line = 0;
  ScriptOp op = ScriptOp::kGet;
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;            // set; the raw buffer of smi
  std::optional<uint64_t> size;         // get/next: the caller's buffer size in bytes
  uint64_t count = 0;                   // power-cut-after: the operation that is cut
  uint64_t keep_bytes = 0;              // power-cut-after: bytes of that operation that land
  std::optional<EFI_STATUS> expected;
};

// One script line; none for a blank or comment line. Throws ToolError naming the line.
std::optional<ScriptCommand> ParseScriptLine(const std::string& line, unsigned number);

}  // namespace nvramctl
