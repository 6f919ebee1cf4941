// list, get, set, delete, query, lock, export and import: each boots the machine once on the
// image and goes through the communication buffer. The image is written back (as the flash holds
// it) only when the command succeeded.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/guid.h"
#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/image_file.h"
#include "tools/nvramctl/inspect_report.h"
#include "tools/nvramctl/machine_session.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

constexpr uint32_t kDefaultSetAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

[[noreturn]] void ServiceFailed(EFI_STATUS status, const std::string& what) {
  throw ToolError(status, what + " failed");
}

std::string Describe(const std::u16string& name, const EFI_GUID& guid) {
  return "\"" + NameToText(name) + "\" " + GuidDisplayName(guid);
}

// Every variable the enumeration lists, with its value.
std::vector<Variable> ReadAll(MachineSession& session) {
  std::vector<Variable> out;
  host::CommClient& client = session.client();
  for (const host::NextName& n : client.AllNames()) {
    host::VariableValue v = client.GetVariable(n.name, n.guid, DefaultDataCapacity(session));
    if (v.status != EFI_SUCCESS) ServiceFailed(v.status, "reading " + Describe(n.name, n.guid));
    out.push_back({n.name, n.guid, v.attributes, v.data});
  }
  return out;
}

// The value given by exactly one of --hex, --text, --ucs2, --file, --empty.
std::vector<uint8_t> ValueOption(const ParsedArguments& args) {
  int given = args.has("hex") + args.has("text") + args.has("ucs2") + args.has("file") + args.has("empty");
  if (given != 1) BadInput("give the value with exactly one of --hex, --text, --ucs2, --file, --empty");
  if (auto hex = args.value("hex")) return ParseHex(*hex);
  if (auto text = args.value("text")) return AsciiBytes(*text, false);
  if (auto ucs2 = args.value("ucs2")) return Ucs2Bytes(*ucs2, true);
  if (auto file = args.value("file")) return ReadFileBytes(*file);
  return {};
}

uint32_t AttributesOption(const ParsedArguments& args, uint32_t fallback) {
  auto text = args.value("attrs");
  return text ? ParseAttributes(*text) : fallback;
}

struct VariableKey {
  std::u16string name;
  EFI_GUID guid;
};

// NAME and GUID, the second and third arguments.
VariableKey KeyArguments(const ParsedArguments& args) {
  return {NameFromText(args.positional(1)), ParseGuidText(args.positional(2))};
}

nlohmann::ordered_json VariableJsonWithSize(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                            const std::vector<uint8_t>& data) {
  nlohmann::ordered_json j = VariableJson(name, guid, attributes, data);
  j["size"] = data.size();
  return j;
}

// Boots the machine on IMAGE (the first argument) and runs `body` in it. The image is written back
// as the flash holds it only when `body` returns: a failure throws past the write-back and leaves
// the file as it was.
template <typename Body>
int OnBootedImage(const ParsedArguments& args, Body body) {
  ImageFile image = LoadImageFile(args.positional(0));
  MachineSession session(image.bytes, image.layout);
  session.BootOrThrow();
  body(session);
  image.bytes = session.FlashBytes();
  SaveImageFile(image);
  return 0;
}

int List(const ParsedArguments& args) {
  std::optional<EFI_GUID> only;
  if (auto g = args.value("guid")) only = ParseGuidText(*g);
  return OnBootedImage(args, [&](MachineSession& session) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Variable& v : ReadAll(session)) {
      if (only && !GuidEquals(&*only, &v.guid)) continue;
      if (args.has("json")) {
        list.push_back(VariableJsonWithSize(v.name, v.guid, v.attributes, v.data));
      } else {
        std::printf("%-24s %-36s %-14s %zu\n", ("\"" + NameToText(v.name) + "\"").c_str(),
                    GuidDisplayName(v.guid).c_str(), AttributesText(v.attributes).c_str(), v.data.size());
      }
    }
    if (args.has("json")) std::cout << list.dump(2) << "\n";
  });
}

int Get(const ParsedArguments& args) {
  VariableKey key = KeyArguments(args);
  return OnBootedImage(args, [&](MachineSession& session) {
    host::VariableValue v = session.client().GetVariable(key.name, key.guid, DefaultDataCapacity(session));
    if (v.status != EFI_SUCCESS) ServiceFailed(v.status, "GetVariable of " + Describe(key.name, key.guid));
    if (auto out = args.value("out")) {
      WriteFileAtomically(*out, v.data);
    } else if (args.has("json")) {
      std::cout << VariableJsonWithSize(key.name, key.guid, v.attributes, v.data).dump() << "\n";
    } else {
      std::printf("%s\n", HexText(v.data).c_str());
    }
    if (args.has("verbose")) {
      std::fprintf(stderr, "attributes %s (0x%X), %zu bytes\n", AttributesText(v.attributes).c_str(),
                   v.attributes, v.data.size());
    }
  });
}

