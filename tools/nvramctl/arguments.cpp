/*
 * Sorts a command's words into positionals and option values according to its declaration, and
 * prints that same declaration as usage text. ParseArguments looks for a help word first, then
 * makes one pass in which FindOption resolves each option, and last compares the positional count
 * with the declaration. BadInput must not return, since the code after each call relies on the
 * check having passed.
 */
#include "tools/nvramctl/arguments.h"

#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

const OptionSpec* FindOption(const CommandSpec& syntax, const std::string& name) {
  for (const OptionSpec& o : syntax.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// A placeholder opening with a bracket is optional: IMAGE, [NAME], [GUID] gives 1.
size_t RequiredPositionals(const CommandSpec& syntax) {
  size_t n = 0;
  for (const std::string& p : syntax.positionals) {
    if (!p.empty() && p.front() != '[') ++n;
  }
  return n;
}

}  // namespace

// A switch that was given yields an empty string; only an absent option yields nullopt.
std::optional<std::string> ParsedArguments::value(const std::string& option) const {
  auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

ParsedArguments ParseArguments(const CommandSpec& syntax, const std::vector<std::string>& words) {
  ParsedArguments parsed;
  for (const std::string& w : words) {
    if (w == "--help" || w == "-h") {
      parsed.help_ = true;
      return parsed;
    }
  }
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!optionsEnded && w == "--") {
      optionsEnded = true;
      continue;
    }
    // Single-dash words such as "-x" count as positionals, as does everything after a bare "--".
    if (optionsEnded || w.size() < 3 || w.compare(0, 2, "--") != 0) {
      parsed.positionals_.push_back(w);
      continue;
    }
    std::string name = w.substr(2);
    std::optional<std::string> inlineValue;
    // Only the first equals sign splits: "--data=a=b" gives data the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* option = FindOption(syntax, name);
    if (option == nullptr) BadInput("'" + syntax.name + "' has no option --" + name);
    if (option->value.empty()) {
      if (inlineValue) BadInput("--" + name + " takes no value");
      parsed.values_[name] = "";
      continue;
    }
    if (inlineValue) {
      parsed.values_[name] = *inlineValue;
    } else {
      if (i + 1 >= words.size()) BadInput("--" + name + " needs a value (" + option->value + ")");
      // The next word is taken as it is, even if it starts with dashes, and the increment keeps
      // the loop from seeing it again. A repeated option keeps its last value.
      parsed.values_[name] = words[++i];
    }
  }
  if (parsed.positionals_.size() < RequiredPositionals(syntax)) {
    // The count of words given is the index of the first missing placeholder, which holds because
    // optional ones come last.
    BadInput("'" + syntax.name + "' needs " + syntax.positionals[parsed.positionals_.size()] +
             " (see nvramctl " + syntax.name + " --help)");
  }
  if (parsed.positionals_.size() > syntax.positionals.size()) {
    BadInput("'" + syntax.name + "' does not take '" + parsed.positionals_[syntax.positionals.size()] + "'");
  }
  return parsed;
}

std::string UsageText(const CommandSpec& syntax) {
  std::string out = "NAME\n    nvramctl " + syntax.name + " - " + syntax.summary + "\n\nSYNOPSIS\n    nvramctl " + syntax.name;
  for (const std::string& p : syntax.positionals) out += " " + p;
  if (!syntax.options.empty()) out += " [OPTIONS]";
  out += "\n";
  if (!syntax.description.empty()) out += "\nDESCRIPTION\n" + syntax.description;
  if (!syntax.options.empty()) {
    out += "\nOPTIONS\n";
    for (const OptionSpec& o : syntax.options) {
      out += "    --" + o.name + (o.value.empty() ? "" : " " + o.value) + "\n        " + o.help + "\n";
    }
  }
  out += "    --help\n        Print this text.\n";
  return out;
}

}  // namespace nvramctl
