// The commands of nvramctl, each with its usage declaration and its body, gathered in one table
// (command_table.cpp): a new group of commands is one function here and one line there.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/nvramctl/arguments.h"

namespace nvramctl {

struct Command {
  CommandSpec syntax;
  std::function<int(const ParsedArguments&)> run;
};

// create, inspect, defaults build, guids: they work on files alone.
std::vector<Command> ImageCommands();
// list, get, set, delete, query, lock: one boot each, through the machine.
std::vector<Command> VariableCommands();
// export, import: the variables to and from files (JSON, virt-fw-vars JSON, an efivarfs folder).
std::vector<Command> TransferCommands();
// show, boot add, boot delete, boot order: the boot manager's variables, decoded and built.
std::vector<Command> BootCommands();
// run: a whole boot from a script.
std::vector<Command> RunCommands();
// mount: an image as an efivarfs (FUSE), served by one boot.
std::vector<Command> MountCommands();
// update: what a firmware update's new NVRAM area carries over, and its commit.
std::vector<Command> UpdateCommands();
// esl, secureboot sign, status, enroll, apply: the secure-boot keys of an image.
std::vector<Command> SecureBootCommands();
// secureboot audit: what is wrong with an image's secure boot and what mends it.
std::vector<Command> SecureBootAuditCommands();
// secureboot object: the publishers' objects nvramctl carries.
std::vector<Command> KeptObjectCommands();

// Every command, in the order of the overview.
const std::vector<Command>& AllCommands();
// The command whose (possibly two-word) name starts `words`; *used gets the words it takes.
// Null when none matches.
const Command* FindCommand(const std::vector<std::string>& words, size_t* used);
// The subcommands of a group word ("defaults", "boot"); empty when `word` starts no two-word name.
std::vector<const Command*> SubcommandsOf(const std::string& word);

}  // namespace nvramctl
