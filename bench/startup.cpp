// Start-up of nvramctl: the process time (user + system CPU of the child, from start to exit) of
// `nvramctl get IMAGE Lang global` beside `efivar -p` reading the same variable from the folder
// `nvramctl export --format efivarfs` writes of that image. scripts/bench compares the two.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the command with standard output and error on /dev/null; the child's CPU seconds, or a
// negative value when it could not run or failed.
double ChildCpuSeconds(const std::vector<std::string>& words, const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings(extraEnvironment);
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// An image holding Lang = "eng" and its efivarfs export, made once per run.
struct Fixture {
  fs::path dir;
  std::string image;
  std::string folder;
  bool ready = false;
  Fixture() {
    dir = fs::temp_directory_path() / ("bench_startup." + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    image = (dir / "nv.img").string();
    folder = (dir / "vars").string();
    ready = ChildCpuSeconds({NVRAMCTL_PATH, "create", image}) >= 0 &&
            ChildCpuSeconds({NVRAMCTL_PATH, "set", image, "Lang", "global", "--text", "eng"}) >= 0 &&
            ChildCpuSeconds({NVRAMCTL_PATH, "export", image, folder, "--format", "efivarfs"}) >= 0;
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& Files() {
  static Fixture fixture;
  return fixture;
}

void Measure(benchmark::State& state, const std::vector<std::string>& words,
             const std::vector<std::string>& environment = {}) {
  if (!Files().ready) {
    state.SkipWithError("could not make the image and its efivarfs export with nvramctl");
    return;
  }
  for (auto _ : state) {
    double seconds = ChildCpuSeconds(words, environment);
    if (seconds < 0) {
      state.SkipWithError(("'" + words[0] + "' did not run to success").c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_NvramctlGet(benchmark::State& state) {
  Measure(state, {NVRAMCTL_PATH, "get", Files().image, "Lang", "global"});
}
BENCHMARK(BM_NvramctlGet)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EfivarPrint(benchmark::State& state) {
  Measure(state, {"efivar", "-p", "-n", "8be4df61-93ca-11d2-aa0d-00e098032b8c-Lang"},
          {"EFIVARFS_PATH=" + Files().folder + "/"});
}
BENCHMARK(BM_EfivarPrint)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
