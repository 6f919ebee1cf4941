#include "tools/nvramctl/commands.h"

namespace nvramctl {

namespace {

using CommandGroup = std::vector<Command> (*)();

// The one table of command groups, in the order of the overview.
constexpr CommandGroup kCommandGroups[] = {
    ImageCommands,
    VariableCommands,
    TransferCommands,
    BootCommands,
    RunCommands,
    MountCommands,
    UpdateCommands,
    SecureBootCommands,
    SecureBootAuditCommands,
    KeptObjectCommands,
};

std::string FirstWord(const std::string& name) { return name.substr(0, name.find(' ')); }

}  // namespace

const std::vector<Command>& AllCommands() {
  static const std::vector<Command> all = [] {
    std::vector<Command> commands;
    for (CommandGroup group : kCommandGroups) {
      for (Command& c : group()) commands.push_back(std::move(c));
    }
    return commands;
  }();
  return all;
}

const Command* FindCommand(const std::vector<std::string>& words, size_t* used) {
  if (words.empty()) return nullptr;
  for (const Command& c : AllCommands()) {
    const std::string& name = c.syntax.name;
    size_t space = name.find(' ');
    if (space == std::string::npos) {
      if (words[0] == name) {
        *used = 1;
        return &c;
      }
    } else if (words.size() >= 2 && words[0] == name.substr(0, space) && words[1] == name.substr(space + 1)) {
      *used = 2;
      return &c;
    }
  }
  return nullptr;
}

std::vector<const Command*> SubcommandsOf(const std::string& word) {
  std::vector<const Command*> out;
  for (const Command& c : AllCommands()) {
    if (c.syntax.name.find(' ') != std::string::npos && FirstWord(c.syntax.name) == word) out.push_back(&c);
  }
  return out;
}

}  // namespace nvramctl
