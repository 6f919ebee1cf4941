/*
 * Converts text and files into the byte vectors and UCS-2 names that variables are made of. Each
 * parser checks its input and throws on bad text instead of returning a partial result. The UTF-8
 * checks and conversions themselves are left to the helpers of utf_text.
 */
#include "tools/nvramctl/data_parse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/utf_text.h"

namespace nvramctl {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> ParseHex(const std::string& text) {
  std::string digits;
  size_t start = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    // Separators are dropped before the digits are paired, so they need not stand at byte borders:
    // "0x1F:a0" becomes "1Fa0" and then 1F A0, and "1 2" becomes the single byte 12.
    if (c == ' ' || c == ':' || c == '\t') continue;
    if (HexDigit(c) < 0) BadInput("'" + text + "' is not hex (bad digit '" + std::string(1, c) + "')");
    digits += c;
  }
  if (digits.size() % 2 != 0) BadInput("hex data '" + text + "' has an odd number of digits");
  std::vector<uint8_t> bytes(digits.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each character in `digits` has passed HexDigit above, so no -1 can enter this sum.
    bytes[i] = static_cast<uint8_t>(HexDigit(digits[2 * i]) * 16 + HexDigit(digits[2 * i + 1]));
  }
  return bytes;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  if (path == "-") {
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw ToolError(EFI_DEVICE_ERROR, "error reading standard input");
    return bytes;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError(EFI_NOT_FOUND, "cannot read file '" + path + "': " + std::strerror(errno));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ToolError(EFI_DEVICE_ERROR, "error reading file '" + path + "'");
  return bytes;
}

std::vector<uint8_t> Utf8Bytes(const std::string& text, bool nul) {
  CheckUtf8(text, "the text");
  std::vector<uint8_t> bytes(text.begin(), text.end());
  if (nul) bytes.push_back(0);
  return bytes;
}

std::vector<uint8_t> Ucs2Bytes(const std::string& text, bool nul) {
  std::u16string units = Utf8ToUcs2(text, "UCS-2 text");
  // Added as a code unit before the split into bytes, so the terminator takes two bytes: "A" gives
  // 41 00 00 00.
  if (nul) units += u'\0';
  std::vector<uint8_t> bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return bytes;
}

std::u16string NameFromText(const std::string& text) {
  std::u16string units = Utf8ToUcs2(text, "the name");
  // A u16string can carry a NUL in its middle, so it has to be searched for.
  if (units.find(u'\0') != std::u16string::npos) BadInput("NUL character inside the name");
  return units;
}

std::string NameToText(const std::u16string& name) { return Ucs2ForDisplay(name); }

}  // namespace nvramctl
