// Running the git program for the read-only git views of a project.
//
// Every git process starts here, in the project root (or the repository top), with standard
// input closed and both output streams captured, through the process layer (its own process
// group, ended as a whole on a time-out). A repository's own configuration must not run
// programs, so every call carries, before its subcommand:
//   -c core.fsmonitor=false       no file-system monitor hook
//   -c log.showSignature=false    no signature program for log and show
//   --no-pager, GIT_PAGER=cat, GIT_TERMINAL_PROMPT=0
// and diff, show and log also --no-ext-diff and --no-textconv (no external diff, no textconv
// driver). git's messages are read in the C locale (LC_ALL=C), because some of them are
// recognised by their English words (is_missing_git_object).
//
// Each process has a time-out and an output cap (GitLimits); over either it is ended and the
// call fails with "git <name> 执行超时" or "git <name> 输出过大". Output is decoded by the
// callers as UTF-8 with U+FFFD for invalid sequences; nothing is truncated.
//
// Errors are texts for the user (Chinese, no code), passed to the window unchanged.
//
// All functions block on their processes: call them from the blocking pool. Thread-safe; no
// state is kept between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services::git {

namespace fs = std::filesystem;

inline constexpr std::string_view kNotARepository = "当前项目不是 Git 仓库";
inline constexpr std::string_view kNoCurrentBranch = "无法读取当前分支";

struct GitLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Standard output and standard error together.
  std::size_t max_output = std::size_t{512} << 20;
};

struct GitOutput {
  std::string out;  // bytes as git wrote them
  std::string err;
  std::uint32_t code = 0;  // the exit code; 128 + the signal when a signal ended git
};

// Starts git with the hardening arguments and `args` in `cwd` and waits for it. Fails only
// when it cannot start (the process layer's text), times out or writes too much; any exit code
// is returned.
Result<GitOutput> start_git(const GitLimits& limits, const fs::path& cwd,
                            const std::vector<std::string>& args);

// start_git with "--no-optional-locks", "-c", "core.quotePath=false" before `args`. Exit code
// 0 only; otherwise git_command_error of the subcommand (args[0], "git" when empty).
Result<GitOutput> run_git(const GitLimits& limits, const fs::path& root,
                          const std::vector<std::string>& args);

// "git <name> 执行失败: <trimmed standard error>", or "git <name> 执行失败" when it is blank.
std::string git_command_error(std::string_view name, std::string_view stderr_bytes);

// Success when `root` lies inside a git work tree (also inside .git, where git says exit 0).
Status ensure_git_repository(const GitLimits& limits, const fs::path& root);

// The project root text from the window made canonical (canonical_project_root), with
// ensure_git_repository passed: the first two steps of every git view.
Result<fs::path> repository_root(const GitLimits& limits, std::string_view project_root);

// The current branch, "HEAD" when detached.
Result<std::string> read_current_branch(const GitLimits& limits, const fs::path& root);

// The top folder of the work tree that `root` lies in. Paths that git prints are relative to
// it, also when the project is a subfolder of the repository.
Result<fs::path> repository_top(const GitLimits& limits, const fs::path& root);

// True when git's message says that a path or revision does not exist (exact letter case).
bool is_missing_git_object(std::string_view stderr_text);

// The standard output decoded (invalid UTF-8 replaced).
std::string output_text(const GitOutput& output);

}  // namespace corvane::services::git
