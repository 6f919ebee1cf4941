#include "tools/nvramctl/data_parse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes UTF-8 into code points; throws on a malformed sequence.
std::u32string DecodeUtf8(const std::string& text) {
  std::u32string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (extra != 0 && (extra == 4 || extra >= text.size() - i)) BadInput("text is not valid UTF-8");
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d >> 6) != 2) BadInput("text is not valid UTF-8");
      cp = (cp << 6) | (d & 0x3F);
    }
    out += cp;
    i += extra + 1;
  }
  return out;
}

// Makes a rename in the file's directory durable. Best effort: a directory that cannot be opened
// or synced (some file systems refuse) leaves the rename as durable as that file system makes it.
void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

std::vector<uint8_t> ParseHex(const std::string& text) {
  std::string digits;
  size_t start = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == ':' || c == '\t') continue;
    if (HexDigit(c) < 0) BadInput("'" + text + "' is not hex (bad digit '" + std::string(1, c) + "')");
    digits += c;
  }
  if (digits.size() % 2 != 0) BadInput("hex data '" + text + "' has an odd number of digits");
  std::vector<uint8_t> bytes(digits.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(HexDigit(digits[2 * i]) * 16 + HexDigit(digits[2 * i + 1]));
  }
  return bytes;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError(EFI_NOT_FOUND, "cannot read file '" + path + "': " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ToolError(EFI_DEVICE_ERROR, "error reading file '" + path + "'");
  return bytes;
}

std::vector<uint8_t> AsciiBytes(const std::string& text, bool nul) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  if (nul) bytes.push_back(0);
  return bytes;
}

std::vector<uint8_t> Ucs2Bytes(const std::string& text, bool nul) {
  std::u16string units = NameFromText(text);
  if (nul) units += u'\0';
  std::vector<uint8_t> bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return bytes;
}

std::u16string NameFromText(const std::string& text) {
  std::u16string out;
  for (char32_t cp : DecodeUtf8(text)) {
    if (cp > 0xFFFF) BadInput("character outside UCS-2 in '" + text + "'");
    if (cp == 0) BadInput("NUL character inside '" + text + "'");
    out += static_cast<char16_t>(cp);
  }
  return out;
}

std::string NameToText(const std::u16string& name) {
  std::string out;
  for (char16_t u : name) {
    char32_t cp = (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  // A fresh file of our own next to the target (mkstemp: no following of a planted name), with
  // the target's permissions or the umask's, renamed over the target once it is complete.
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) throw ToolError(EFI_WRITE_PROTECTED, "cannot write '" + path + "': " + std::strerror(errno));
  struct stat existing {};
  mode_t mode;
  if (stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The bytes reach the disk before the name points at them, so a crash of the process or the
  // machine leaves either the old file or the new one.
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(temporary.c_str());
    throw ToolError(EFI_DEVICE_ERROR, "error writing '" + path + "'");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    throw ToolError(EFI_WRITE_PROTECTED, "cannot replace '" + path + "': " + std::strerror(errno));
  }
  SyncDirectoryOf(path);
}

}  // namespace nvramctl
