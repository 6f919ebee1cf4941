#include "tools/nvramctl/variable_formats.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/efivarfs_format.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/output_file.h"
#include "tools/nvramctl/secureboot_objects.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/utf_text.h"

namespace nvramctl {

namespace {

namespace fs = std::filesystem;

// Written on export and compared on import, so a change here moves both; the refusal text in
// ReadVariablesJson spells out the 2 itself.
constexpr int kVirtFwVarsVersion = 2;

// Low byte first on any host: the unit 0x0041 becomes the bytes 41 00. UnitsFromHex relies on this
// order.
std::string UnitsHex(const std::u16string& units) {
  std::vector<uint8_t> bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return HexText(bytes);
}

std::u16string UnitsFromHex(const std::string& hex) {
  std::vector<uint8_t> bytes = ParseHex(hex);
  // The loop below reads bytes in pairs; an odd count would make its last step read past the end.
  if (bytes.size() % 2 != 0) BadInput("name_ucs2 has an odd number of bytes");
  std::u16string units;
  for (size_t i = 0; i < bytes.size(); i += 2) units += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
  // UEFI takes names as NUL-terminated strings, so a NUL inside would cut the name short there.
  if (units.find(u'\0') != std::u16string::npos) BadInput("name_ucs2 holds a NUL");
  return units;
}

// A name as JSON text; false when it has no UTF-8 form.
bool NameJson(const std::u16string& name, nlohmann::ordered_json& j) {
  std::optional<std::string> text = Ucs2ToUtf8(name);
  // j is still untouched here, so the caller can add name_ucs2 instead or refuse the variable.
  if (!text) return false;
  j["name"] = *text;
  return true;
}

std::string LowerGuid(const EFI_GUID& guid) { return ToLower(GuidText(guid)); }

// The JSON parser stores only non-negative integers as unsigned, so 7 is accepted as a number
// while -1 and 7.0 fall through to the final refusal.
uint32_t AttributesField(const nlohmann::json& a) {
  if (a.is_number_unsigned()) {
    uint64_t v = a.get<uint64_t>();
    // Checked before the cast, which would quietly turn 0x100000000 into 0.
    if (v > 0xFFFFFFFFu) BadInput("attributes do not fit 32 bits");
    return static_cast<uint32_t>(v);
  }
  if (a.is_string()) return ParseAttributes(a.get<std::string>());
  BadInput("attributes are neither a number nor text");
}

// virt-fw-vars' "time": the 16 bytes of an EFI_TIME in hex. A zero year is its "no time"; the
// sub-second, zone and daylight fields are dropped, as the store keeps whole seconds (UTC).
std::optional<EFI_TIME> VirtFwVarsTime(const std::string& hex) {
  std::vector<uint8_t> bytes = ParseHex(hex);
  if (bytes.size() != sizeof(EFI_TIME)) BadInput("time is not the 16 bytes of an EFI_TIME");
  EFI_TIME t{};
  std::memcpy(&t, bytes.data(), sizeof(t));
  if (t.Year == 0) return std::nullopt;
  return ParseTimestamp(TimestampText(t));  // refuses a date that does not exist
}

std::string VirtFwVarsTimeHex(const EFI_TIME& t) {
  EFI_TIME whole{};
  whole.Year = t.Year;
  whole.Month = t.Month;
  whole.Day = t.Day;
  whole.Hour = t.Hour;
  whole.Minute = t.Minute;
  whole.Second = t.Second;
  const auto* p = reinterpret_cast<const uint8_t*>(&whole);
  return HexText(std::vector<uint8_t>(p, p + sizeof(whole)));
}

// The optional "time" of either form: text (nvramctl) or EFI_TIME hex (virt-fw-vars).
std::optional<EFI_TIME> TimeField(const nlohmann::json& v, bool virtFwVars) {
  if (!v.contains("time") || v["time"].is_null()) return std::nullopt;
  std::string text = v["time"].get<std::string>();
  return virtFwVars ? VirtFwVarsTime(text) : std::optional<EFI_TIME>(ParseTimestamp(text));
}

// When a record has both keys, name wins and name_ucs2 is not looked at. A value that is not text
// throws a json exception, which VariablesFromList turns into a message.
std::u16string NameField(const nlohmann::json& v) {
  if (v.contains("name")) return NameFromText(v["name"].get<std::string>());
  if (v.contains("name_ucs2")) return UnitsFromHex(v["name_ucs2"].get<std::string>());
  BadInput("needs a name");
}

// One record of either JSON form; `attrKey` is "attributes" (nvramctl) or "attr" (virt-fw-vars).
Variable VariableFromJson(const nlohmann::json& v, const char* attrKey) {
  if (!v.is_object()) BadInput("is not an object");
  if ((!v.contains("name") && !v.contains("name_ucs2")) || !v.contains("guid") || !v.contains(attrKey) ||
      !v.contains("data")) {
    BadInput(std::string("needs name, guid, ") + attrKey + " and data");
  }
  bool virtFwVars = std::strcmp(attrKey, "attr") == 0;
  return {NameField(v), ParseGuidText(v["guid"].get<std::string>()), AttributesField(v[attrKey]),
          ParseHex(v["data"].get<std::string>()), TimeField(v, virtFwVars)};
}

// Adds the file and the zero-based position to each error, which is why the messages above have no
// subject: a number as third record reads "vars.json: variable 2: is not an object". The status of
// the original error is kept.
std::vector<Variable> VariablesFromList(const nlohmann::json& list, const char* attrKey, const std::string& path) {
  std::vector<Variable> out;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string where = path + ": variable " + std::to_string(i) + ": ";
    try {
      out.push_back(VariableFromJson(list[i], attrKey));
    } catch (const ToolError& e) {
      throw ToolError(e.status(), where + e.what());
    } catch (const nlohmann::json::exception&) {
      BadInput(where + "a field has the wrong type");
    }
  }
  return out;
}

}  // namespace

