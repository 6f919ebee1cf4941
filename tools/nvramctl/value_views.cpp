/*
 * Renders a value's bytes as UTF-8 text, UCS-2 text or a hex dump. The text forms validate first
 * and throw instead of showing damaged text, while the dump accepts any bytes.
 */
#include "tools/nvramctl/value_views.h"

#include <cstdio>

#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/utf_text.h"

namespace nvramctl {

namespace {

constexpr size_t kDumpWidth = 16;

std::string Offset(size_t at) {
  char text[24];
  std::snprintf(text, sizeof(text), "%08zx", at);
  return text;
}

std::string DumpLine(const std::vector<uint8_t>& value, size_t at) {
  std::string hex = Offset(at) + "  ";
  std::string chars;
  for (size_t i = 0; i < kDumpWidth; ++i) {
    if (at + i < value.size()) {
      char byte[4];
      std::snprintf(byte, sizeof(byte), "%02x ", value[at + i]);
      hex += byte;
      uint8_t c = value[at + i];
      chars += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    } else {
      // Pads a short last line so that its bar stays in the same column.
      hex += "   ";
    }
    if (i == 7) hex += " ";
  }
  return hex + " |" + chars + "|\n";
}

bool SameAsLineBefore(const std::vector<uint8_t>& value, size_t at) {
  // The first line has no predecessor, and a partial last line is printed even when its bytes
  // repeat.
  if (at < kDumpWidth || at + kDumpWidth > value.size()) return false;
  for (size_t i = 0; i < kDumpWidth; ++i) {
    if (value[at + i] != value[at - kDumpWidth + i]) return false;
  }
  return true;
}

}  // namespace

std::string ValueAsUtf8(const std::vector<uint8_t>& value) {
  std::string text(value.begin(), value.end());
  try {
    CheckUtf8(text, "the value");
  } catch (const ToolError& e) {
    throw ToolError(e.status(), std::string(e.what()) + "; show it with --hexdump");
  }
  return text;
}

std::string ValueAsUcs2(const std::vector<uint8_t>& value) {
  if (value.size() % 2 != 0) BadInput("the value has an odd size (" + std::to_string(value.size()) + " bytes): it is not UCS-2 text");
  std::u16string units;
  for (size_t i = 0; i < value.size(); i += 2) units += static_cast<char16_t>(value[i] | value[i + 1] << 8);
  // Drops the terminator before the search below, so 41 00 00 00 gives "A", while a second
  // trailing NUL is refused.
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) BadInput("the value holds a NUL inside its UCS-2 text");
  std::optional<std::string> text = Ucs2ToUtf8(units);
  if (!text) BadInput("the value holds a lone surrogate: it is not UCS-2 text");
  return *text;
}

std::string HexDump(const std::vector<uint8_t>& value) {
  if (value.empty()) return "";  // as hexdump -C prints an empty input
  std::string out;
  bool starred = false;
  for (size_t at = 0; at < value.size(); at += kDumpWidth) {
    if (SameAsLineBefore(value, at)) {
      // One star stands for the whole run: 48 zero bytes print the line at 00000000, a star and
      // the closing offset 00000030.
      if (!starred) out += "*\n";
      starred = true;
      continue;
    }
    starred = false;
    out += DumpLine(value, at);
  }
  return out + Offset(value.size()) + "\n";
}

}  // namespace nvramctl
