#include "tools/nvramctl/commands.h"

#include <iterator>
#include <optional>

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

// Without a space, find gives npos and substr returns the whole name.
std::string FirstWord(const std::string& name) { return name.substr(0, name.find(' ')); }

constexpr size_t kGroupCount = std::size(kCommandGroups);

// A group's commands, built the first time a lookup reaches it and kept from then on: a command
// builds the usage declarations of the groups up to its own, not of every command (the texts are
// most of what building the table costs at each start).
const std::vector<Command>& Group(size_t index) {
  static std::optional<std::vector<Command>> built[kGroupCount];
  if (!built[index]) built[index] = kCommandGroups[index]();
  return *built[index];
}

// The first command, in the order of the overview, that the test accepts; null when none does.
template <typename Test>
const Command* FirstCommandWhere(Test test) {
  for (size_t g = 0; g < kGroupCount; ++g) {
    for (const Command& c : Group(g)) {
      if (test(c)) return &c;
    }
  }
  return nullptr;
}

}  // namespace

const std::vector<Command>& AllCommands() {
  static const std::vector<Command> all = [] {
    std::vector<Command> commands;
    for (size_t g = 0; g < kGroupCount; ++g) {
      for (const Command& c : Group(g)) commands.push_back(c);
    }
    return commands;
  }();
  return all;
}

const Command* FindCommand(const std::vector<std::string>& words, size_t* used) {
  if (words.empty()) return nullptr;
  return FirstCommandWhere([&](const Command& c) {
    const std::string& name = c.syntax.name;
    size_t space = name.find(' ');
    if (space == std::string::npos) {
      if (words[0] != name) return false;
      *used = 1;
      return true;
    }
    if (words.size() < 2 || words[0] != name.substr(0, space) || words[1] != name.substr(space + 1)) return false;
    *used = 2;
    return true;
  });
}

std::vector<const Command*> SubcommandsOf(const std::string& word) {
  std::vector<const Command*> out;
  (void)FirstCommandWhere([&](const Command& c) {
    if (c.syntax.name.find(' ') != std::string::npos && FirstWord(c.syntax.name) == word) out.push_back(&c);
    return false;
  });
  return out;
}

}  // namespace nvramctl
