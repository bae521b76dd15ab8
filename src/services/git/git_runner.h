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
// driver); status and diff --ignore-submodules=dirty (a submodule's work tree is never looked
// into: its own configuration, filters included, would run there). The repository and its work
// tree are given explicitly (--git-dir, --work-tree, GitLimits::location), never taken from
// the environment (GIT_DIR, GIT_WORK_TREE and the like are removed) or core.worktree. git's messages are read in the C locale (LC_ALL=C), because some of them are
// recognised by their English words (is_missing_git_object).
//
// A repository may also define filter drivers (filter.<name>.clean/smudge/process) in its own
// configuration (.git/config, config.worktree and what they include), which status and diff
// would run for the paths its .gitattributes names. open_repository reads those definitions
// once per view and every later process of the view overrides them (GIT_CONFIG_KEY_n, the
// command scope): each key the repository sets gets the value the user's global or system
// configuration gives it, else the empty text (no program), and `required` is false unless the
// user's own configuration sets it. So a downloaded repository runs no program of its own, while a filter
// the user installed (git-lfs) keeps working, also when the repository repeats its definition.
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // Configuration every process gets in the command scope (after any the environment already
  // carries): the repository's filter overrides, filled by open_repository.
  std::vector<std::pair<std::string, std::string>> config;
  // The repository and work tree every process is pinned to (--git-dir, --work-tree), filled by
  // open_repository; empty: git finds them itself from the working folder.
  std::vector<std::string> location;
  // Reaching max_output ends git and returns what it wrote so far marked `cut`, instead of
  // failing: for reads that show at most a bounded text.
  bool cut_at_cap = false;
};

struct GitOutput {
  std::string out;  // bytes as git wrote them
  std::string err;
  std::uint32_t code = 0;  // the exit code; 128 + the signal when a signal ended git
  bool cut = false;        // ended at max_output (GitLimits::cut_at_cap)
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

// One project's repository as a view sees it, resolved once per view: the canonical project
// root with the repository check passed, the process settings with the repository's filter
// overrides, and the repository top once asked for. Used by one thread at a time.
class GitRepository {
 public:
  GitRepository(GitLimits with, fs::path in) : limits(std::move(with)), root(std::move(in)) {}
  GitLimits limits;
  fs::path root;
  // repository_top, looked up on the first call only, unless pinned.
  Result<fs::path> top() const;
  void pin_top(fs::path top) { top_ = std::move(top); }

 private:
  mutable std::optional<fs::path> top_;
};

// The folder that holds the `.git` entry (a folder, a gitfile or a link) nearest to `root`,
// `root` itself or one of its parents; none when no folder up to "/" has one.
std::optional<fs::path> repository_holder(const fs::path& root);

// The project root text from the window made canonical (canonical_project_root), with
// ensure_git_repository passed and the repository's filter definitions read: the first steps
// of every git view. Every process of the view is pinned to the repository found by
// repository_holder, whose folder is the work tree and the top, whatever the repository's
// core.worktree, core.bare or the environment's GIT_DIR say.
Result<GitRepository> open_repository(const GitLimits& limits, std::string_view project_root);

// The overrides for the output of `git config --show-scope -z --get-regexp ^filter\.`: every
// clean, smudge, process or required key that the local or worktree scope sets, with the value
// the other scopes give it, else "" (no program) or, for required, "false". A repository that
// sets `process` for a name thereby turns off the user's clean and smudge of that name (git
// skips them whenever a process is set), which errs on the safe side.
std::vector<std::pair<std::string, std::string>> filter_overrides(std::string_view config_listing);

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
