// nvramctl: the command-line tool over NVRAM images. Every variable command boots the simulated
// machine on the image and talks to the variable service through the communication buffer.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/tool_error.h"

namespace {

using nvramctl::Command;

std::vector<Command> AllCommands() {
  std::vector<Command> all = nvramctl::ImageCommands();
  for (Command& c : nvramctl::VariableCommands()) all.push_back(std::move(c));
  all.push_back(nvramctl::RunCommand());
  all.push_back(nvramctl::MountCommand());
  return all;
}

void PrintOverview(const std::vector<Command>& commands) {
  std::printf(
      "NAME\n    nvramctl - create, inspect and drive NVRAM images through the SMM variable service\n\n"
      "SYNOPSIS\n    nvramctl COMMAND [ARGUMENTS] [OPTIONS]\n    nvramctl COMMAND --help\n\n"
      "COMMANDS\n");
  for (const Command& c : commands) std::printf("    %-16s %s\n", c.syntax.name.c_str(), c.syntax.summary.c_str());
  std::printf(
      "\nEXIT STATUS\n    0 on success; 1 on any error, printed on one line as\n"
      "    'nvramctl: STATUS: problem' with the UEFI status name.\n");
}

// The command whose (possibly two-word) name starts the arguments; consumed words in *used.
const Command* FindCommand(const std::vector<Command>& commands, const std::vector<std::string>& words,
                           size_t* used) {
  const Command* best = nullptr;
  for (const Command& c : commands) {
    size_t space = c.syntax.name.find(' ');
    if (space == std::string::npos) {
      if (!words.empty() && words[0] == c.syntax.name && best == nullptr) {
        best = &c;
        *used = 1;
      }
    } else if (words.size() >= 2 && words[0] == c.syntax.name.substr(0, space) &&
               words[1] == c.syntax.name.substr(space + 1)) {
      best = &c;
      *used = 2;
      break;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::vector<Command> commands = AllCommands();
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    PrintOverview(commands);
    return words.empty() ? 1 : 0;
  }
  try {
    size_t used = 0;
    const Command* command = FindCommand(commands, words, &used);
    if (command == nullptr) {
      if (words[0] == "defaults") nvramctl::BadInput("'defaults' needs a subcommand: build");
      nvramctl::BadInput("unknown command '" + words[0] + "' (see nvramctl --help)");
    }
    std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(used), words.end());
    nvramctl::ParsedArguments args = nvramctl::ParseArguments(command->syntax, rest);
    if (args.help()) {
      std::printf("%s", nvramctl::UsageText(command->syntax).c_str());
      return 0;
    }
    int code = command->run(args);
    std::fflush(stdout);
    return code;
  } catch (const nvramctl::ToolError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "nvramctl: %s: %s\n", nvramctl::StatusText(e.status()).c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "nvramctl: EFI_ABORTED: %s\n", e.what());
    return 1;
  }
}
