// list, get, set, delete, query and lock: each boots the machine once on the image and goes
// through the communication buffer. The reading commands never write the image; set and delete
// write it back (as the flash holds it) only when the command succeeded and the bytes changed.
#include <cstdio>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/guid.h"
#include "tools/nvramctl/booted_image.h"
#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/inspect_report.h"
#include "tools/nvramctl/machine_session.h"
#include "tools/nvramctl/output_file.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/secureboot_commands.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/value_decode.h"
#include "tools/nvramctl/value_views.h"
#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

namespace {

// What set writes with and query asks about when --attrs is missing; delete falls back to 0
// instead.
constexpr uint32_t kDefaultSetAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Failures leave the body as exceptions, so a body that returns means success and the exit code is
// 0.
int OnImage(const ParsedArguments& args, ImageAccess access, const std::function<void(MachineSession&)>& body) {
  OnBootedImage(args.positional(0), access, body);
  return 0;
}

// The value given by exactly one of --hex, --text, --ucs2, --file, --empty.
std::vector<uint8_t> ValueOption(const ParsedArguments& args) {
  // Each has() adds 0 or 1, so given is the number of forms used. --hex together with --text makes
  // 2 and no form at all makes 0; both are refused, and so a forgotten value cannot pass for empty
  // data, which would delete the variable.
  int given = args.has("hex") + args.has("text") + args.has("ucs2") + args.has("file") + args.has("empty");
  if (given != 1) BadInput("give the value with exactly one of --hex, --text, --ucs2, --file, --empty");
  if (auto hex = args.value("hex")) return ParseHex(*hex);
  // The second argument decides the terminator: none for --text, a NUL for --ucs2 below.
  if (auto text = args.value("text")) return Utf8Bytes(*text, false);
  if (auto ucs2 = args.value("ucs2")) return Ucs2Bytes(*ucs2, true);
  if (auto file = args.value("file")) return ReadFileBytes(*file);
  // Only --empty is left here, because the count above has ruled out a call with no form.
  return {};
}

// The callers' fallbacks differ, so a missing --attrs means NV, BS and RT for set and query but 0
// for delete.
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
  // The commands call this before OnImage, so a name or GUID that does not parse ends them without
  // a boot.
  return {NameFromText(args.positional(1)), ParseGuidText(args.positional(2))};
}

// Adds the size to the shared JSON form for list and get; ordered_json puts it last.
nlohmann::ordered_json VariableJsonWithSize(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                            const std::vector<uint8_t>& data) {
  nlohmann::ordered_json j = VariableJson(name, guid, attributes, data);
  j["size"] = data.size();
  return j;
}

int List(const ParsedArguments& args) {
  std::optional<EFI_GUID> only;
  // Parsed before the boot, so that a bad GUID is reported at once.
  if (auto g = args.value("guid")) only = ParseGuidText(*g);
  return OnImage(args, ImageAccess::kRead, [&](MachineSession& session) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Every variable is read with its value even under --guid: the filter narrows the output and
    // not the reads, so a failed read of some other variable still ends the command.
    for (const Variable& v : ReadAllVariables(session)) {
      if (only && !GuidEquals(&*only, &v.guid)) continue;
      if (args.has("json")) {
        list.push_back(VariableJsonWithSize(v.name, v.guid, v.attributes, v.data));
      } else {
        std::printf("%-24s %-36s %-14s %zu\n", ("\"" + NameToText(v.name) + "\"").c_str(),
                    GuidDisplayName(v.guid).c_str(), AttributesText(v.attributes).c_str(), v.data.size());
      }
    }
    // The JSON array is printed once, after the loop, and is [] when nothing matched. The text
    // form has printed its lines as it went.
    if (args.has("json")) std::cout << list.dump(2) << "\n";
  });
}

// Where and how get shows the value: exactly one of the forms, or hex on standard output.
void ShowValue(const ParsedArguments& args, const VariableKey& key, const host::VariableValue& v) {
  // Counts the forms as ValueOption does, but here none is allowed and means plain hex. --verbose
  // is not counted, because it adds to a form and does not replace it.
  int forms = args.has("out") + args.has("json") + args.has("text") + args.has("ucs2") + args.has("hexdump") +
              args.has("decode");
  if (forms > 1) BadInput("give at most one of --out, --json, --text, --ucs2, --hexdump, --decode");
  if (auto out = args.value("out")) {
    // The file gets exactly the value's bytes, whereas the text forms below add a newline for the
    // terminal.
    WriteOutputFile(*out, v.data);
  } else if (args.has("json")) {
    std::cout << VariableJsonWithSize(key.name, key.guid, v.attributes, v.data).dump() << "\n";
  } else if (args.has("text")) {
    std::cout << ValueAsUtf8(v.data) << "\n";
  } else if (args.has("ucs2")) {
    std::cout << ValueAsUcs2(v.data) << "\n";
  } else if (args.has("hexdump")) {
    std::cout << HexDump(v.data);
  } else if (args.has("decode")) {
    // No newline is added because the decoded text brings its own. The Variable built here leaves
    // its time empty.
    std::cout << DecodeValue({key.name, key.guid, v.attributes, v.data});
  } else {
    std::printf("%s\n", HexText(v.data).c_str());
  }
}

