// show (the decoded boot manager variables and signature lists) and boot add|delete|order, which
// build load options and BootOrder the way efibootmgr does, through libefiboot.
#include <cstdio>
#include <iostream>

#include "common/guids.h"
#include "tools/nvramctl/boot_decode.h"
#include "tools/nvramctl/booted_image.h"
#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/efi_library.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"
#include "tools/nvramctl/utf_text.h"
#include "tools/nvramctl/value_decode.h"
#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

namespace {

// Used for every Boot#### and BootOrder value written here; a deletion passes 0 instead.
constexpr uint32_t kBootAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Working space in bytes for a device path assembled node by node; the finished path is cut to its
// real length.
constexpr size_t kDevicePathRoom = 4096;

int Show(const ParsedArguments& args) {
  // The parser accepts one to three words because NAME and GUID are each optional, so a name
  // without its GUID has to be refused here, before the image is opened.
  if (args.positionals().size() == 2) BadInput("'show' needs both NAME and GUID, or neither");
  OnBootedImage(args.positional(0), ImageAccess::kRead, [&](MachineSession& session) {
    if (args.positionals().size() == 1) {
      std::cout << BootManagerOverview(ReadAllVariables(session));
      return;
    }
    // Attributes and data start out empty and are filled in only after the read has succeeded, so
    // DecodeValue gets a complete variable.
    Variable v{NameFromText(args.positional(1)), ParseGuidText(args.positional(2)), 0, {}};
    host::VariableValue got = session.client().GetVariable(v.name, v.guid, DefaultDataCapacity(session));
    if (got.status != EFI_SUCCESS) ServiceFailed(got.status, "GetVariable of " + DescribeVariable(v.name, v.guid));
    v.attributes = got.attributes;
    v.data = got.data;
    std::cout << DecodeValue(v);
  });
  return 0;
}

// The number is padded to four uppercase hex digits, so 0x1A becomes Boot001A. Variable names are
// matched exactly, so every lookup and write has to use this one spelling.
std::u16string BootName(uint16_t number) {
  char text[16];
  std::snprintf(text, sizeof(text), "Boot%04X", number);
  return NameFromText(text);
}

// The digits are read as hexadecimal even without a prefix: "0010" is 16. Four digits reach 0xFFFF
// at most, so the cast to 16 bits loses nothing.
uint16_t ParseOptionNumber(const std::string& text) {
  uint64_t n = 0;
  if (text.size() != 4 || !ParseUnsigned("0x" + text, &n)) BadInput("'" + text + "' is not a boot number (four hex digits, e.g. 0001)");
  return static_cast<uint16_t>(n);
}

// Any unsuccessful read gives an empty order, so an image without BootOrder is handled like one
// whose order lists nothing.
std::vector<uint16_t> CurrentBootOrder(MachineSession& session) {
  host::VariableValue v = session.client().GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, DefaultDataCapacity(session));
  return v.status == EFI_SUCCESS ? OrderFromValue(v.data) : std::vector<uint16_t>{};
}

// Fetches the whole value just for its status; a number counts as taken only when the read
// succeeds.
bool BootOptionExists(MachineSession& session, uint16_t number) {
  return session.client().GetVariable(BootName(number), EFI_GLOBAL_VARIABLE, DefaultDataCapacity(session)).status == EFI_SUCCESS;
}

// Replaces the whole list. Callers that want to keep existing entries have to read the order first
// and pass them back in.
void WriteBootOrder(MachineSession& session, const std::vector<uint16_t>& order) {
  SetVariableOrExplain(session, {u"BootOrder", EFI_GLOBAL_VARIABLE, kBootAttributes, OrderValue(order)}, "SetVariable of ");
}

// HD(part,GPT,guid,start,size)/File(loader), from the partition the user describes: what
// efibootmgr makes from the disk's own partition table.
std::vector<uint8_t> PartitionFilePath(const ParsedArguments& args, uint32_t partition, const std::string& loader) {
  for (const char* needed : {"part-guid", "part-start", "part-size"}) {
    if (!args.has(needed)) BadInput(std::string("without --disk, give --part-guid, --part-start and --part-size (missing --") + needed + ")");
  }
  efi_guid_t signature;
  std::string guidText = *args.value("part-guid");
  if (efi::str_to_guid(guidText.c_str(), &signature) < 0) BadInput("malformed GUID '" + guidText + "'");
  uint64_t start = ParseSize(*args.value("part-start"), "--part-start");
  uint64_t size = ParseSize(*args.value("part-size"), "--part-size");
  std::vector<uint8_t> path(kDevicePathRoom);
  ssize_t at = efi::make_hd(path.data(), static_cast<ssize_t>(path.size()), partition, start, size,
                             reinterpret_cast<uint8_t*>(&signature), EFIDP_HD_FORMAT_GPT, EFIDP_HD_SIGNATURE_GUID);
  std::string file = loader;
  ssize_t n = at < 0 ? -1 : efi::make_file(path.data() + at, static_cast<ssize_t>(path.size()) - at, file.data());
  ssize_t end = n < 0 ? -1 : efi::make_end_entire(path.data() + at + n, static_cast<ssize_t>(path.size()) - at - n);
  if (end < 0) BadInput("the loader path '" + loader + "' does not make a device path");
  path.resize(static_cast<size_t>(at + n + end));
  return path;
}

