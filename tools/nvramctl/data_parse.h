// Variable values and names from the command line and from scripts: hex digits, text (ASCII or
// UCS-2) or a file's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvramctl {

// Hex digits, optionally with spaces, ':' or a 0x prefix; throws on odd length or a non-digit.
std::vector<uint8_t> ParseHex(const std::string& text);
// The whole file (standard input for "-"); throws ToolError naming the file when it cannot be
// read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// The UTF-8 bytes of the text (no terminator unless nul is set); malformed UTF-8 is refused.
std::vector<uint8_t> Utf8Bytes(const std::string& text, bool nul);
// UCS-2 little-endian of UTF-8 text (malformed UTF-8 and characters outside the BMP are refused).
std::vector<uint8_t> Ucs2Bytes(const std::string& text, bool nul);

// A variable name as UCS-2 code units (UTF-8 text, BMP only), without terminator; malformed
// UTF-8 is refused with one line naming the text.
std::u16string NameFromText(const std::string& text);
// UTF-8 of a UCS-2 name for display; a lone surrogate shows as \uXXXX.
std::string NameToText(const std::u16string& name);

}  // namespace nvramctl