VariableFormat ParseVariableFormat(const std::optional<std::string>& text) {
  if (!text || *text == "json") return VariableFormat::kJson;
  if (*text == "virt-fw-vars") return VariableFormat::kVirtFwVars;
  if (*text == "efivarfs") return VariableFormat::kEfivarfs;
  BadInput("unknown format '" + *text + "' (json, virt-fw-vars or efivarfs)");
}

std::string NativeJsonText(const std::vector<Variable>& variables) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Variable& v : variables) {
    nlohmann::ordered_json j;
    if (!NameJson(v.name, j)) j["name_ucs2"] = UnitsHex(v.name);
    j["guid"] = GuidText(v.guid);
    j["attributes"] = v.attributes;
    j["data"] = HexText(v.data);
    if (v.time) j["time"] = TimestampText(*v.time);
    list.push_back(j);
  }
  nlohmann::ordered_json doc;
  doc["variables"] = list;
  return doc.dump(2) + "\n";
}

std::string VirtFwVarsJsonText(const std::vector<Variable>& variables) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Variable& v : variables) {
    nlohmann::ordered_json j;
    if (!NameJson(v.name, j)) {
      BadInput("the name \"" + NameToText(v.name) + "\" holds a lone surrogate: virt-fw-vars JSON has no form for it");
    }
    j["guid"] = LowerGuid(v.guid);
    j["attr"] = v.attributes;
    j["data"] = HexText(v.data);
    if (v.time) j["time"] = VirtFwVarsTimeHex(*v.time);
    list.push_back(j);
  }
  nlohmann::ordered_json doc;
  doc["version"] = kVirtFwVarsVersion;
  doc["variables"] = list;
  return doc.dump(4) + "\n";
}

void WriteEfivarfsFolder(const std::string& folder, const std::vector<Variable>& variables) {
  // Every name first, so a name without a file form stops the export before any file is written.
  std::vector<std::string> names;
  for (const Variable& v : variables) names.push_back(EfivarfsFileName(v.name, v.guid));
  std::error_code error;
  // Files of an earlier export would read back as variables of this one.
  if (fs::is_directory(folder) && !fs::is_empty(folder, error)) {
    throw ToolError(EFI_ACCESS_DENIED, "the folder '" + folder + "' is not empty: export into a new or empty folder");
  }
  // Makes missing parents too; an empty folder that already exists is not an error.
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) {
    throw ToolError(EFI_WRITE_PROTECTED, "cannot make the folder '" + folder + "'" + (error ? ": " + error.message() : ""));
  }
  // names[i] was built from variables[i], so both lists must keep the same order and length.
  for (size_t i = 0; i < variables.size(); ++i) {
    WriteOutputFile((fs::path(folder) / names[i]).string(), EfivarfsFileBytes(variables[i].attributes, variables[i].data));
  }
}

std::vector<Variable> ReadVariablesJson(const std::string& path) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  // With exceptions turned off, a syntax error gives a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded()) BadInput("'" + path + "' is not JSON");
  // The mere presence of version selects this form, so an nvramctl object must not carry that key.
  if (doc.is_object() && doc.contains("version")) {
    if (doc["version"] != kVirtFwVarsVersion) BadInput("'" + path + "': virt-fw-vars JSON of version 2 only");
    if (!doc.contains("variables") || !doc["variables"].is_array()) BadInput("'" + path + "' holds no list of variables");
    return VariablesFromList(doc["variables"], "attr", path);
  }
  // An object without variables falls through as itself and is refused by the array check. Both
  // branches are lvalues, so list refers into doc without a copy.
  const nlohmann::json& list = doc.is_object() && doc.contains("variables") ? doc["variables"] : doc;
  if (!list.is_array()) BadInput("'" + path + "' holds no list of variables");
  return VariablesFromList(list, "attributes", path);
}

std::vector<Variable> ReadEfivarfsFolder(const std::string& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) throw ToolError(EFI_NOT_FOUND, "cannot read the folder '" + folder + "': " + error.message());
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : it) files.push_back(e.path());
  std::sort(files.begin(), files.end());  // a stable order, whatever the folder's
  std::vector<Variable> out;
  for (const fs::path& file : files) {
    std::optional<EfivarfsName> name = ParseEfivarfsFileName(file.filename().string());
    // One stray entry, a subfolder included, stops the whole import.
    if (!name) BadInput("'" + file.string() + "' is not an efivarfs variable file (Name-GUID)");
    std::optional<EfivarfsContent> content = ParseEfivarfsFileBytes(ReadFileBytes(file.string()));
    if (!content) BadInput("'" + file.string() + "' is shorter than its 4-byte attribute prefix");
    out.push_back({name->name, name->guid, content->attributes, content->data});
  }
  return out;
}

}  // namespace nvramctl
