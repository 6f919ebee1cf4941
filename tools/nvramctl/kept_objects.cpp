// The kept publishers' objects and `secureboot object`, which writes one out so that the fixes the
// audit names can be run from any folder.
#include "tools/nvramctl/kept_objects.h"

#include <cstdio>

#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/output_file.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

// Generated at build time (cmake/embed_files.cmake).
extern const EmbeddedFile kKeptFiles[];
// The array above is declared without a length, so this count is the only bound for walking it.
extern const size_t kKeptFilesCount;

namespace {

// Joined to the embedded objects by file name, not by position, so the two tables may be in
// different orders.
struct KeptDescription {
  const char* file;
  const char* what;
};
constexpr KeptDescription kDescriptions[] = {
    {"dbx_x64_latest.auth", "x64 dbx update, the newest kept (443 SHA-256 revocations), signed under KEK CA 2011"},
    {"db_windows_uefi_ca_2023.auth", "db append adding Windows UEFI CA 2023, signed under KEK CA 2011"},
    {"db_ms_uefi_ca_2023.auth", "db append adding Microsoft UEFI CA 2023, signed under KEK CA 2011"},
    {"db_ms_option_rom_uefi_ca_2023.auth", "db append adding Microsoft Option ROM UEFI CA 2023, signed under KEK CA 2011"},
    {"kek_update_windows_oem_devices_pk.auth", "KEK append adding KEK 2K CA 2023, signed by the Windows OEM Devices PK"},
    {"kek_update_redhat_pk1.auth", "KEK append adding KEK 2K CA 2023, signed by Red Hat's PK (key 1)"},
    {"kek_update_dell_pk1.auth", "KEK append adding KEK 2K CA 2023, signed by Dell's Platform Key"},
    {"kek_update_hp_pk1.auth", "KEK append adding KEK 2K CA 2023, signed by HP UEFI Secure Boot PK 2017"},
    {"kek_ms_2k_ca_2023.der", "the Microsoft Corporation KEK 2K CA 2023 certificate (DER), to sign your own KEK update"},
};

// An object without an entry gets an empty text, so it is still listed, just with nothing after
// its size.
const char* DescriptionOf(const std::string& name) {
  for (const KeptDescription& d : kDescriptions) {
    if (name == d.file) return d.what;
  }
  return "";
}

// Builds the "a, b, c" list for KeptObject's error, which shows the user what could have been
// asked for.
std::string KeptNames() {
  std::string names;
  for (const EmbeddedFile& f : KeptObjects()) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

// No arguments lists the objects, a name with OUT writes one, and a name alone is an error.
int ObjectCommand(const ParsedArguments& args) {
  if (args.positionals().empty()) {
    for (const EmbeddedFile& f : KeptObjects()) {
      std::printf("%-40s %6zu bytes  %s\n", f.name, f.size, DescriptionOf(f.name));
    }
    return 0;
  }
  // Tested before the lookup, so a lone name is reported for its missing OUT even when no such
  // object exists.
  if (args.positionals().size() < 2) BadInput("'secureboot object' needs OUT after " + args.positional(0));
  // An unknown name throws here, before the output is touched, so an existing OUT file keeps its
  // content.
  std::vector<unsigned char> bytes = KeptObject(args.positional(0));
  WriteOutputFile(args.positional(1), std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return 0;
}

}  // namespace

// Each file name must match an embedded object exactly, or KeptObject will throw when asked for
// it. The hashes must be lower-case hex, as KnownCertificate demands. The list is built on the
// first call and lives until the program ends, so callers may keep the reference.
const std::vector<KekUpdateObject>& KeptKekUpdates() {
  static const std::vector<KekUpdateObject> updates = {
      {"kek_update_windows_oem_devices_pk.auth",
       {"Windows OEM Devices PK", "2f569e8edaf9657dc4951c29598725255c7f821472db71374211fe44d082546f"}},
      {"kek_update_redhat_pk1.auth",
       {"Red Hat Secure Boot (PK/KEK key 1)", "7f122fab825041c2b0c67696bb151db6f39fed7df2d1104107f5b892b354ef5c"}},
      {"kek_update_dell_pk1.auth",
       {"Dell Technologies Inc. Platform Key", "ceab902ec4868abf44a45c9ae98f23dd7aea2041e0663d574bc522b7a461e204"}},
      {"kek_update_hp_pk1.auth",
       {"HP UEFI Secure Boot PK 2017", "bdcb2b7761e4e4e803b849fa55fcff06687863ed346aaaa818fb33b590358c24"}},
  };
  return updates;
}

// Copies only the descriptors; their name and byte pointers still lead into the data compiled into
// the binary.
std::vector<EmbeddedFile> KeptObjects() { return std::vector<EmbeddedFile>(kKeptFiles, kKeptFiles + kKeptFilesCount); }

// The match is exact and case-sensitive. The caller gets its own copy of the bytes and may change
// it freely.
std::vector<unsigned char> KeptObject(const std::string& name) {
  for (const EmbeddedFile& f : KeptObjects()) {
    if (name == f.name) return std::vector<unsigned char>(f.bytes, f.bytes + f.size);
  }
  throw ToolError(EFI_NOT_FOUND, "no kept object '" + name + "' (kept: " + KeptNames() + ")");
}

// The usage shows both arguments as optional on their own; the rule that NAME needs OUT is
// enforced in ObjectCommand.
std::vector<Command> KeptObjectCommands() {
  return {
      {{"secureboot object", {"[NAME]", "[OUT]"}, {},
        "list the publishers' objects nvramctl carries, or write one to a file",
        "    Without NAME, lists them. With NAME and OUT, writes the object byte for byte (OUT '-':\n"
        "    standard output). They are copies of Microsoft's secureboot_objects repository: the\n"
        "    newest x64 dbx update, the db updates adding the 2023 CAs, the KEK updates adding the\n"
        "    KEK 2K CA 2023 for four OEM platform keys, and that CA's certificate.\n"},
       ObjectCommand},
  };
}

}  // namespace nvramctl
