// Runs the built nvramctl in a scratch directory of its own and collects exit status, standard
// output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace nvramctl_test {

// An exit_code of -1 means the shell did not exit normally, so it cannot be mistaken for a real
// status of 0 to 255.
struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

// Single-quotes a word for sh. A quote inside closes the string, adds an escaped quote and reopens
// it: it's becomes 'it'\''s'. An empty word becomes '' and so still counts as an argument.
inline std::string Quote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A file that cannot be opened reads as empty, which lets a caller poll for output that is not
// there yet.
inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::vector<uint8_t> b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so a command
// started next reads the whole text.
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A committed fixture under tests/fixtures; a missing one fails the test naming the file.
inline std::filesystem::path FixturePath(const std::string& relative) {
  std::filesystem::path path = std::filesystem::path(NVRAM_SOURCE_DIR) / "tests/fixtures" / relative;
  if (!std::filesystem::exists(path)) throw std::runtime_error("missing test data file " + path.string());
  return path;
}

// One JSON object per line.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped because parse throws on empty text.
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

class NvramctlTest : public ::testing::Test {
 protected:
  // Sets dir_, which Path and Run depend on, so an overriding SetUp calls this first. The
  // directory is named Suite.Test and emptied here, so leftovers of an earlier run cannot affect
  // the result.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(NVRAM_TEST_WORK_DIR) / "nvramctl" /
           (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

  // Runs nvramctl with the words (and stdin from a file when given).
  Outcome Run(const std::vector<std::string>& words, const std::string& input = "") {
    // The cd lets words such as nv.img name files in the test's directory.
    std::string command = "cd " + Quote(dir_.string()) + " && " + Quote(NVRAMCTL_PATH);
    for (const std::string& w : words) command += " " + Quote(w);
    if (!input.empty()) {
      WriteText(Path("stdin.txt"), input);
      command += " < stdin.txt";
    }
    // Each run overwrites these files; the returned Outcome keeps its own copy of the text.
    command += " > stdout.txt 2> stderr.txt";
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(Path("stdout.txt")), ReadText(Path("stderr.txt"))};
  }

  // Runs and expects success.
  Outcome Ok(const std::vector<std::string>& words, const std::string& input = "") {
    // A failure is recorded but does not stop the test, so the caller still gets the outcome.
    Outcome o = Run(words, input);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    return o;
  }

  std::filesystem::path dir_;
};

}  // namespace nvramctl_test