// set and delete are the same SetVariable call; they differ in their defaults and in the words of
// a failure.
int WriteVariable(const ParsedArguments& args, const VariableKey& key, uint32_t attributes,
                  const std::vector<uint8_t>& data, const std::string& what) {
  return OnBootedImage(args, [&](MachineSession& session) {
    EFI_STATUS status = session.client().SetVariable(key.name, key.guid, attributes, data);
    if (status != EFI_SUCCESS) ServiceFailed(status, what + Describe(key.name, key.guid));
  });
}

int Set(const ParsedArguments& args) {
  VariableKey key = KeyArguments(args);
  uint32_t attributes = AttributesOption(args, kDefaultSetAttributes);
  return WriteVariable(args, key, attributes, ValueOption(args), "SetVariable of ");
}

int Delete(const ParsedArguments& args) {
  VariableKey key = KeyArguments(args);
  uint32_t attributes = AttributesOption(args, 0);
  std::vector<uint8_t> data;
  if (auto file = args.value("file")) data = ReadFileBytes(*file);
  return WriteVariable(args, key, attributes, data, "deleting ");
}

int Query(const ParsedArguments& args) {
  uint32_t attributes = AttributesOption(args, kDefaultSetAttributes);
  return OnBootedImage(args, [&](MachineSession& session) {
    host::VariableInfo q = session.client().QueryVariableInfo(attributes);
    if (q.status != EFI_SUCCESS) ServiceFailed(q.status, "QueryVariableInfo");
    if (args.has("json")) {
      nlohmann::ordered_json j;
      j["maximum_storage"] = q.maximum_storage;
      j["remaining_storage"] = q.remaining_storage;
      j["maximum_variable_size"] = q.maximum_variable;
      std::cout << j.dump() << "\n";
    } else {
      std::printf("maximum storage %llu, remaining %llu, maximum variable size %llu\n",
                  static_cast<unsigned long long>(q.maximum_storage),
                  static_cast<unsigned long long>(q.remaining_storage),
                  static_cast<unsigned long long>(q.maximum_variable));
    }
  });
}

int Lock(const ParsedArguments& args) {
  VariableKey key = KeyArguments(args);
  return OnBootedImage(args, [&](MachineSession& session) {
    EFI_STATUS status = session.client().RequestVariableLock(key.name, key.guid);
    if (status != EFI_SUCCESS) ServiceFailed(status, "RequestVariableLock of " + Describe(key.name, key.guid));
    std::printf("locked %s until the end of this boot (the lock list lives in SMRAM only)\n",
                Describe(key.name, key.guid).c_str());
  });
}

int Export(const ParsedArguments& args) {
  if (!args.has("json")) BadInput("export writes JSON only: give --json");
  return OnBootedImage(args, [&](MachineSession& session) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Variable& v : ReadAll(session)) {
      // Volatile variables die with the boot; an export is of what the image keeps.
      if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && !args.has("all")) continue;
      list.push_back(VariableJson(v.name, v.guid, v.attributes, v.data));
    }
    nlohmann::ordered_json doc;
    doc["variables"] = list;
    std::string text = doc.dump(2) + "\n";
    if (auto out = args.value("out")) {
      WriteFileAtomically(*out, std::vector<uint8_t>(text.begin(), text.end()));
    } else {
      std::cout << text;
    }
  });
}

std::vector<Variable> ReadExport(const std::string& path) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded()) BadInput("'" + path + "' is not JSON");
  const nlohmann::json& list = doc.is_object() && doc.contains("variables") ? doc["variables"] : doc;
  if (!list.is_array()) BadInput("'" + path + "' holds no list of variables");
  std::vector<Variable> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& v = list[i];
    std::string where = path + ": variable " + std::to_string(i) + ": ";
    try {
      if (!v.is_object() || !v.contains("name") || !v.contains("guid") || !v.contains("attributes") ||
          !v.contains("data")) {
        BadInput("needs name, guid, attributes and data");
      }
      const nlohmann::json& a = v["attributes"];
      uint32_t attributes = a.is_number_unsigned() ? a.get<uint32_t>() : ParseAttributes(a.get<std::string>());
      out.push_back({NameFromText(v["name"].get<std::string>()), ParseGuidText(v["guid"].get<std::string>()),
                     attributes, ParseHex(v["data"].get<std::string>())});
    } catch (const ToolError& e) {
      throw ToolError(e.status(), where + e.what());
    } catch (const nlohmann::json::exception&) {
      BadInput(where + "a field has the wrong type");
    }
  }
  return out;
}

