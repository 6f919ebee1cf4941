/*
 * Converts text between UTF-8 and UCS-2 by running each string through a short-lived iconv
 * descriptor. Going in, UTF-8 becomes little-endian byte pairs that are joined into code units;
 * going out, the units are split into such pairs first. A failed conversion becomes either a
 * one-line error with a byte offset or, towards UTF-8, a nullopt that the display form turns into
 * escapes.
 */
#include "tools/nvramctl/utf_text.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <iconv.h>

#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

// One iconv conversion descriptor, closed on scope exit.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    // iconv_open reports failure as -1, not null. Throwing from the constructor means the
    // destructor does not run, so iconv_close never sees that value.
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw ToolError(EFI_UNSUPPORTED, std::string("iconv has no ") + from + " to " + to);
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of `in`; on failure *failedAt is the offset of the first byte not converted.
  bool Convert(const std::string& in, std::string* out, size_t* failedAt) {
    std::vector<char> source(in.begin(), in.end());
    // Four bytes of output per input byte is the worst case, ASCII to UTF-32, so the output cannot
    // run out of room.
    std::vector<char> buffer(in.size() * 4 + 16);
    char* inPtr = source.data();
    size_t inLeft = source.size();
    char* outPtr = buffer.data();
    size_t outLeft = buffer.size();
    size_t result = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
    bool ok = result != static_cast<size_t>(-1) && inLeft == 0;
    // A truncated sequence at the end is EINVAL: flush to make sure nothing is left pending.
    if (ok) ok = iconv(cd_, nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1);
    *failedAt = source.size() - inLeft;
    out->assign(buffer.data(), outPtr);
    return ok;
  }

 private:
  iconv_t cd_;
};

[[noreturn]] void Malformed(const std::string& what, size_t at) {
  BadInput(what + " is not valid UTF-8 (malformed sequence at byte " + std::to_string(at) + ")");
}

// Low byte first, to match the UCS-2LE the converter is opened with: U+20AC becomes AC 20.
std::string UnitsAsBytes(const std::u16string& units) {
  std::string bytes;
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

}  // namespace

void CheckUtf8(const std::string& text, const std::string& what) {
  Converter c("UTF-32LE", "UTF-8");
  std::string out;
  size_t at = 0;
  if (!c.Convert(text, &out, &at)) Malformed(what, at);
}

std::u16string Utf8ToUcs2(const std::string& text, const std::string& what) {
  Converter c("UCS-2LE", "UTF-8");
  std::string out;
  size_t at = 0;
  if (!c.Convert(text, &out, &at)) {
    // Throws if the text is malformed anywhere. When it returns, the text is good UTF-8 and the
    // failure can only be a character UCS-2 cannot hold.
    CheckUtf8(text, what);
    BadInput(what + " holds a character outside UCS-2 (above U+FFFF) at byte " + std::to_string(at));
  }
  std::u16string units;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<uint8_t>(out[i]) | static_cast<uint8_t>(out[i + 1]) << 8);
  }
  return units;
}

std::optional<std::string> Ucs2ToUtf8(const std::u16string& units) {
  Converter c("UTF-8", "UCS-2LE");
  std::string out;
  size_t at = 0;
  if (!c.Convert(UnitsAsBytes(units), &out, &at)) return std::nullopt;
  return out;
}

std::string Ucs2ForDisplay(const std::u16string& units) {
  if (std::optional<std::string> text = Ucs2ToUtf8(units)) return *text;
  std::string out;
  // Goes unit by unit, so a surrogate pair shows as two escapes.
  for (char16_t u : units) {
    if (u >= 0xD800 && u <= 0xDFFF) {
      // Six characters and the NUL need seven bytes.
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04X", static_cast<unsigned>(u));
      out += escape;
    } else {
      out += *Ucs2ToUtf8(std::u16string(1, u));
    }
  }
  return out;
}

}  // namespace nvramctl
