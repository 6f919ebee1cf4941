/*
 * Turns one line of script text into a typed command. SplitLine cuts the line into fields and
 * takes off an expected status; ParseScriptLine then finds the first field in the kOps table,
 * checks the number of arguments and converts each one according to the operation. Problems are
 * thrown as ToolError, and ParseScriptLine adds the line number to them.
 */
#include "tools/nvramctl/script_parse.h"

#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

struct OpSyntax {
  const char* word;
  ScriptOp op;
  size_t minFields;  // after the word
  size_t maxFields;
  const char* usage;
};

// Read both ways: word to operation when parsing, operation to word when answering. The minimums
// also protect the indexing in ParseScriptLine, which reads f[1] to f[4] for set without checking
// again.
const OpSyntax kOps[] = {
    {"set", ScriptOp::kSet, 4, 4, "set NAME GUID ATTRS DATA"},
    {"get", ScriptOp::kGet, 2, 3, "get NAME GUID [SIZE]"},
    {"next", ScriptOp::kNext, 2, 3, "next NAME GUID [SIZE]"},
    {"delete", ScriptOp::kDelete, 2, 2, "delete NAME GUID"},
    {"query", ScriptOp::kQuery, 1, 1, "query ATTRS"},
    {"lock", ScriptOp::kLock, 2, 2, "lock NAME GUID"},
    {"smi", ScriptOp::kSmi, 1, 1, "smi HEX"},
    {"ready-to-lock", ScriptOp::kReadyToLock, 0, 0, "ready-to-lock"},
    {"exit-boot-services", ScriptOp::kExitBootServices, 0, 0, "exit-boot-services"},
    {"reboot", ScriptOp::kReboot, 0, 0, "reboot"},
    {"power-cut-after", ScriptOp::kPowerCutAfter, 1, 2, "power-cut-after N [KEEP]"},
};

// The second argument names the field in the error message, as in "size 'abc' is not a number".
uint64_t ParseCount(const std::string& field, const char* what) {
  uint64_t value = 0;
  if (!ParseUnsigned(field, &value)) BadInput(std::string(what) + " '" + field + "' is not a number");
  return value;
}

}  // namespace

LineFields SplitLine(const std::string& line) {
  LineFields out;
  std::string current;
  // Tracked apart from the text, because "" opens a field without adding a character; testing for
  // empty text instead would lose the empty name.
  bool inField = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // Inside quotes a backslash escapes only a quote or another backslash; before any other
      // character it is kept as it stands.
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        current += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
      continue;
    }
    // A '#' outside quotes ends the line even in the middle of a word: ab#c gives the field ab.
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inField) out.fields.push_back(current);
      current.clear();
      inField = false;
      continue;
    }
    // A quote may open in the middle of a word and does not end the field, so ab"c d"e is the
    // single field "abc de".
    if (c == '"') {
      quoted = true;
      inField = true;
      continue;
    }
    current += c;
    inField = true;
  }
  if (quoted) BadInput("unclosed quote");
  if (inField) out.fields.push_back(current);
  for (size_t i = 0; i < out.fields.size(); ++i) {
    if (out.fields[i] != "=>") continue;
    // The arrow must be the last field but one. In "reboot => EFI_SUCCESS" it has index 1, and 1 +
    // 2 equals the three fields.
    if (i + 2 != out.fields.size()) BadInput("'=>' must be followed by exactly one status name");
    EFI_STATUS status = 0;
    if (!StatusFromText(out.fields[i + 1], &status)) {
      BadInput("unknown status name '" + out.fields[i + 1] + "'");
    }
    out.expected = status;
    // Drops the arrow and the status, so that callers count and convert only the command's own
    // fields.
    out.fields.resize(i);
    break;
  }
  return out;
}

// An @FILE is read while the line is parsed. In a script file that happens before the machine
// boots, so a missing data file stops the run before any command is executed.
std::vector<uint8_t> ParseDataField(const std::string& field) {
  if (field == "-") return {};
  if (!field.empty() && field[0] == '@') {
    if (field.size() == 1) BadInput("'@' needs a file name");
    return ReadFileBytes(field.substr(1));
  }
  return ParseHex(field);
}

const char* ScriptOpName(ScriptOp op) {
  for (const OpSyntax& s : kOps) {
    if (s.op == op) return s.word;
  }
  return "?";
}

std::optional<ScriptCommand> ParseScriptLine(const std::string& line, unsigned number) {
  try {
    LineFields split = SplitLine(line);
    if (split.fields.empty()) {
      if (split.expected) BadInput("'=>' without a command");
      return std::nullopt;
    }
    const OpSyntax* syntax = nullptr;
    for (const OpSyntax& s : kOps) {
      if (split.fields[0] == s.word) syntax = &s;
    }
    if (syntax == nullptr) BadInput("unknown command '" + split.fields[0] + "'");
    // The command word is not counted: "get NAME GUID 16" has four fields and n is 3, which is how
    // the cases below detect an optional last argument.
    size_t n = split.fields.size() - 1;
    if (n < syntax->minFields || n > syntax->maxFields) {
      BadInput(std::string("expected '") + syntax->usage + "'");
    }
    ScriptCommand c;
    c.line = number;
    c.op = syntax->op;
    c.expected = split.expected;
    const std::vector<std::string>& f = split.fields;
    switch (c.op) {
      case ScriptOp::kSet:
        c.name = NameFromText(f[1]);
        c.guid = ParseGuidText(f[2]);
        c.attributes = ParseAttributes(f[3]);
        c.data = ParseDataField(f[4]);
        break;
      case ScriptOp::kGet:
      case ScriptOp::kNext:
        c.name = NameFromText(f[1]);
        c.guid = ParseGuidText(f[2]);
        // Without the argument the size stays unset, which leaves the default to RequestRunner.
        if (n == 3) c.size = ParseCount(f[3], "size");
        break;
      case ScriptOp::kDelete:
      case ScriptOp::kLock:
        c.name = NameFromText(f[1]);
        c.guid = ParseGuidText(f[2]);
        break;
      case ScriptOp::kQuery:
        c.attributes = ParseAttributes(f[1]);
        break;
      case ScriptOp::kSmi:
        // Goes straight to ParseHex, without the @FILE and '-' forms that set accepts.
        c.data = ParseHex(f[1]);
        break;
      case ScriptOp::kPowerCutAfter:
        c.count = ParseCount(f[1], "operation count");
        // The count starts at 1 for the first flash operation, so 0 would name none.
        if (c.count == 0) BadInput("power-cut-after needs a count of at least 1");
        if (n == 2) c.keep_bytes = ParseCount(f[2], "byte count");
        break;
      case ScriptOp::kReadyToLock:
      case ScriptOp::kExitBootServices:
      case ScriptOp::kReboot:
        break;
    }
    return c;
  } catch (const ToolError& e) {
    throw ToolError(e.status(), "line " + std::to_string(number) + ": " + e.what());
  }
}

}  // namespace nvramctl
