/*
 * Works out the user's folders from the environment, falling back to the user database and to
 * fixed names under the home folder. The XDG lookups share xdg_or_home, and through it home_dir.
 * Downloads take a longer way: a helper process is asked under a deadline, and any failure of it
 * leads to the default. Resources are located from the running executable, independently of the
 * user.
 */
#include "platform/folders.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/process_group.h"
#include "core/source_dir.h"

namespace corvane::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<fs::path> xdg_or_home(const char* var, const char* under_home) {
  // Home is looked up only when the variable gives nothing, so a usable XDG variable works even
  // where no home folder can be found.
  if (auto p = absolute_env(var)) return *p;
  auto home = home_dir();
  if (!home) return std::move(home).error();
  return *home / under_home;
}

// Gives a form for comparing: "/home/u/./" normalises to "/home/u/" and ends as "/home/u", while
// "/" stays whole. Links are not resolved.
std::string without_trailing_slash(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Reads the helper's standard output until end of stream or the deadline.
std::optional<std::string> read_until(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[512];
  for (;;) {
    // Computed anew each round, so signals or output in small pieces cannot stretch the deadline.
    // Less than a millisecond rounds to 0 and counts as expired; a negative value must not reach
    // poll, which would then wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream is the only way to a result; partial text is dropped on a time-out or error.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Bounds the memory a helper that keeps writing can use.
    if (out.size() > 64 * 1024) return std::nullopt;
  }
}

std::optional<fs::path> ask_xdg_user_dir(const fs::path& home, std::chrono::milliseconds wait) {
  SpawnOptions o;
  o.program = "xdg-user-dir";
  o.args = {"DOWNLOAD"};
  o.env_allow = {EnvNeed::basics};
  // `home` may come from the user database, so it is passed on explicitly: the helper then works
  // with the same folder its answer is compared to below.
  o.env_set = {{"HOME", home.string()}};
  o.stdin_mode = StdioMode::Null;
  o.stdout_mode = StdioMode::Pipe;
  o.stderr_mode = StdioMode::Null;
  auto child = spawn_in_new_group(o);
  if (!child) return std::nullopt;
  auto text = read_until(child->stdout_fd.get(), std::chrono::steady_clock::now() + wait);
  if (!text) {
    // Still our unreaped child, so its group id cannot have been reused.
    ::kill(-child->pid, SIGKILL);
  }
  auto status = wait_exit(child->pid);
  // A failed exit discards the text, however plausible it looks.
  if (!text || !status || !status->success()) return std::nullopt;
  // Without a newline `end` is npos and substr takes the whole text.
  auto end = text->find('\n');
  std::string line = text->substr(0, end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  fs::path p(line);
  if (line.empty() || !p.is_absolute()) return std::nullopt;
  if (without_trailing_slash(p) == without_trailing_slash(home)) return std::nullopt;
  return p;
}

}  // namespace

Result<fs::path> home_dir() {
  if (auto p = absolute_env("HOME")) return *p;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null. The strings of
  // `pw` lie in `buf`, so the path is copied out before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return fail_plain("Cannot determine home directory");
}

Result<fs::path> app_data_dir() {
  auto base = xdg_or_home("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppDataFolderName;
}

Result<fs::path> config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> cache_dir() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }

Result<fs::path> downloads_dir(std::chrono::milliseconds wait) {
  auto home = home_dir();
  if (!home) return home;
  if (auto p = ask_xdg_user_dir(*home, wait)) return *p;
  return *home / "Downloads";
}

fs::path choose_resource_root(const fs::path& exe_dir, const fs::path& source_resources) {
  std::error_code ec;
  // An empty `exe_dir` would turn the manifest into a relative path, looked up in the working
  // directory. Passing `ec` makes a failed check count as "no" instead of throwing.
  if (!exe_dir.empty() && fs::is_regular_file(exe_dir / "sidecar-manifest.json", ec)) return exe_dir;
  if (!source_resources.empty() && fs::is_directory(source_resources, ec)) return source_resources;
  return exe_dir;
}

fs::path resource_root() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path exe_dir = ec ? fs::path() : exe.parent_path();
  fs::path source_resources = fs::path(source_dir()) / "resources";
  return choose_resource_root(exe_dir, source_resources);
}

Status ensure_dir(const fs::path& path, mode_t mode) {
  if (path.empty()) return fail_plain("failed to create directory: empty path");
  fs::path current;
  // For "/a/b" `current` grows from "/" to "/a" to "/a/b", with mkdir tried on the last two. After
  // a failure, parents already created stay.
  for (const auto& part : path.lexically_normal()) {
    current /= part;
    if (part == current.root_path() || part.empty() || part == "." || part == "..") continue;
    // Creating first and examining EEXIST afterwards lets two processes make the same folder at
    // once and both succeed. A folder that already exists keeps its mode.
    if (::mkdir(current.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // Replaces "File exists" with the real obstacle, something other than a folder at that path.
      err = ENOTDIR;
    }
    return fail_plain(fmt::format("failed to create directory {}: {}", path.string(),
                                  std::generic_category().message(err)));
  }
  return ok_status();
}

}  // namespace corvane::platform