// The device path efibootmgr -c makes for a loader on a partition of a real disk.
std::vector<uint8_t> DiskFilePath(const std::string& disk, uint32_t partition, const std::string& loader) {
  ssize_t needed = efi::generate_file_device_path_from_esp(nullptr, 0, disk.c_str(), static_cast<int>(partition),
                                                           loader.c_str(), EFIBOOT_ABBREV_HD);
  if (needed < 0) throw ToolError(EFI_NOT_FOUND, "libefiboot found no device path for '" + loader + "' on " + disk + " partition " + std::to_string(partition));
  std::vector<uint8_t> path(static_cast<size_t>(needed));
  efi::generate_file_device_path_from_esp(path.data(), needed, disk.c_str(), static_cast<int>(partition), loader.c_str(),
                                         EFIBOOT_ABBREV_HD);
  return path;
}

std::vector<uint8_t> LoadOption(const ParsedArguments& args) {
  std::optional<std::string> label = args.value("label");
  std::optional<std::string> loader = args.value("loader");
  if (!label || !loader) BadInput("'boot add' needs --label and --loader");
  CheckUtf8(*label, "the label");
  uint64_t partition = 1;
  if (auto p = args.value("part"); p && (!ParseUnsigned(*p, &partition) || partition == 0 || partition > 0xFFFFFFFFu)) {
    BadInput("--part '" + *p + "' is not a partition number");
  }
  std::vector<uint8_t> path = args.has("disk") ? DiskFilePath(*args.value("disk"), static_cast<uint32_t>(partition), *loader)
                                               : PartitionFilePath(args, static_cast<uint32_t>(partition), *loader);
  std::vector<uint8_t> optional;
  if (auto data = args.value("data")) optional = ParseHex(*data);
  uint32_t attributes = args.has("inactive") ? 0 : kLoadOptionActive;
  std::string description = *label;
  auto* desc = reinterpret_cast<unsigned char*>(description.data());
  auto* dp = reinterpret_cast<efidp>(path.data());
  ssize_t size = efi::loadopt_create(nullptr, 0, attributes, dp, static_cast<ssize_t>(path.size()), desc,
                                    optional.data(), optional.size());
  if (size < 0) BadInput("libefiboot could not build the load option");
  std::vector<uint8_t> option(static_cast<size_t>(size));
  efi::loadopt_create(option.data(), size, attributes, dp, static_cast<ssize_t>(path.size()), desc, optional.data(),
                     optional.size());
  return option;
}

int BootAdd(const ParsedArguments& args) {
  std::vector<uint8_t> option = LoadOption(args);  // bad input is found before the machine starts
  OnBootedImage(args.positional(0), ImageAccess::kWrite, [&](MachineSession& session) {
    uint16_t number = 0;
    // A number given with --num is used without probing whether it exists; only the automatic
    // choice looks for a free one.
    if (auto num = args.value("num")) {
      number = ParseOptionNumber(*num);
    } else {
      // Counts up from 0000, so with Boot0000 and Boot0001 present the new entry becomes Boot0002.
      // The limit is tested before the increment, because a 16-bit number would wrap from 0xFFFF
      // to 0 and the search would never end.
      while (BootOptionExists(session, number)) {
        if (number == 0xFFFF) throw ToolError(EFI_OUT_OF_RESOURCES, "every Boot#### number is taken");
        ++number;
      }
    }
    // The entry is written before the order that names it, so BootOrder is not pointed at an
    // option that has yet to be stored.
    SetVariableOrExplain(session, {BootName(number), EFI_GLOBAL_VARIABLE, kBootAttributes, option}, "SetVariable of ");
    std::vector<uint16_t> order = CurrentBootOrder(session);
    // Removing the number first keeps it from appearing twice: adding 0001 to the order 0003,0001
    // gives 0001,0003.
    std::erase(order, number);
    order.insert(order.begin(), number);  // a new entry boots first, as with efibootmgr -c
    WriteBootOrder(session, order);
    std::cout << LoadOptionLine(NameToText(BootName(number)), option) << "\n";
  });
  return 0;
}

