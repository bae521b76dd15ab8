#include "services/git/git_runner.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/process_group.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::git {
namespace {

// Ahead of every subcommand: nothing the repository configures may run a program.
const std::vector<std::string> kHardening = {"-c", "core.fsmonitor=false", "-c",
                                             "log.showSignature=false", "--no-pager"};

bool shows_diffs(std::string_view subcommand) {
  return subcommand == "diff" || subcommand == "show" || subcommand == "log";
}

// Looking into a submodule's work tree runs its own status there, under its own configuration
// (filters included), which no override of ours reaches: status and diff look only at the
// commits the superproject records.
bool looks_into_submodules(std::string_view subcommand, const std::vector<std::string>& args) {
  if (subcommand == "status") return true;
  if (subcommand != "diff") return false;
  for (const std::string& a : args)
    if (a == "--no-index") return false;
  return true;
}

// The subcommand is the first argument that is not an option or an option's value.
std::size_t subcommand_index(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "-C") {
      ++i;
      continue;
    }
    if (!args[i].starts_with("-")) return i;
  }
  return args.size();
}

std::string subcommand_name(const std::vector<std::string>& args) {
  std::size_t i = subcommand_index(args);
  return i < args.size() ? args[i] : "git";
}

enum class ReadEnd { done, timed_out, too_large };

ReadEnd read_both(int out_fd, int err_fd, GitOutput& output, std::size_t cap,
                  std::chrono::steady_clock::time_point deadline) {
  std::array<int, 2> fds = {out_fd, err_fd};
  std::array<std::string*, 2> into = {&output.out, &output.err};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::timed_out;
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadEnd::done;
    if (r == 0) return ReadEnd::timed_out;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i] = -1;
        continue;
      }
      into[i]->append(buf, static_cast<std::size_t>(n));
      if (output.out.size() + output.err.size() > cap) return ReadEnd::too_large;
    }
  }
  return ReadEnd::done;
}

}  // namespace

Result<GitOutput> start_git(const GitLimits& limits, const fs::path& cwd,
                            const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.program = "git";
  o.args = kHardening;
  o.args.insert(o.args.end(), limits.location.begin(), limits.location.end());
  const std::size_t sub = subcommand_index(args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    o.args.push_back(args[i]);
    if (i == sub && shows_diffs(args[i])) {
      o.args.push_back("--no-ext-diff");
      o.args.push_back("--no-textconv");
    }
    if (i == sub && looks_into_submodules(args[i], args))
      o.args.push_back("--ignore-submodules=dirty");
  }
  o.cwd = cwd;
  // The user's git set-up (HOME, PATH, identity, ssh agent, proxy) as on the command line.
  o.env_allow = {platform::EnvNeed::basics, platform::EnvNeed::network, platform::EnvNeed::key_agents,
                 platform::EnvNeed::git};
  // The repository and its work tree are the ones open_repository found, never ones the
  // environment names.
  o.env_remove = {"LANGUAGE",    "GIT_DIR",         "GIT_WORK_TREE",
                  "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                  "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE"};
  o.env_set = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}, {"PAGER", "cat"}};
  if (!limits.config.empty()) {
    // Numbered after the entries the user's environment already carries, which stay.
    std::size_t first = 0;
    if (const char* inherited = std::getenv("GIT_CONFIG_COUNT")) {
      std::string_view text(inherited);
      (void)std::from_chars(text.data(), text.data() + text.size(), first);
    }
    for (std::size_t i = 0; i < limits.config.size(); ++i) {
      o.env_set.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", first + i), limits.config[i].first);
      o.env_set.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", first + i), limits.config[i].second);
    }
    o.env_set.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + limits.config.size()));
  }
  o.stdin_mode = platform::StdioMode::Null;
  o.stdout_mode = platform::StdioMode::Pipe;
  o.stderr_mode = platform::StdioMode::Pipe;
  auto child = platform::spawn_in_new_group(o);
  if (!child) return std::move(child).error();

  GitOutput output;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  const ReadEnd end = read_both(child->stdout_fd.get(), child->stderr_fd.get(), output,
                                limits.max_output, deadline);
  child->stdout_fd.reset();
  child->stderr_fd.reset();
  if (end == ReadEnd::too_large && limits.cut_at_cap) {
    (void)platform::terminate_group(child->group, std::chrono::milliseconds(200));
    (void)platform::wait_exit(child->pid);
    output.cut = true;
    return output;
  }
  if (end != ReadEnd::done) {
    (void)platform::terminate_group(child->group, std::chrono::milliseconds(200));
    (void)platform::wait_exit(child->pid);
    const std::string name = subcommand_name(args);
    if (end == ReadEnd::timed_out) {
      const auto ms = limits.timeout.count();
      return Error::plain(ms % 1000 == 0 ? fmt::format("git {} 执行超时（超过 {} 秒）", name, ms / 1000)
                                         : fmt::format("git {} 执行超时（超过 {} 毫秒）", name, ms));
    }
    return Error::plain(fmt::format("git {} 输出过大（超过 {} MiB）", name, limits.max_output >> 20));
  }
  auto status = platform::wait_exit(child->pid);
  if (!status) return std::move(status).error();
  output.code = status->code ? static_cast<std::uint32_t>(*status->code)
                             : 128u + static_cast<std::uint32_t>(status->signal.value_or(0));
  return output;
}

Result<GitOutput> run_git(const GitLimits& limits, const fs::path& root,
                          const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--no-optional-locks", "-c", "core.quotePath=false"};
  full.insert(full.end(), args.begin(), args.end());
  auto output = start_git(limits, root, full);
  if (!output) return output;
  if (output->code != 0)
    return Error::plain(git_command_error(args.empty() ? "git" : args.front(), output->err));
  return output;
}

