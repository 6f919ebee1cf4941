/*
 * Converts between the tool's text and its numbers, status codes and bit sets. ParseUnsigned is
 * the base of the number reading: ParseSize removes a unit before calling it, and ParseBitNames
 * tries it on each piece before the names. Both ParseUnsigned and ParseBitNames store a value only
 * on success, while ParseSize throws. In the other direction, Hex32 prints what has no name.
 */
#include "tools/nvramctl/text_util.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

std::string ToLower(std::string text) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 0x7F can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> Split(const std::string& text, const char* separators) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (std::strchr(separators, c) != nullptr) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last piece is added even when empty, so an empty text gives one empty piece and "a,,b"
  // gives three.
  parts.push_back(current);
  return parts;
}

bool ParseUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  unsigned base = 10;
  size_t i = 0;
  // A bare "0x" does not count as hex; it is read as decimal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return false;
    }
    // Tests before multiplying, so v never wraps. In decimal, 1844674407370955161 may still take
    // the digit 5, the largest 64-bit value, but not 6.
    if (v > (UINT64_MAX - digit) / base) return false;
    v = v * base + digit;
  }
  *value = v;
  return true;
}

uint64_t ParseSize(const std::string& text, const std::string& what) {
  std::string number = text;
  uint64_t unit = 1;
  std::string lower = ToLower(text);
  for (const auto& [suffix, factor] : {std::pair<const char*, uint64_t>{"kib", 1024},
                                       {"mib", 1024 * 1024}, {"k", 1024}, {"m", 1024 * 1024}}) {
    size_t n = std::strlen(suffix);
    // Hex text takes no suffix, so "0x40K" goes whole to ParseUnsigned and is refused. A lone "K"
    // keeps its letter and fails too, while "256K" becomes 256 * 1024 = 262144.
    if (lower.size() > n && lower.compare(lower.size() - n, n, suffix) == 0 &&
        lower.rfind("0x", 0) != 0) {
      number = text.substr(0, text.size() - n);
      unit = factor;
      break;
    }
  }
  uint64_t value = 0;
  if (!ParseUnsigned(number, &value) || value > UINT64_MAX / unit) {
    BadInput(what + " '" + text + "' is not a size");
  }
  return value * unit;
}

std::string HexText(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string HexText(const std::vector<uint8_t>& bytes) { return HexText(bytes.data(), bytes.size()); }

std::string Hex32(uint64_t value) {
  // Prints all 64 bits without padding; the longest text, 18 characters and the terminator, fits.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string StatusText(EFI_STATUS status) {
  if (status == kPowerCutStatus) return "POWER_CUT";
  const char* name = StatusName(status);
  return name != nullptr ? name : Hex32(status);
}

}  // namespace nvramctl

namespace nvramctl {

bool StatusFromText(const std::string& text, EFI_STATUS* status) {
  if (text == "POWER_CUT") {
    *status = kPowerCutStatus;
    return true;
  }
  return StatusFromName(text.c_str(), status);
}

bool ParseBitNames(const std::string& text, const BitName* table, size_t count, uint32_t* value,
                   std::string* unknown) {
  uint32_t bits = 0;
  for (const std::string& part : Split(text, "|,")) {
    std::string piece = Trim(part);
    uint64_t number = 0;
    // A number wider than 32 bits is not cut down; it goes on to the name search like any other
    // piece.
    if (ParseUnsigned(piece, &number) && number <= 0xFFFFFFFFu) {
      bits |= static_cast<uint32_t>(number);
      continue;
    }
    bool known = false;
    for (size_t i = 0; i < count; ++i) {
      // The search does not stop at a match, so entries that share a name all add their bits.
      if (ToLower(piece) == ToLower(table[i].name)) {
        bits |= table[i].bit;
        known = true;
      }
    }
    if (!known) {
      *unknown = part;
      return false;
    }
  }
  *value = bits;
  return true;
}

std::string BitNamesText(uint32_t value, const BitName* table, size_t count, const char* separator,
                         const char* none) {
  std::string out;
  uint32_t rest = value;
  auto add = [&](const std::string& piece) {
    if (!out.empty()) out += separator;
    out += piece;
  };
  for (size_t i = 0; i < count; ++i) {
    // An entry with several bits is named as soon as one of them is set, and then all its bits
    // leave rest.
    if ((value & table[i].bit) == 0) continue;
    add(table[i].name);
    rest &= ~table[i].bit;
  }
  // With only bit 0x1 in the table, as "a", and ", " as separator, the value 0x5 gives "a, 0x4".
  if (rest != 0) add(Hex32(rest));
  return out.empty() ? none : out;
}

}  // namespace nvramctl