int BootDelete(const ParsedArguments& args) {
  uint16_t number = ParseOptionNumber(args.positional(1));
  OnBootedImage(args.positional(0), ImageAccess::kWrite, [&](MachineSession& session) {
    // Empty data with attributes 0 is how SetVariable is asked to delete a variable.
    SetVariableOrExplain(session, {BootName(number), EFI_GLOBAL_VARIABLE, 0, {}}, "deleting ");
    std::vector<uint16_t> order = CurrentBootOrder(session);
    // std::erase returns how many elements it removed. With none removed the stored order is
    // already right, and a write to the image is spared.
    if (std::erase(order, number) == 0) return;
    WriteBootOrder(session, order);  // an empty order deletes BootOrder
  });
  return 0;
}

int BootOrder(const ParsedArguments& args) {
  std::vector<uint16_t> order;
  for (const std::string& piece : Split(args.positional(1), ",")) {
    uint16_t n = ParseOptionNumber(Trim(piece));
    // Compares parsed numbers, not text, so "001a" and "001A" count as the same entry.
    if (std::find(order.begin(), order.end(), n) != order.end()) BadInput("Boot" + Trim(piece) + " is named twice");
    order.push_back(n);
  }
  OnBootedImage(args.positional(0), ImageAccess::kWrite, [&](MachineSession& session) {
    // All entries are looked up before anything is written, so one missing entry leaves the old
    // order untouched. Existing entries the user did not list drop out of BootOrder but keep their
    // variables.
    for (uint16_t n : order) {
      if (!BootOptionExists(session, n)) {
        throw ToolError(EFI_NOT_FOUND, NameToText(BootName(n)) + " does not exist (see nvramctl show)");
      }
    }
    WriteBootOrder(session, order);
  });
  return 0;
}

}  // namespace

std::vector<Command> BootCommands() {
  return {
      {{"show", {"IMAGE", "[NAME]", "[GUID]"}, {},
        "decode boot entries, boot order, timeout and signature lists",
        "    Without NAME and GUID: what efibootmgr -v prints for the image (BootNext, BootCurrent,\n"
        "    Timeout, BootOrder, every Boot#### with its device path as libefivar formats it).\n"
        "    With them: one value decoded: a load option (Boot####, Driver####, SysPrep####,\n"
        "    PlatformRecovery####), an order, BootNext, BootCurrent, Timeout, shim's SbatLevel\n"
        "    (text), or the signature lists of PK, KEK, db, dbx, dbt, dbr and their *Default\n"
        "    forms and of shim's MokList, MokListX, MokNew and MokDel (types, owners, X.509\n"
        "    subject, issuer, serial and validity, hash counts). Only reads the image.\n"},
       Show},
      {{"boot add", {"IMAGE"},
        {{"label", "TEXT", "The description shown by the boot menu."},
         {"loader", "PATH", "The loader's path on the partition, e.g. \\EFI\\debian\\shimx64.efi."},
         {"disk", "DEV", "A real disk: the partition is read from it by libefiboot (as efibootmgr -d)."},
         {"part", "N", "The partition number (default 1)."},
         {"part-guid", "GUID", "Without --disk: the GPT partition's unique GUID."},
         {"part-start", "LBA", "Without --disk: the partition's first block."},
         {"part-size", "LBAS", "Without --disk: the partition's size in blocks."},
         {"num", "XXXX", "The Boot#### number (default: the lowest free one)."},
         {"data", "HEX", "Optional data passed to the loader."},
         {"inactive", "", "Leave LOAD_OPTION_ACTIVE clear."}},
        "add a boot entry (as efibootmgr -c) and put it first in BootOrder",
        "    Builds the load option with libefiboot (efi_loadopt_create), from a HD()/File() device\n"
        "    path of the partition given, or from the disk as efibootmgr does.\n"},
       BootAdd},
      {{"boot delete", {"IMAGE", "XXXX"}, {},
        "delete Boot#### and drop it from BootOrder (as efibootmgr -B)", ""},
       BootDelete},
      {{"boot order", {"IMAGE", "XXXX,YYYY"}, {},
        "set BootOrder (as efibootmgr -o); every entry must exist", ""},
       BootOrder},
  };
}

}  // namespace nvramctl
