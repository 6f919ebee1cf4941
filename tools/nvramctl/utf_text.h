// Text in and out of the tool: UTF-8 on the command line, in scripts and in files; UCS-2 in
// variable names and UCS-2 values. The conversions go through glibc's iconv, which refuses
// overlong forms, encoded surrogates, truncated sequences and code points above U+10FFFF.
#pragma once

#include <optional>
#include <string>

namespace nvramctl {

// UCS-2 code units of UTF-8 text. Throws ToolError (EFI_INVALID_PARAMETER, one line naming `what`
// and the byte offset) on malformed UTF-8 or a character outside UCS-2 (above U+FFFF).
std::u16string Utf8ToUcs2(const std::string& text, const std::string& what);
// UTF-8 of UCS-2 code units; nullopt when they hold a lone surrogate (no UTF-8 form).
std::optional<std::string> Ucs2ToUtf8(const std::u16string& units);
// Throws as Utf8ToUcs2 when `text` is not well-formed UTF-8 (any plane allowed).
void CheckUtf8(const std::string& text, const std::string& what);
// UTF-8 text of UCS-2 code units for display: a lone surrogate shows as \uXXXX.
std::string Ucs2ForDisplay(const std::u16string& units);

}  // namespace nvramctl
