// Command-line parsing: each command declares its positional arguments and options; the parser
// checks the words against the declaration and answers --help with the command's usage text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nvramctl {

struct OptionSpec {
  std::string name;   // without the dashes: "size"
  std::string value;  // placeholder of its value ("N"), empty for a switch
  std::string help;
};

struct CommandSpec {
  std::string name;                     // "create", "defaults build"
  std::vector<std::string> positionals;  // placeholders; a trailing "[X]" is optional
  std::vector<OptionSpec> options;
  std::string summary;                   // one line
  std::string description;               // the rest of the usage text
};

class ParsedArguments {
 public:
  const std::vector<std::string>& positionals() const { return positionals_; }
  const std::string& positional(size_t i) const { return positionals_.at(i); }
  bool has(const std::string& option) const { return values_.count(option) != 0; }
  std::optional<std::string> value(const std::string& option) const;
  bool help() const { return help_; }

 private:
  friend ParsedArguments ParseArguments(const CommandSpec&, const std::vector<std::string>&);
  std::vector<std::string> positionals_;
  std::map<std::string, std::string> values_;
  bool help_ = false;
};

// Throws ToolError (EFI_INVALID_PARAMETER) naming the word that does not fit. --help (or -h)
// anywhere sets help() and skips the other checks.
ParsedArguments ParseArguments(const CommandSpec& syntax, const std::vector<std::string>& words);
// The man-page-style usage text of one command.
std::string UsageText(const CommandSpec& syntax);

}  // namespace nvramctl
