#include "tools/nvramctl/boot_decode.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/guid.h"
#include "common/guids.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/efi_library.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

constexpr size_t kNumberDigits = 4;

// The caller must make sure that at + 1 is still inside the vector. Bytes 34 12 give 0x1234.
uint16_t LittleEndian16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// EFI_LOAD_OPTION: Attributes (4), FilePathListLength (2), a NUL-terminated UCS-2 description,
// then device-path nodes (type, subtype, 16-bit length of at least 4) that fill exactly
// FilePathListLength bytes and end with the end-of-path node, then optional data. libefiboot's
// own check reads past an option that is not like this, so it only sees options that are.
bool WellFormedLoadOption(const std::vector<uint8_t>& option) {
  constexpr size_t kFixed = 6;
  // Six fixed bytes and a bare two-byte terminator are the least that can pass. This also keeps
  // the read of the path length at offset 4 in range.
  if (option.size() < kFixed + 2) return false;
  // The walk moves by whole 16-bit units and stops at the terminator or when fewer than two bytes
  // are left; the test after the loop tells the two apart.
  size_t at = kFixed;
  while (at + 1 < option.size() && LittleEndian16(option, at) != 0) at += 2;
  if (at + 1 >= option.size()) return false;  // no terminator
  at += 2;
  const size_t pathLength = LittleEndian16(option, 4);
  // Here `at` is at most the size, so the subtraction cannot wrap. With the description "Hi" the
  // path starts at 6 + 4 + 2 = 12, and an option of 40 bytes leaves room for a path of up to 28.
  if (pathLength < 4 || pathLength > option.size() - at) return false;
  const size_t end = at + pathLength;
  bool endOfPath = false;
  // A node length of at least 4 makes each round advance, and the cap at the bytes left makes the
  // walk land exactly on `end`.
  while (at < end) {
    if (end - at < 4) return false;
    const size_t nodeLength = LittleEndian16(option, at + 2);
    if (nodeLength < 4 || nodeLength > end - at) return false;
    // Overwritten for each node, so only the last one decides: an end node followed by further
    // nodes does not pass.
    endOfPath = option[at] == 0x7F && option[at + 1] == 0xFF;
    at += nodeLength;
  }
  return endOfPath;
}
constexpr const char16_t* kLoadOptionPrefixes[] = {u"Boot", u"Driver", u"SysPrep", u"PlatformRecovery"};
constexpr const char16_t* kOrderNames[] = {u"BootOrder", u"DriverOrder", u"SysPrepOrder"};

std::string Number(uint16_t n) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04X", n);
  return text;
}

std::string DevicePathText(efidp path, uint16_t length) {
  ssize_t needed = efi::format_device_path(nullptr, 0, path, length);
  if (needed < 0) return "";
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  efi::format_device_path(text.data(), text.size(), path, length);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

// The optional data as efibootmgr -v shows it: printable bytes as they are, the others as dots.
std::string OptionalDataText(efi_load_option* option, size_t size) {
  unsigned char* data = nullptr;
  size_t length = 0;
  if (efi::loadopt_optional_data(option, size, &data, &length) < 0 || data == nullptr) return "";
  std::string out;
  for (size_t i = 0; i < length; ++i) out += std::isprint(data[i]) ? static_cast<char>(data[i]) : '.';
  return out;
}

bool IsGlobal(const Variable& v) { return GuidEquals(&v.guid, &EFI_GLOBAL_VARIABLE); }

// Needs at least two bytes; DecodeBootVariable checks for exactly two before it calls this.
uint16_t U16(const std::vector<uint8_t>& value) { return static_cast<uint16_t>(value[0] | value[1] << 8); }

}  // namespace

