// Variable values and names from the command line and from scripts: hex digits, text (ASCII or
// UCS-2) or a file's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvramctl {

// Hex digits, optionally with spaces, ':' or a 0x prefix; throws on odd length or a non-digit.
std::vector<uint8_t> ParseHex(const std::string& text);
// The whole file; throws ToolError naming the file when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// ASCII bytes of the text (no terminator unless nul is set).
std::vector<uint8_t> AsciiBytes(const std::string& text, bool nul);
// UCS-2 little-endian of UTF-8 text (characters outside the BMP are refused).
std::vector<uint8_t> Ucs2Bytes(const std::string& text, bool nul);

// A variable name as UCS-2 code units (UTF-8 text, BMP only), without terminator.
std::u16string NameFromText(const std::string& text);
// UTF-8 of a UCS-2 name; unpaired surrogates become U+FFFD.
std::string NameToText(const std::u16string& name);

// Writes bytes to path through a temporary file, synced, and a rename, so a failed write or a
// crash leaves the old file whole. Throws ToolError on failure.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace nvramctl