int Import(const ParsedArguments& args) {
  std::vector<Variable> wanted = ReadExport(args.positional(1));
  return OnBootedImage(args, [&](MachineSession& session) {
    host::CommClient& client = session.client();
    unsigned written = 0;
    for (const Variable& v : wanted) {
      // A variable that already holds the value is left alone: the image may hold variables the
      // driver keeps itself, and authenticated ones cannot be written without a signature.
      host::VariableValue now = client.GetVariable(v.name, v.guid, DefaultDataCapacity(session));
      if (now.status == EFI_SUCCESS && now.attributes == v.attributes && now.data == v.data) continue;
      EFI_STATUS status = client.SetVariable(v.name, v.guid, v.attributes, v.data);
      // Nothing is written back: the image stays as it was unless every variable went in.
      if (status != EFI_SUCCESS) ServiceFailed(status, "importing " + Describe(v.name, v.guid));
      ++written;
    }
    std::printf("%u of %zu variables written\n", written, wanted.size());
  });
}

OptionSpec ValueOptions[] = {
    {"hex", "HEX", "The value as hex digits."},
    {"text", "TEXT", "The value as ASCII text (no terminator)."},
    {"ucs2", "TEXT", "The value as UCS-2 text with its NUL terminator."},
    {"file", "FILE", "The value is the file's bytes (a signed .auth payload, for example)."},
    {"empty", "", "No data: SetVariable then deletes the variable (or, with AW, appends nothing)."},
};

const char* kNameGuid =
    "    NAME is the variable name as written (\"\" for the empty name); GUID is the registry form\n"
    "    or an alias (nvramctl guids): global, security, defaults, variable-smm, hardware-error,\n"
    "    setup, mor, mor-lock, deployment-mode-nv, vendor-keys-nv, ...\n";
const char* kBoots =
    "    Boots the machine on the image and goes through the communication buffer; the image is\n"
    "    written back as the flash holds it when the command succeeds.\n";

}  // namespace

std::vector<Command> VariableCommands() {
  std::vector<OptionSpec> setOptions(std::begin(ValueOptions), std::end(ValueOptions));
  setOptions.push_back({"attrs", "ATTRS", "Attributes: a number or letters joined by '|' (NV BS RT HR AT AW); default NV|BS|RT."});
  std::string nameGuid = kNameGuid;
  std::string boots = kBoots;
  return {
      {{"list", {"IMAGE"},
        {{"guid", "GUID", "Only variables of this vendor GUID."}, {"json", "", "Print JSON."}},
        "list the variables (name, GUID, attributes, size)", boots},
       List},
      {{"get", {"IMAGE", "NAME", "GUID"},
        {{"out", "FILE", "Write the value's bytes to FILE instead of printing hex."},
         {"json", "", "Print name, guid, attributes, data and size as JSON."},
         {"verbose", "", "Also print the attributes and size on standard error."}},
        "read a variable's value", nameGuid + boots},
       Get},
      {{"set", {"IMAGE", "NAME", "GUID"}, setOptions,
        "write a variable", nameGuid + "    A signed payload goes in as it is: set IMG db security --attrs 0x27 --file x.auth\n" + boots},
       Set},
      {{"delete", {"IMAGE", "NAME", "GUID"},
        {{"attrs", "ATTRS", "Attributes of the delete request (default 0)."},
         {"file", "FILE", "Data of the request (a signed empty payload for an authenticated variable)."}},
        "delete a variable", nameGuid + boots},
       Delete},
      {{"query", {"IMAGE"},
        {{"attrs", "ATTRS", "Attributes to ask about (default NV|BS|RT)."}, {"json", "", "Print JSON."}},
        "QueryVariableInfo: storage sizes", boots},
       Query},
      {{"lock", {"IMAGE", "NAME", "GUID"}, {},
        "RequestVariableLock (holds for the one boot of the command; use run for a scenario)", nameGuid + boots},
       Lock},
      {{"export", {"IMAGE"},
        {{"json", "", "JSON output (the only form)."},
         {"out", "FILE", "Write to FILE instead of standard output."},
         {"all", "", "Include volatile variables."}},
        "export the non-volatile variables as JSON",
        "    {\"variables\": [{\"name\", \"guid\", \"attributes\", \"data\" (hex)}, ...]}\n" + boots},
       Export},
      {{"import", {"IMAGE", "FILE.json"}, {},
        "write the variables of an export into an image",
        "    Sets every variable of the file whose value differs; when one write fails the image\n"
        "    is left untouched.\n" + boots},
       Import},
  };
}

}  // namespace nvramctl
