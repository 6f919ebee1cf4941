// Small text helpers of the tool: case, trimming, splitting, numbers and hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvramctl {

std::string ToLower(std::string text);
std::string ToUpper(std::string text);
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

}  // namespace nvramctl