std::string git_command_error(std::string_view name, std::string_view stderr_bytes) {
  const std::string text = from_utf8_lossy(stderr_bytes);
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return fmt::format("git {} 执行失败", name);
  return fmt::format("git {} 执行失败: {}", name, trimmed);
}

Status ensure_git_repository(const GitLimits& limits, const fs::path& root) {
  auto output = start_git(limits, root, {"rev-parse", "--is-inside-work-tree"});
  if (!output) return std::move(output).error();
  if (output->code != 0) return Error::plain(std::string(kNotARepository));
  return {};
}

std::vector<std::pair<std::string, std::string>> filter_overrides(std::string_view listing) {
  // Records "scope NUL key LF value NUL" ("scope NUL key NUL" for a key without a value), in
  // git's order of precedence: the last value of a key wins.
  struct Entry {
    std::string scope, name, key, value;
  };
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t scope_end = listing.find('\0', at);
    if (scope_end == std::string_view::npos) break;
    std::size_t end = listing.find('\0', scope_end + 1);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view scope = listing.substr(at, scope_end - at);
    std::string_view record = listing.substr(scope_end + 1, end - scope_end - 1);
    at = end + 1;
    std::size_t lf = record.find('\n');
    std::string_view full_key = record.substr(0, lf);
    // A key without a value is a boolean set to true.
    std::string_view value = lf == std::string_view::npos ? std::string_view("true") : record.substr(lf + 1);
    // filter.<name>.<key>: the name is everything between the first and the last dot.
    if (!full_key.starts_with("filter.")) continue;
    std::size_t last_dot = full_key.rfind('.');
    if (last_dot <= 7) continue;
    entries.push_back({std::string(scope), std::string(full_key.substr(7, last_dot - 7)),
                       std::string(full_key.substr(last_dot + 1)), std::string(value)});
  }
  // Only the keys the repository sets are given again: a `process` key, even an empty one, would
  // turn off the user's clean and smudge commands of the same name.
  static const std::map<std::string, std::string> kNeutral = {
      {"clean", ""}, {"process", ""}, {"required", "false"}, {"smudge", ""}};
  std::set<std::pair<std::string, std::string>> repository_keys;
  for (const Entry& e : entries)
    if ((e.scope == "local" || e.scope == "worktree") && kNeutral.contains(e.key))
      repository_keys.insert({e.name, e.key});
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, key] : repository_keys) {
    std::string value = kNeutral.at(key);
    for (const Entry& e : entries)
      if (e.name == name && e.key == key && e.scope != "local" && e.scope != "worktree") value = e.value;
    out.emplace_back("filter." + name + "." + key, value);
  }
  return out;
}

std::optional<fs::path> repository_holder(const fs::path& root) {
  for (fs::path at = root;; at = at.parent_path()) {
    struct stat st {};
    const fs::path dot_git = at / ".git";
    if (::lstat(dot_git.c_str(), &st) == 0 &&
        (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      return at;
    if (at == at.root_path() || at.parent_path() == at) return std::nullopt;
  }
}

Result<GitRepository> open_repository(const GitLimits& limits, std::string_view project_root) {
  auto root = project_files::canonical_project_root(project_root);
  if (!root) return std::move(root).error();
  // The work tree is the folder that holds the .git entry, fixed for every process: a
  // repository's core.worktree (or core.bare) would otherwise move status and review to any
  // folder it names, outside the project.
  auto holder = repository_holder(*root);
  if (!holder) return Error::plain(std::string(kNotARepository));
  GitLimits pinned = limits;
  pinned.location = {"--git-dir=" + (*holder / ".git").native(),
                     "--work-tree=" + holder->native()};
  if (auto repo = ensure_git_repository(pinned, *root); !repo) return repo.error();
  GitRepository repo(std::move(pinned), std::move(*root));
  repo.pin_top(*holder);
  // Exit code 1: no filter is defined anywhere.
  auto listing = start_git(limits, repo.root, {"config", "--show-scope", "-z", "--get-regexp", "^filter\\."});
  if (!listing) return std::move(listing).error();
  if (listing->code > 1) return Error::plain(git_command_error("config", listing->err));
  if (listing->code == 0) {
    auto overrides = filter_overrides(listing->out);
    repo.limits.config.insert(repo.limits.config.end(), overrides.begin(), overrides.end());
  }
  return repo;
}

Result<fs::path> GitRepository::top() const {
  if (!top_) {
    auto found = repository_top(limits, root);
    if (!found) return std::move(found).error();
    top_ = std::move(*found);
  }
  return *top_;
}

Result<std::string> read_current_branch(const GitLimits& limits, const fs::path& root) {
  auto output = run_git(limits, root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!output) return std::move(output).error();
  std::string branch(trim(output_text(*output)));
  if (branch.empty()) return Error::plain(std::string(kNoCurrentBranch));
  return branch;
}

Result<fs::path> repository_top(const GitLimits& limits, const fs::path& root) {
  auto output = run_git(limits, root, {"rev-parse", "--show-toplevel"});
  if (!output) return std::move(output).error();
  // Only a trailing line end is removed: a folder name may end in blanks.
  std::string top = output->out;
  while (!top.empty() && (top.back() == '\n' || top.back() == '\r')) top.pop_back();
  // Inside .git there is no work tree to name; the project root is the best base then.
  if (top.empty()) return root;
  return fs::path(top);
}

bool is_missing_git_object(std::string_view text) {
  for (std::string_view phrase : {"exists on disk, but not in", "pathspec", "bad revision",
                                  "invalid object name", "unknown revision", "does not exist"})
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

std::string output_text(const GitOutput& output) { return from_utf8_lossy(output.out); }

}  // namespace corvane::services::git