std::optional<uint16_t> OptionNumber(const std::u16string& name, const std::u16string& prefix) {
  // The length has to fit exactly. With the prefix "Boot", "BootOrder" fails here with nine units,
  // while "BootNext" has the right eight and is turned down below because 'N' is no hex digit.
  if (name.size() != prefix.size() + kNumberDigits || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  uint16_t n = 0;
  for (char16_t c : name.substr(prefix.size())) {
    // The upper-case digits only: efibootmgr and the firmware name options Boot000A, not Boot000a.
    int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // Four hex digits cannot exceed 0xFFFF, so the cast loses nothing. "001A" runs through 0, 0, 1
    // and ends at 1 * 16 + 10 = 26.
    n = static_cast<uint16_t>(n * 16 + digit);
  }
  return n;
}

std::vector<uint16_t> OrderFromValue(const std::vector<uint8_t>& value) {
  std::vector<uint16_t> order;
  // Writing the bound as i + 1 < size keeps an empty value from wrapping below zero and leaves a
  // single trailing byte out. Bytes 01 00 00 00 give the numbers 1 and 0.
  for (size_t i = 0; i + 1 < value.size(); i += 2) order.push_back(static_cast<uint16_t>(value[i] | value[i + 1] << 8));
  return order;
}

std::vector<uint8_t> OrderValue(const std::vector<uint16_t>& order) {
  std::vector<uint8_t> value;
  for (uint16_t n : order) {
    value.push_back(static_cast<uint8_t>(n & 0xFF));
    value.push_back(static_cast<uint8_t>(n >> 8));
  }
  return value;
}

std::string OrderText(const std::vector<uint16_t>& order) {
  std::string out;
  for (uint16_t n : order) out += (out.empty() ? "" : ",") + Number(n);
  return out;
}

std::string LoadOptionLine(const std::string& label, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> copy = value;  // libefiboot takes a mutable option
  auto* option = reinterpret_cast<efi_load_option*>(copy.data());
  if (!WellFormedLoadOption(copy) || !efi::loadopt_is_valid(option, copy.size())) {
    BadInput(label + " is not a valid load option (" + std::to_string(value.size()) + " bytes)");
  }
  bool active = (efi::loadopt_attrs(option) & kLoadOptionActive) != 0;
  const unsigned char* description = efi::loadopt_desc(option, static_cast<ssize_t>(copy.size()));
  uint16_t pathLength = efi::loadopt_pathlen(option, static_cast<ssize_t>(copy.size()));
  efidp path = efi::loadopt_path(option, static_cast<ssize_t>(copy.size()));
  std::string line = label + (active ? "* " : "  ") + (description ? reinterpret_cast<const char*>(description) : "");
  return line + "\t" + DevicePathText(path, pathLength) + OptionalDataText(option, copy.size());
}

// The GUID is tested first, so a variable of the same name under another GUID gives nullopt. A
// load option with a broken value throws instead, while BootNext, BootCurrent or Timeout with a
// size other than two bytes gives nullopt.
std::optional<std::string> DecodeBootVariable(const Variable& v) {
  if (!IsGlobal(v)) return std::nullopt;
  std::string name = NameToText(v.name);
  for (const char16_t* prefix : kLoadOptionPrefixes) {
    if (OptionNumber(v.name, prefix)) return LoadOptionLine(name, v.data);
  }
  for (const char16_t* order : kOrderNames) {
    if (v.name == order) return name + ": " + OrderText(OrderFromValue(v.data));
  }
  if ((v.name == u"BootNext" || v.name == u"BootCurrent") && v.data.size() == 2) return name + ": " + Number(U16(v.data));
  if (v.name == u"Timeout" && v.data.size() == 2) return "Timeout: " + std::to_string(U16(v.data)) + " seconds";
  return std::nullopt;
}

std::string BootManagerOverview(const std::vector<Variable>& variables) {
  std::string out;
  for (const char16_t* name : {u"BootNext", u"BootCurrent", u"Timeout", u"BootOrder"}) {
    for (const Variable& v : variables) {
      if (v.name != name || !IsGlobal(v)) continue;
      if (std::optional<std::string> line = DecodeBootVariable(v)) out += *line + "\n";
    }
  }
  std::vector<std::pair<uint16_t, const Variable*>> options;
  for (const Variable& v : variables) {
    if (std::optional<uint16_t> n = OptionNumber(v.name, u"Boot"); n && IsGlobal(v)) options.push_back({*n, &v});
  }
  std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (options.empty()) out += "no boot entries (no Boot#### variable)\n";
  for (const auto& [number, v] : options) {
    std::string label = "Boot" + Number(number);
    try {
      out += LoadOptionLine(label, v->data) + "\n";
    } catch (const ToolError& e) {
      out += std::string(e.what()) + "\n";  // one broken option does not hide the others
    }
  }
  return out;
}

}  // namespace nvramctl
