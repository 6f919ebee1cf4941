#include "tools/nvramctl/commands.h"
namespace nvramctl {
std::vector<Command> VariableCommands() { return {}; }
Command RunCommand() { return {{"run", {"IMAGE", "SCRIPT"}, {}, "run a scripted boot", ""}, [](const ParsedArguments&) { return 1; }}; }
}  // namespace nvramctl
