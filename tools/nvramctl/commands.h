// The commands of nvramctl, each with its usage declaration and its body.
#pragma once

#include <functional>
#include <vector>

#include "tools/nvramctl/arguments.h"

namespace nvramctl {

struct Command {
  CommandSpec syntax;
  std::function<int(const ParsedArguments&)> run;
};

// create, inspect, defaults build, guids: they work on files alone.
std::vector<Command> ImageCommands();
// list, get, set, delete, query, lock, export, import: one boot each, through the machine.
std::vector<Command> VariableCommands();
// run: a whole boot from a script.
Command RunCommand();
// mount: an image as an efivarfs (FUSE), served by one boot.
Command MountCommand();

}  // namespace nvramctl
