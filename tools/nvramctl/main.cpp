// nvramctl: the command-line tool over NVRAM images. Every variable command boots the simulated
// machine on the image and talks to the variable service through the communication buffer.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/driver_images.h"
#include "tools/nvramctl/bring_up_report.h"
#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/tool_error.h"

namespace {

using nvramctl::Command;

// The command list is read from AllCommands, so a new entry there shows up here without an edit.
// Names are padded to 16 columns; a longer one is not cut but pushes its summary to the right.
void PrintOverview() {
  std::printf(
      "NAME\n    nvramctl - create, inspect and drive NVRAM images through the SMM variable service\n\n"
      "SYNOPSIS\n    nvramctl [--images DIR] COMMAND [ARGUMENTS] [OPTIONS]\n    nvramctl COMMAND --help\n"
      "    nvramctl --version\n\n"
      "OPTIONS\n    --images DIR     run the PE32+ driver images DIR/varstore_smm.efi and\n"
      "                     DIR/sigverify_smm.efi (the pe build) instead of the linked-in drivers\n"
      "    --quiet          (anywhere) no warning line about what the driver met when it brought\n"
      "                     the store up (an unusable area, a rewrite at boot, a defaults rebuild)\n\n"
      "COMMANDS\n");
  for (const Command& c : nvramctl::AllCommands()) {
    std::printf("    %-16s %s\n", c.syntax.name.c_str(), c.syntax.summary.c_str());
  }
  std::printf(
      "\nEXIT STATUS\n    0 on success; 1 on any error, printed on one line as\n"
      "    'nvramctl: STATUS: problem' with the UEFI status name.\n");
}

// --quiet may stand anywhere before a "--": it silences the bring-up warning of every command.
void TakeQuietOption(std::vector<std::string>& words) {
  for (auto it = words.begin(); it != words.end() && *it != "--";) {
    if (*it == "--quiet") {
      nvramctl::SetBringUpWarnings(false);
      // erase returns the word after the removed one, so the iterator must not advance here, or
      // that word would be skipped.
      it = words.erase(it);
    } else {
      ++it;
    }
  }
}

// Serves group words only; a full command has its help request found by ParseArguments.
bool AsksForHelp(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "--help" || w == "-h") return true;
  }
  return false;
}

// A group word without its subcommand ("defaults", "boot"): its usage on --help, else an error
// naming the subcommands.
int RunGroupWord(const std::vector<std::string>& words, const std::vector<const Command*>& subcommands) {
  if (AsksForHelp(words)) {
    for (size_t i = 0; i < subcommands.size(); ++i) {
      std::printf("%s%s", i == 0 ? "" : "\n", nvramctl::UsageText(subcommands[i]->syntax).c_str());
    }
    return 0;
  }
  std::string names;
  for (const Command* c : subcommands) {
    // Keeps what follows the first space: "boot x" gives "x". For a name without a space, npos + 1
    // wraps to 0 and the whole name is kept.
    names += (names.empty() ? "" : ", ") + c->syntax.name.substr(c->syntax.name.find(' ') + 1);
  }
  nvramctl::BadInput("'" + words[0] + "' needs a subcommand: " + names);
}

// Needs at least one word, since words[0] is read when no command matches; main checks this before
// the call.
int Dispatch(const std::vector<std::string>& words) {
  size_t used = 0;
  const Command* command = nvramctl::FindCommand(words, &used);
  if (command == nullptr) {
    std::vector<const Command*> subcommands = nvramctl::SubcommandsOf(words[0]);
    if (!subcommands.empty()) return RunGroupWord(words, subcommands);
    nvramctl::BadInput("unknown command '" + words[0] + "' (see nvramctl --help)");
  }
  // used counts the leading words that named the command: with a two-word name it is 2, and the
  // arguments start at words[2].
  std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(used), words.end());
  nvramctl::ParsedArguments args = nvramctl::ParseArguments(command->syntax, rest);
  if (args.help()) {
    std::printf("%s", nvramctl::UsageText(command->syntax).c_str());
    return 0;
  }
  return command->run(args);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  TakeQuietOption(words);
  // --quiet is already removed here, so "nvramctl --quiet" alone counts as empty: it prints the
  // overview but exits with 1, while a request for help exits with 0.
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    PrintOverview();
    return words.empty() ? 1 : 0;
  }
  if (words[0] == "--version") {
    std::printf("nvramctl %s\n", NVRAMCTL_VERSION);
    return 0;
  }
  try {
    // Taken only as the first remaining word, and before Dispatch, so the images are chosen by the
    // time a command runs.
    if (words[0] == "--images") {
      if (words.size() < 2) nvramctl::BadInput("--images needs a folder");
      host::UseDriverImages(words[1]);
      // Drops the option and its folder so that words[0] is the command again, as Dispatch
      // expects.
      words.erase(words.begin(), words.begin() + 2);
      if (words.empty()) nvramctl::BadInput("--images DIR needs a command after it");
    }
    int code = Dispatch(words);
    std::fflush(stdout);
    return code;
  } catch (const nvramctl::ToolError& e) {
    // Flushing first keeps the command's output ahead of the error line when both streams go to
    // the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "nvramctl: %s: %s\n", nvramctl::StatusText(e.status()).c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    // Other exceptions carry no UEFI status, so a fixed name keeps the one-line error form.
    std::fflush(stdout);
    std::fprintf(stderr, "nvramctl: EFI_ABORTED: %s\n", e.what());
    return 1;
  }
}