int Get(const ParsedArguments& args) {
  VariableKey key = KeyArguments(args);
  return OnImage(args, ImageAccess::kRead, [&](MachineSession& session) {
    host::VariableValue v = ReadValue(session, key.name, key.guid);
    if (v.status != EFI_SUCCESS) ServiceFailed(v.status, "GetVariable of " + DescribeVariable(key.name, key.guid));
    ShowValue(args, key, v);
    // Goes to standard error so that standard output holds the value alone and can be piped or
    // redirected.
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
  return OnImage(args, ImageAccess::kWrite, [&](MachineSession& session) {
    // The request's time stays empty, and SetVariableOrExplain passes on only name, GUID,
    // attributes and data. A time-based authenticated write therefore has to carry its timestamp
    // inside data, as a signed payload does.
    SetVariableOrExplain(session, {key.name, key.guid, attributes, data}, what);
  });
}

int Set(const ParsedArguments& args) {
  VariableKey key = KeyArguments(args);
  uint32_t attributes = AttributesOption(args, kDefaultSetAttributes);
  // A dry run builds the same request as a real write but hands it to DryRunWrite with the image
  // path, so it does not go through WriteVariable and its write access.
  if (args.has("dry-run")) {
    DryRunWrite(args.positional(0), {key.name, key.guid, attributes, ValueOption(args)});
    return 0;
  }
  // The value is parsed or read from its file before WriteVariable is entered, so a bad value ends
  // the command before the boot.
  return WriteVariable(args, key, attributes, ValueOption(args), "SetVariable of ");
}

// To SetVariable, zero attributes and empty data each mean deletion, so the defaults are enough
// for a plain variable. An authenticated one takes its attributes through --attrs and a signed
// empty payload through --file.
int Delete(const ParsedArguments& args) {
  VariableKey key = KeyArguments(args);
  uint32_t attributes = AttributesOption(args, 0);
  std::vector<uint8_t> data;
  if (auto file = args.value("file")) data = ReadFileBytes(*file);
  return WriteVariable(args, key, attributes, data, "deleting ");
}

int Query(const ParsedArguments& args) {
  uint32_t attributes = AttributesOption(args, kDefaultSetAttributes);
  return OnImage(args, ImageAccess::kRead, [&](MachineSession& session) {
    // host::VariableInfo is the service's answer about storage, not the struct of the same name in
    // store_analysis.h.
    host::VariableInfo q = session.client().QueryVariableInfo(attributes);
    if (q.status != EFI_SUCCESS) ServiceFailed(q.status, "QueryVariableInfo");
    if (args.has("json")) {
      nlohmann::ordered_json j;
      j["maximum_storage"] = q.maximum_storage;
      j["remaining_storage"] = q.remaining_storage;
      j["maximum_variable_size"] = q.maximum_variable;
      std::cout << j.dump() << "\n";
    } else {
      // The casts make the arguments match %llu on platforms where uint64_t is not unsigned long
      // long.
      std::printf("maximum storage %llu, remaining %llu, maximum variable size %llu\n",
                  static_cast<unsigned long long>(q.maximum_storage),
                  static_cast<unsigned long long>(q.remaining_storage),
                  static_cast<unsigned long long>(q.maximum_variable));
    }
  });
}

int Lock(const ParsedArguments& args) {
  VariableKey key = KeyArguments(args);
  // Read access is enough, since the lock leaves nothing in the image to write back. The command
  // shows whether the service accepts the request.
  return OnImage(args, ImageAccess::kRead, [&](MachineSession& session) {
    EFI_STATUS status = session.client().RequestVariableLock(key.name, key.guid);
    if (status != EFI_SUCCESS) ServiceFailed(status, "RequestVariableLock of " + DescribeVariable(key.name, key.guid));
    std::printf("locked %s until the end of this boot (the lock list lives in SMRAM only)\n",
                DescribeVariable(key.name, key.guid).c_str());
  });
}

// ValueOption looks these up by name. A new form needs an entry here, a place in its count and a
// branch that turns it into bytes.
OptionSpec ValueOptions[] = {
    {"hex", "HEX", "The value as hex digits."},
    {"text", "TEXT", "The value as UTF-8 text (no terminator); malformed UTF-8 is refused."},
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
    "    written back as the flash holds it when the command succeeds and changed it; reading\n"
    "    commands never write it.\n";

}  // namespace

std::vector<Command> VariableCommands() {
  // set takes the shared value options and adds two of its own, so it works on a copy of the
  // array.
  std::vector<OptionSpec> setOptions(std::begin(ValueOptions), std::end(ValueOptions));
  setOptions.push_back({"dry-run", "", "Try the write on a copy of the flash: would the service take it, does it fit; write nothing."});
  setOptions.push_back({"attrs", "ATTRS", "Attributes: a number or letters joined by '|' (NV BS RT HR AT AW); default NV|BS|RT."});
  // Held as std::string because the help texts below are joined with +, which does not work on two
  // C strings.
  std::string nameGuid = kNameGuid;
  std::string boots = kBoots;
  // Each handler reads its arguments by the positions listed in its entry (0 the image, 1 the
  // name, 2 the GUID) and its options by the names given there, so both sides have to change
  // together.
  return {
      {{"list", {"IMAGE"},
        {{"guid", "GUID", "Only variables of this vendor GUID."}, {"json", "", "Print JSON."}},
        "list the variables (name, GUID, attributes, size)", boots},
       List},
      {{"get", {"IMAGE", "NAME", "GUID"},
        {{"out", "FILE", "Write the value's bytes to FILE instead of printing hex."},
         {"json", "", "Print name, guid, attributes, data and size as JSON."},
         {"text", "", "Print the value as UTF-8 text (refused when it is not UTF-8)."},
         {"ucs2", "", "Print the value as UCS-2 text (one terminating NUL dropped)."},
         {"hexdump", "", "Print the value as 'hexdump -C' does."},
         {"decode", "", "Print the value decoded, as 'nvramctl show' does."},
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
  };
}

}  // namespace nvramctl
