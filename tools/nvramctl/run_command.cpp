// run IMAGE SCRIPT: a whole boot in one process, one command per line, one JSON answer per line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/image_file.h"
#include "tools/nvramctl/machine_session.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/script_parse.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

// dump() without an indent keeps the object on one line, and the flush lets a program reading
// through a pipe see the answer before it sends its next command.
void Answer(const nlohmann::ordered_json& answer) {
  std::cout << answer.dump() << "\n";
  std::cout.flush();
}

// Compares a command's status with the line's "=> STATUS"; false (and a message) on a mismatch.
bool MeetsExpectation(const ScriptCommand& c, EFI_STATUS status) {
  // A line without "=> STATUS" counts as met, whatever the command answered.
  if (!c.expected || *c.expected == status) return true;
  std::cout.flush();
  std::fprintf(stderr, "nvramctl: line %u: %s answered %s, expected %s\n", c.line, ScriptOpName(c.op),
               StatusText(status).c_str(), StatusText(*c.expected).c_str());
  return false;
}

// Writes the image back whenever the flash changed, before the line that changed it is answered:
// an answered write is on the image whatever a later line, or a crash of the tool, does.
// Only a command that made the flash program or erase can have changed it: the others cost no
// look at the whole part, so a line's cost follows its work, not the image's size.
struct KeptFlash {
  std::optional<uint64_t> writeOperations;  // the flash's count when the image was last kept
};

void KeepFlash(ImageFile& image, const MachineSession& session, KeptFlash& kept) {
  const uint64_t operations = session.FlashWriteOperations();
  if (kept.writeOperations == operations) return;
  kept.writeOperations = operations;
  std::vector<uint8_t> now = session.FlashBytes();
  if (SaveImageFileIfChanged(image, now)) image.bytes = std::move(now);
}

// Runs one command, keeps what it wrote, then answers it; false when it missed its expectation, or
// when the tool could not carry it out and no expectation foresaw that.
bool RunAndAnswer(RequestRunner& runner, ImageFile& image, const MachineSession& session, KeptFlash& kept,
                  const ScriptCommand& c) {
  EFI_STATUS status = EFI_SUCCESS;
  nlohmann::ordered_json answer = runner.Run(c, &status);
  KeepFlash(image, session, kept);
  Answer(answer);
  bool carriedOut = !answer.contains("error") || c.expected.has_value();
  return MeetsExpectation(c, status) && carriedOut;
}

// A script file is parsed whole before the machine starts, so a bad line leaves the image as it
// was.
std::vector<ScriptCommand> ParseScriptFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ToolError(EFI_NOT_FOUND, "cannot read script '" + path + "'");
  std::vector<ScriptCommand> commands;
  std::string line;
  unsigned number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    ++number;
    try {
      if (auto c = ParseScriptLine(line, number)) commands.push_back(std::move(*c));
    } catch (const ToolError& e) {
      throw ToolError(e.status(), path + ": " + e.what());
    }
  }
  return commands;
}

int RunScriptFile(ImageFile& image, const std::string& path) {
  std::vector<ScriptCommand> commands = ParseScriptFile(path);
  MachineSession session(image.bytes, image.layout);
  session.BootOrThrow();
  RequestRunner runner(session);
  KeptFlash kept;
  KeepFlash(image, session, kept);
  bool allMet = true;
  for (const ScriptCommand& c : commands) allMet = RunAndAnswer(runner, image, session, kept, c) && allMet;
  return allMet ? 0 : 1;
}

// Standard input: each line is answered before the next is read, so another program can drive the
// boot. A line that does not parse is answered with an error object and the run goes on.
int RunInteractive(ImageFile& image) {
  MachineSession session(image.bytes, image.layout);
  session.BootOrThrow();
  RequestRunner runner(session);
  KeptFlash kept;
  KeepFlash(image, session, kept);
  bool allMet = true;
  std::string line;
  unsigned number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    std::optional<ScriptCommand> c;
    try {
      c = ParseScriptLine(line, number);
    } catch (const ToolError& e) {
      nlohmann::ordered_json error;
      error["line"] = number;
      error["op"] = "error";
      error["status"] = StatusText(e.status());
      error["error"] = e.what();
      Answer(error);
      allMet = false;
      continue;
    }
    if (!c) continue;
    allMet = RunAndAnswer(runner, image, session, kept, *c) && allMet;
  }
  return allMet ? 0 : 1;
}

// The image is loaded before the script is looked at, so an image that cannot be loaded is
// reported first. A script file that is really named "-" has to be given as "./-".
int Run(const ParsedArguments& args) {
  ImageFile image = LoadImageFile(args.positional(0));
  const std::string& script = args.positional(1);
  return script == "-" ? RunInteractive(image) : RunScriptFile(image, script);
}

}  // namespace

std::vector<Command> RunCommands() {
  return {{{"run", {"IMAGE", "SCRIPT"}, {},
           "run a whole boot from a script, one JSON answer per command",
           "    Boots the machine on IMAGE once and runs SCRIPT (or standard input for '-', read and\n"
           "    answered one line at a time, output flushed after each command). One command per\n"
           "    line; '#' starts a comment; a field with spaces is written in double quotes and \"\" is\n"
           "    the empty name.\n"
           "\n"
           "      set NAME GUID ATTRS DATA     SetVariable\n"
           "      get NAME GUID [SIZE]         GetVariable with a SIZE-byte buffer\n"
           "      next NAME GUID [SIZE]        GetNextVariableName after NAME (\"\" to start)\n"
           "      delete NAME GUID             SetVariable with attributes 0 and no data\n"
           "      query ATTRS                  QueryVariableInfo\n"
           "      lock NAME GUID               RequestVariableLock\n"
           "      smi HEX                      a raw communication buffer, sent as given (status:\n"
           "                                   its first 8 bytes after the call; EFI_NO_RESPONSE\n"
           "                                   for a buffer shorter than that)\n"
           "      ready-to-lock                install EFI_SMM_READY_TO_LOCK_PROTOCOL\n"
           "      exit-boot-services           signal exit-boot-services (SMI function 5)\n"
           "      reboot                       reset and boot again on the flash\n"
           "      power-cut-after N [KEEP]     cut power at the next command's Nth flash program\n"
           "                                   or erase (KEEP bytes of it land, default 0); that\n"
           "                                   command answers POWER_CUT and the machine reboots\n"
           "\n"
           "    GUID: registry form or an alias (nvramctl guids). ATTRS: a number or letters joined\n"
           "    by '|' (NV BS RT HR AT AW). DATA: hex digits, @FILE, or '-' for none. SIZE: bytes\n"
           "    (default: large enough). A line may end with '=> STATUS' (a UEFI status name or\n"
           "    POWER_CUT): run exits 1 when the call answered otherwise, naming the line.\n"
           "\n"
           "    Each command prints one JSON object on its own line: line, op, status (UEFI name),\n"
           "    and for get: attributes, size, data (hex); next: name, guid, size; query:\n"
           "    maximum_storage, remaining_storage, maximum_variable_size; smi: buffer (hex);\n"
           "    a cut command: reboot_status; a line the tool cannot carry out (a SIZE above 1 GiB,\n"
           "    too large to allocate) answers EFI_OUT_OF_RESOURCES with an error text, and the run\n"
           "    goes on. The image is written back as the flash holds it after every line that\n"
           "    changed it, before that line is answered; a script file that does not parse leaves\n"
           "    it untouched.\n"},
          Run}};
}

}  // namespace nvramctl
