// Small text helpers of the tool: case, trimming, splitting, numbers and hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvramctl {

std::string ToLower(std::string text);
std::string Trim(const std::string& text);
// Splits at any of the separator characters; empty pieces are kept.
std::vector<std::string> Split(const std::string& text, const char* separators);
// Decimal or 0x-prefixed hex, the whole text; false on anything else or overflow.
bool ParseUnsigned(const std::string& text, uint64_t* value);
// A size with an optional K/KiB/M/MiB suffix ("256K", "0x40000"); throws ToolError when bad.
uint64_t ParseSize(const std::string& text, const std::string& what);
// Lower-case hex of the bytes.
std::string HexText(const std::vector<uint8_t>& bytes);
std::string HexText(const uint8_t* bytes, size_t size);
std::string Hex32(uint64_t value);  // "0x1A2B"

// A bit of a flags field and its name in the tool's text.
struct BitName {
  const char* name;
  uint32_t bit;
};
// The names of the bits set in value, in table order and joined by separator, then the set bits
// no name covers as one hex number; `none` when no bit is set.
std::string BitNamesText(uint32_t value, const BitName* table, size_t count, const char* separator,
                         const char* none);
// Names of the table (in any case) and numbers joined by '|' or ',', their bits or-ed into *value.
// False when a piece is neither; *unknown then holds that piece as written.
bool ParseBitNames(const std::string& text, const BitName* table, size_t count, uint32_t* value,
                   std::string* unknown);
template <size_t N>
bool ParseBitNames(const std::string& text, const BitName (&table)[N], uint32_t* value,
                   std::string* unknown) {
  return ParseBitNames(text, table, N, value, unknown);
}
template <size_t N>
std::string BitNamesText(uint32_t value, const BitName (&table)[N], const char* separator,
                         const char* none) {
  return BitNamesText(value, table, N, separator, none);
}

}  // namespace nvramctl
