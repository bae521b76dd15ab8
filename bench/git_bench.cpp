// The status of a 10k-file repository (100 files changed, 50 staged, 100 untracked) through
// Corvane against the bare git command lines it runs, with the same arguments, started
// directly with posix_spawn and read to the end:
//   snapshot: git_status_snapshot (repository check, the repository's filter definitions,
//             branch, status, two numstat runs, the repository top, the untracked files' line
//             counts) against the same seven command lines bare;
//   status:   read_status_entries against its three command lines bare.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/git/git_runner.h"
#include "services/git/git_status.h"

extern char** environ;

namespace git_bench {

namespace {

namespace fs = std::filesystem;
namespace git = corvane::services::git;

struct Repo {
  fs::path dir;
  bool ok = false;
  Repo() {
    char tmpl[] = "/tmp/corvane-git-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(dir / ("d" + std::to_string(d)));
      for (int f = 0; f < 100; ++f)
        std::ofstream(dir / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
            << "line one\nline two " << d << "." << f << "\n";
    }
    const std::string cd = "cd '" + dir.string() + "' && ";
    if (std::system((cd + "git init -q -b main . && git add -A && git -c user.name=b -c user.email=b@b "
                          "commit -qm base >/dev/null")
                        .c_str()) != 0)
      return;
    for (int i = 0; i < 100; ++i)
      std::ofstream(dir / ("d" + std::to_string(i)) / "f0.txt", std::ios::app) << "changed\n";
    for (int i = 0; i < 50; ++i)
      if (std::system((cd + "git add d" + std::to_string(i) + "/f0.txt").c_str()) != 0) return;
    fs::create_directories(dir / "new");
    for (int i = 0; i < 100; ++i) std::ofstream(dir / "new" / ("u" + std::to_string(i) + ".txt")) << "u\nv\n";
    ok = true;
  }
  ~Repo() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Repo& repo() {
  static Repo r;
  return r;
}

// The hardening arguments every Corvane git process carries, then the call's own.
std::vector<std::string> corvane_line(std::vector<std::string> own, bool fixed_prefix) {
  std::vector<std::string> args = {"git", "-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "--no-pager"};
  if (fixed_prefix) args.insert(args.end(), {"--no-optional-locks", "-c", "core.quotePath=false"});
  bool first = true;
  for (auto& a : own) {
    args.push_back(a);
    if (first && a == "diff") args.insert(args.end(), {"--no-ext-diff", "--no-textconv"});
    first = false;
  }
  return args;
}

// Runs one command line in `dir` with its output read to the end; false when it failed.
bool bare(const fs::path& dir, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) < 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int r = posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (r != 0) {
    ::close(out[0]);
    return false;
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CorvaneStatusSnapshot(benchmark::State& state) {
  if (!repo().ok) return state.SkipWithError("repository set-up failed");
  git::GitLimits limits;
  for (auto _ : state) {
    auto s = git::git_status_snapshot(limits, repo().dir.string());
    if (!s || s->unstaged.files.size() != 150) return state.SkipWithError("unexpected snapshot");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CorvaneStatusSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareGitSnapshotLines(benchmark::State& state) {
  if (!repo().ok) return state.SkipWithError("repository set-up failed");
  const std::vector<std::vector<std::string>> lines = {
      corvane_line({"rev-parse", "--is-inside-work-tree"}, false),
      corvane_line({"config", "--show-scope", "-z", "--get-regexp", "^filter\\."}, false),
      corvane_line({"rev-parse", "--abbrev-ref", "HEAD"}, true),
      corvane_line({"status", "--porcelain=v1", "-uall"}, true),
      corvane_line({"diff", "--cached", "--numstat", "--"}, true),
      corvane_line({"diff", "--numstat", "--"}, true),
      corvane_line({"rev-parse", "--show-toplevel"}, true),
  };
  for (auto _ : state)
    for (std::size_t i = 0; i < lines.size(); ++i)
      // The filter listing (line 1) answers 1 when no filter is defined.
      if (!bare(repo().dir, lines[i]) && i != 1) return state.SkipWithError("git failed");
}
BENCHMARK(BM_BareGitSnapshotLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CorvaneStatusEntries(benchmark::State& state) {
  if (!repo().ok) return state.SkipWithError("repository set-up failed");
  git::GitLimits limits;
  for (auto _ : state) {
    auto s = git::read_status_entries(limits, repo().dir.string());
    if (!s || s->size() != 200) return state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CorvaneStatusEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareGitStatusLines(benchmark::State& state) {
  if (!repo().ok) return state.SkipWithError("repository set-up failed");
  const auto check = corvane_line({"rev-parse", "--is-inside-work-tree"}, false);
  const auto filters = corvane_line({"config", "--show-scope", "-z", "--get-regexp", "^filter\\."}, false);
  const auto status = corvane_line({"status", "--porcelain=v1", "-uall"}, true);
  for (auto _ : state) {
    if (!bare(repo().dir, check) || !bare(repo().dir, status)) return state.SkipWithError("git failed");
    // Exit code 1 (no filter defined) is its expected answer here.
    (void)bare(repo().dir, filters);
  }
}
BENCHMARK(BM_BareGitStatusLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace git_bench
