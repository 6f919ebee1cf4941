/*
 * Reads a description of default variables, written as lines or as JSON, and builds the defaults
 * image from it. ReadDefaultsDescription picks the parser by the first character that is not
 * blank, and both parsers fill the same DefaultsDescription. BuildDefaultsImage then hands its
 * standard and manufacturing lists to the host builder. A ToolError gains context on its way up:
 * first the line or list position, then the path, with its status kept.
 */
#include "tools/nvramctl/defaults_builder.h"

#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/script_parse.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {


enum class Section { kNone, kStd, kMfg };

// Upper and lower case are equal here. BadInput has to throw, since no return follows it.
Section SectionOf(const std::string& header) {
  std::string name = ToLower(header);
  if (name == "std" || name == "stddefaults") return Section::kStd;
  if (name == "mfg" || name == "mfgdefaults") return Section::kMfg;
  BadInput("unknown section [" + header + "] (std or mfg)");
}

std::vector<uint8_t> JsonValueBytes(const nlohmann::json& v) {
  // Each contains() adds 0 or 1, so the sum counts the sources present; none and two or more are
  // both refused.
  int kinds = v.contains("data") + v.contains("text") + v.contains("ucs2") + v.contains("file");
  if (kinds != 1) BadInput("each variable needs exactly one of data, text, ucs2, file");
  if (v.contains("data")) return ParseHex(v["data"].get<std::string>());
  if (v.contains("text")) return Utf8Bytes(v["text"].get<std::string>(), false);
  // Unlike "text", a "ucs2" value gets a terminator: "A" is one byte as text and four bytes, 41 00
  // 00 00, as ucs2.
  if (v.contains("ucs2")) return Ucs2Bytes(v["ucs2"].get<std::string>(), true);
  return ReadFileBytes(v["file"].get<std::string>());
}

DefaultVariable JsonVariable(const nlohmann::json& v) {
  // Checking the types first gives one clear message for a missing or mistyped field, and the
  // object test has to precede the lookups by key.
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("guid") ||
      !v["guid"].is_string()) {
    BadInput("each variable needs a \"name\" and a \"guid\" string");
  }
  DefaultVariable d;
  d.name = NameFromText(v["name"].get<std::string>());
  d.guid = ParseGuidText(v["guid"].get<std::string>());
  const nlohmann::json attrs = v.value("attributes", nlohmann::json("NV|BS"));
  // An unsigned number is taken as the attribute bits and a string goes through ParseAttributes; a
  // negative number or a fraction is refused. In the last branch BadInput throws, and 0u only
  // gives the expression its type.
  d.attributes = attrs.is_number_unsigned() ? attrs.get<uint32_t>()
                 : attrs.is_string()        ? ParseAttributes(attrs.get<std::string>())
                                            : (BadInput("\"attributes\" must be a number or letters"), 0u);
  d.data = JsonValueBytes(v);
  return d;
}

std::vector<DefaultVariable> JsonList(const nlohmann::json& j, const char* key) {
  std::vector<DefaultVariable> out;
  // A missing list counts as empty, not as an error.
  if (!j.contains(key)) return out;
  if (!j[key].is_array()) BadInput(std::string("\"") + key + "\" must be a list");
  size_t index = 0;
  for (const nlohmann::json& v : j[key]) {
    try {
      out.push_back(JsonVariable(v));
    } catch (const ToolError& e) {
      // The index counts from zero, so a fault in the third standard variable starts with "std[2]:
      // ".
      throw ToolError(e.status(), std::string(key) + "[" + std::to_string(index) + "]: " + e.what());
    } catch (const nlohmann::json::exception&) {
      // Reached when a get() meets another JSON type, such as a number under "data". It becomes a
      // ToolError, so callers have one kind of error to catch.
      BadInput(std::string(key) + "[" + std::to_string(index) + "]: a field has the wrong type");
    }
    ++index;
  }
  return out;
}

}  // namespace

DefaultsDescription ParseDefaultsText(const std::string& text) {
  DefaultsDescription d;
  Section section = Section::kNone;
  std::istringstream in(text);
  std::string line;
  unsigned number = 0;
  while (std::getline(in, line)) {
    ++number;
    try {
      std::string trimmed = Trim(line);
      if (!trimmed.empty() && trimmed.front() == '[') {
        size_t close = trimmed.find(']');
        if (close == std::string::npos) BadInput("unclosed section header");
        section = SectionOf(Trim(trimmed.substr(1, close - 1)));
        // The header alone sets the flag, so an [mfg] section with no variables still counts as
        // present.
        if (section == Section::kMfg) d.has_mfg = true;
        continue;
      }
      LineFields split = SplitLine(line);
      if (split.fields.empty()) continue;
      if (split.expected) BadInput("'=>' has no meaning in a description");
      if (section == Section::kNone) BadInput("variable before any [std] or [mfg] section");
      if (split.fields.size() != 4) BadInput("expected 'NAME GUID ATTRS DATA'");
      // Braces evaluate their items from left to right, so with several bad fields the leftmost
      // one is reported.
      DefaultVariable v{NameFromText(split.fields[0]), ParseGuidText(split.fields[1]),
                        ParseAttributes(split.fields[2]), ParseDataField(split.fields[3])};
      (section == Section::kStd ? d.std_defaults : d.mfg_defaults).push_back(std::move(v));
    } catch (const ToolError& e) {
      throw ToolError(e.status(), "line " + std::to_string(number) + ": " + e.what());
    }
  }
  return d;
}

DefaultsDescription ParseDefaultsJson(const std::string& text) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value,
  // which the next line refuses.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) BadInput("the description is not a JSON object");
  // JsonList takes a missing key as an empty list, so without this loop a misspelled key would
  // silently drop its variables.
  for (const auto& [key, value] : j.items()) {
    if (key != "std" && key != "mfg") BadInput("unknown key \"" + key + "\" (std, mfg)");
  }
  DefaultsDescription d;
  d.std_defaults = JsonList(j, "std");
  d.mfg_defaults = JsonList(j, "mfg");
  d.has_mfg = j.contains("mfg");
  return d;
}

DefaultsDescription ReadDefaultsDescription(const std::string& path) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  std::string text(bytes.begin(), bytes.end());
  try {
    // The rfind from position 0 only tests whether the trimmed text starts with '{'. Everything
    // else, an empty file included, goes to the line parser.
    return Trim(text).rfind('{', 0) == 0 ? ParseDefaultsJson(text) : ParseDefaultsText(text);
  } catch (const ToolError& e) {
    throw ToolError(e.status(), path + ": " + e.what());
  }
}

std::vector<uint8_t> BuildDefaultsImage(const DefaultsDescription& description) {
  std::optional<std::vector<DefaultVariable>> manufacturing;
  // The optional keeps "no manufacturing defaults" apart from "an empty list of them": has_mfg
  // with no variables passes an empty list, not nullopt. The second test covers a description
  // whose list was filled without the flag.
  if (description.has_mfg || !description.mfg_defaults.empty()) manufacturing = description.mfg_defaults;
  return host::BuildDefaultsImage(description.std_defaults, manufacturing);
}

}  // namespace nvramctl
