// export and import: the variables of an image to and from a file (nvramctl JSON, virt-fw-vars
// JSON) or a folder laid out as the kernel's efivarfs. export only reads the image; import writes
// it back only when every variable went in.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "tools/nvramctl/booted_image.h"
#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/output_file.h"
#include "tools/nvramctl/stored_timestamps.h"
#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/variable_access.h"
#include "tools/nvramctl/variable_formats.h"
#include "tools/nvramctl/variable_import.h"

namespace nvramctl {

namespace {

// The output named by the second argument or --out; "-" (standard output) when neither.
std::string ExportTarget(const ParsedArguments& args) {
  // The first positional is the image, so a second one can only be the output. Giving the output
  // in both ways is refused even when the two agree.
  bool positional = args.positionals().size() > 1;
  if (positional && args.has("out")) BadInput("give the output either as an argument or with --out");
  if (positional) return args.positional(1);
  return args.value("out").value_or("-");
}

// For the two JSON forms the whole text is built before WriteOutputFile is called, so an exception
// while formatting leaves the target untouched.
void WriteExport(VariableFormat format, const std::string& target, const std::vector<Variable>& variables) {
  switch (format) {
    case VariableFormat::kJson:
      return WriteOutputFile(target, NativeJsonText(variables));
    case VariableFormat::kVirtFwVars:
      return WriteOutputFile(target, VirtFwVarsJsonText(variables));
    case VariableFormat::kEfivarfs:
      return WriteEfivarfsFolder(target, variables);
  }
}

// Format and target are settled before OnBootedImage, so a bad combination of options ends the
// command without a boot.
int Export(const ParsedArguments& args) {
  VariableFormat format = ParseVariableFormat(args.value("format"));
  // --json only repeats the default: it passes alone or beside --format json and is refused beside
  // the other two formats.
  if (args.has("json") && format != VariableFormat::kJson) BadInput("--json is the json format: drop it or --format");
  std::string target = ExportTarget(args);
  // ExportTarget gives "-" both when no output was named and when "-" was written out; a folder
  // cannot go to standard output, so both are refused.
  if (format == VariableFormat::kEfivarfs && target == "-") BadInput("--format efivarfs needs a folder");
  OnBootedImage(args.positional(0), ImageAccess::kRead, [&](MachineSession& session) {
    std::vector<Variable> kept;
    for (Variable& v : ReadAllVariables(session)) {
      // Volatile variables die with the boot; an export is of what the image keeps.
      if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0 || args.has("all")) kept.push_back(std::move(v));
    }
    // ReadAllVariables leaves each time empty, so the times are filled in here, while the session
    // whose flash holds them is still open, and before the formats are written from the list.
    AttachStoredTimes(session, kept);
    WriteExport(format, target, kept);
  });
  return 0;
}

std::vector<Variable> ReadImport(const ParsedArguments& args) {
  const std::string& source = args.positional(1);
  std::optional<std::string> given = args.value("format");
  // False for a path that does not exist and, unless a folder has that name, for "-"; both then
  // count as a file.
  bool folder = std::filesystem::is_directory(source);
  // An explicit --format wins over what the path is. Without one, a folder is read as efivarfs and
  // everything else as JSON.
  VariableFormat format = given ? ParseVariableFormat(given) : folder ? VariableFormat::kEfivarfs : VariableFormat::kJson;
  if (format == VariableFormat::kEfivarfs) return ReadEfivarfsFolder(source);
  // Reached when --format names a JSON form but the path is a folder; without --format the folder
  // would have been taken as efivarfs.
  if (folder) BadInput("'" + source + "' is a folder: import it with --format efivarfs");
  // --format json and --format virt-fw-vars both end in this call, so for a file they act alike.
  return ReadVariablesJson(source);  // either JSON form, told apart by its content
}

// The input is read and parsed before the boot, so malformed input ends the command before the
// image is opened through OnBootedImage.
int Import(const ParsedArguments& args) {
  std::vector<Variable> wanted = ReadImport(args);
  OnBootedImage(args.positional(0), ImageAccess::kWrite, [&](MachineSession& session) {
    std::vector<std::string> lines;
    // Only a ToolError is reworded, and it keeps its status; other exceptions pass through as they
    // are. They leave the body in the same way.
    try {
      lines = ImportVariables(session, wanted);
    } catch (const ToolError& e) {
      // A refusal throws past the write-back: the image stays as it was unless every variable went in.
      throw ToolError(e.status(), std::string(e.what()) + " (the image is unchanged)");
    }
    // The lines are held until ImportVariables has returned, so a refused import prints none of
    // them, not even for variables that went in before the refusal.
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  });
  return 0;
}

// Shared by both commands: TransferCommands puts it in front of the notes of export and of import.
const char* kFormats =
    "    FORMAT json (the default): {\"variables\": [{\"name\", \"guid\", \"attributes\", \"data\" (hex),\n"
    "    \"time\"}]}; virt-fw-vars: virt-firmware's JSON, version 2 ({\"version\": 2, \"variables\":\n"
    "    [{\"name\", \"guid\" (lower case), \"attr\", \"data\", \"time\" (EFI_TIME hex)}]}); efivarfs: a\n"
    "    folder of Name-GUID files, each the 4-byte little-endian attributes and then the value, as\n"
    "    the kernel's efivarfs shows them (export wants a new or empty folder). \"time\" (UTC, whole\n"
    "    seconds) is the timestamp a time-based authenticated variable (PK, KEK, db ...) was last\n"
    "    written with; efivarfs folders carry none.\n";

}  // namespace

std::vector<Command> TransferCommands() {
  std::string formats = kFormats;
  // Each entry pairs a command's arguments, options and help with the function that runs it.
  // Export and Import fetch options by these names and arguments by these positions, so a change
  // here has to be made there too.
  return {
      {{"export", {"IMAGE", "[OUTPUT]"},
        {{"format", "FORMAT", "json, virt-fw-vars or efivarfs (OUTPUT is then a folder)."},
         {"json", "", "The json format (the default)."},
         {"out", "FILE", "Write to FILE (same as OUTPUT; '-' or neither: standard output)."},
         {"all", "", "Include volatile variables."}},
        "export the non-volatile variables (JSON, virt-fw-vars JSON or an efivarfs folder)",
        formats + "    Only reads the image.\n"},
       Export},
      {{"import", {"IMAGE", "INPUT"},
        {{"format", "FORMAT", "json, virt-fw-vars or efivarfs; by default a folder is efivarfs and a file"
                              " is either JSON form, told by its \"version\"."}},
        "write the variables of an export into an image",
        formats +
            "    Builds the image as a platform does at build time and prints one line per variable\n"
            "    (written, unchanged or skipped, and why): plain variables first, then db, dbx, dbt,\n"
            "    dbr and KEK while no PK is enrolled, each as the unsigned time-based write that state\n"
            "    takes, with its timestamp, then PK (the mode becomes User), then AuditMode and\n"
            "    DeployedMode; what the firmware sets from the mode is only compared. Private and\n"
            "    count-based authenticated variables (OVMF's certdb, VendorKeysNv) are skipped. Key\n"
            "    variables for an image that has a PK are refused. When one write fails the image is\n"
            "    left untouched. INPUT '-' is standard input.\n"},
       Import},
  };
}

}  // namespace nvramctl
