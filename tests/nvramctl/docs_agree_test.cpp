// The usage text lives once, in the tool: the command lines of the guide (docs/nvramctl.md) and of
// the README's walk-through name only commands and options that `--help` gives, and the guide's lines
// name every command and, for each, every option its --help lists.
#include <map>
#include <regex>
#include <set>

#include "tests/nvramctl/nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

const char* const kGuide = "docs/nvramctl.md";

std::string SourceText(const std::string& relative) {
  std::filesystem::path path = std::filesystem::path(NVRAM_SOURCE_DIR) / relative;
  if (!std::filesystem::exists(path)) throw std::runtime_error("missing " + path.string());
  return ReadText(path);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Every "--name" in the text.
std::set<std::string> OptionsIn(const std::string& text) {
  std::set<std::string> options;
  static const std::regex option("--[a-z][a-z0-9-]*");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  return options;
}

class DocsAgreeTest : public NvramctlTest {
 protected:
  // The command names of the overview, each with the options its own --help lists.
  std::map<std::string, std::set<std::string>> CommandsOfHelp() {
    std::map<std::string, std::set<std::string>> commands;
    std::vector<std::string> lines = Lines(Ok({"--help"}).out);
    auto it = std::find(lines.begin(), lines.end(), "COMMANDS");
    EXPECT_NE(it, lines.end());
    for (++it; it != lines.end() && !it->empty(); ++it) {
      std::vector<std::string> words = Words(*it);
      // A group word's --help prints its subcommands: the name has two words then.
      std::string one = Ok({words[0], "--help"}).out;
      std::string name = one.rfind("NAME\n    nvramctl " + words[0] + " - ", 0) == 0 ? words[0] : words[0] + " " + words[1];
      std::vector<std::string> helpWords = Words(name);
      helpWords.push_back("--help");
      std::set<std::string> options;
      for (const std::string& line : Lines(Ok(helpWords).out)) {
        if (line.rfind("    --", 0) == 0 && Words(line)[0] != "--help") options.insert(Words(line)[0]);
      }
      commands[name] = options;
    }
    return commands;
  }
};

// The longest command name the words after "nvramctl" start with; empty when none.
std::string CommandOf(const std::vector<std::string>& words, const std::map<std::string, std::set<std::string>>& commands) {
  if (words.size() >= 3 && commands.count(words[1] + " " + words[2])) return words[1] + " " + words[2];
  if (words.size() >= 2 && commands.count(words[1])) return words[1];
  return "";
}

// Each line of `text` that runs nvramctl (after an optional "$ "): its command must exist and every
// option on it must be one of that command's (or --help). Returns the options named per command.
std::map<std::string, std::set<std::string>> CheckCommandLines(const std::string& file, const std::string& text,
                                        const std::map<std::string, std::set<std::string>>& commands) {
  std::map<std::string, std::set<std::string>> named;
  for (std::string line : Lines(text)) {
    if (line.rfind("$ ", 0) == 0) line = line.substr(2);
    if (line.rfind("nvramctl ", 0) != 0) continue;
    std::string code = line.substr(0, line.find("  #"));
    std::string name = CommandOf(Words(code), commands);
    if (name.empty()) {
      ADD_FAILURE() << file << ": '" << line << "' names no command of nvramctl --help";
      continue;
    }
    named[name];
    for (const std::string& option : OptionsIn(code)) {
      named[name].insert(option);
      EXPECT_TRUE(option == "--help" || commands.at(name).count(option))
          << file << ": '" << line << "': nvramctl " << name << " --help has no " << option;
    }
  }
  return named;
}

TEST_F(DocsAgreeTest, TheGuideNamesEveryCommandAndOptionOfHelpAndNothingElse) {
  std::map<std::string, std::set<std::string>> commands = CommandsOfHelp();
  ASSERT_GT(commands.size(), 20u);
  std::string guide = SourceText(kGuide);
  std::map<std::string, std::set<std::string>> inGuide = CheckCommandLines(kGuide, guide, commands);
  CheckCommandLines("README.md", SourceText("README.md"), commands);
  for (const auto& [name, options] : commands) {
    EXPECT_TRUE(inGuide.count(name)) << kGuide << " has no line running 'nvramctl " << name << "'";
    for (const std::string& option : options) {
      EXPECT_TRUE(inGuide[name].count(option))
          << kGuide << ": no line running 'nvramctl " << name << "' names its option " << option;
    }
  }
}

}  // namespace
}  // namespace nvramctl_test
