#include "tools/nvramctl/data_parse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/utf_text.h"

namespace nvramctl {

namespace {

constexpr size_t kReadChunk = 1 << 16;

// Reads the descriptor to its end in large reads: `expected` bytes (a regular file's size) in one
// go, then on until end of file (a file still growing, a pipe). False on a read error.
// Maps in the pages of a fresh buffer with one call instead of a page fault each (a large file's
// buffer is fresh memory from the kernel); a kernel without MADV_POPULATE_WRITE just faults them.
void PopulatePages(std::vector<uint8_t>& buffer) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = (reinterpret_cast<uintptr_t>(buffer.data()) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity()) & ~(page - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)buffer;
#endif
}

bool ReadWhole(int fd, size_t expected, std::vector<uint8_t>* bytes) {
  bytes->reserve(expected + kReadChunk);
  PopulatePages(*bytes);
  bytes->resize(expected + kReadChunk);
  size_t done = 0;
  for (;;) {
    if (done == bytes->size()) bytes->resize(bytes->size() * 2);
    ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes->resize(done);
  return true;
}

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
    std::vector<uint8_t> bytes;
    if (!ReadWhole(STDIN_FILENO, 0, &bytes)) throw ToolError(EFI_DEVICE_ERROR, "error reading standard input");
    return bytes;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(EFI_NOT_FOUND, "cannot read file '" + path + "': " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    BadInput("cannot read file '" + path + "': it is a folder");
  }
  std::vector<uint8_t> bytes;
  bool whole = ReadWhole(fd, S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0, &bytes);
  int saved = errno;
  close(fd);
  if (!whole) throw ToolError(EFI_DEVICE_ERROR, "error reading file '" + path + "': " + std::strerror(saved));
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
