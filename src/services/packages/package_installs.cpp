/*
 * Hands out in-memory locks on folder names and runs npm as a child process with a deadline. A
 * FolderLock shares ownership of the PackageInstalls that issued it and gives its name back
 * through unlock_folder. install_npm_dependencies picks a command with find_npm, probes it, then
 * installs through run_npm, which spawns, drains both pipes, waits for the exit and logs the tail
 * of the output. One mutex guards both the held names and the running groups, and it is not held
 * while npm's output is read or its exit awaited.
 */
#include "services/packages/package_installs.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/logging.h"
#include "core/timer.h"
#include "services/packages/package_swap.h"
#include "services/redaction/redactor.h"

namespace corvane::services::packages {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPackagesLog = "packages";
constexpr std::size_t kLoggedOutputMax = 64 * 1024;
constexpr auto kLockPoll = std::chrono::milliseconds(20);

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Reads both pipes until they close or the deadline passes; the output's tail is kept.
bool drain_until(int out_fd, int err_fd, std::string& output, std::chrono::steady_clock::time_point deadline) {
  std::array<int, 2> fds = {out_fd, err_fd};
  char buf[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    // The cast truncates, so less than one whole millisecond left already counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The one second cap keeps the value within an int for any timeout, and the deadline is looked
    // at again after each wake-up.
    const int r = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read like data: bytes still in the pipe come out first, and only then does
      // read return 0.
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // poll ignores negative descriptors, so a finished pipe drops out while the other is still
        // read. Nothing is closed here; the caller owns both ends.
        fds[i] = -1;
        continue;
      }
      output.append(buf, static_cast<std::size_t>(n));
      // Cutting only past twice the limit avoids shifting the buffer on every read. At 120000
      // bytes a full read of 16384 gives 136384, over 131072, so the first 70848 go and 65536
      // stay.
      if (output.size() > 2 * kLoggedOutputMax) output.erase(0, output.size() - kLoggedOutputMax);
    }
  }
  return true;
}

}  // namespace

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    // The folder held so far must be given back before owner_ and name_ are overwritten, or its
    // name would stay in held_ for good.
    release();
    owner_ = std::move(other.owner_);
    name_ = std::move(other.name_);
  }
  return *this;
}

void FolderLock::release() {
  // Moving owner_ out first makes a second release do nothing, and the local pointer keeps the
  // PackageInstalls alive until unlock_folder has returned.
  if (auto owner = std::move(owner_)) owner->unlock_folder(name_);
  owner_.reset();
}

std::optional<FolderLock> PackageInstalls::try_lock_folder(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!held_.insert(name).second) return std::nullopt;
  // shared_from_this needs this object to be owned by a shared_ptr already; it throws otherwise.
  return FolderLock(shared_from_this(), name);
}

// Waiters form no queue: after a release, whichever polls first gets the name. There is no time
// limit, and mu_ is free during the sleep. The name is taken by value so that it lives in the
// coroutine across suspensions.
Task<FolderLock> PackageInstalls::lock_folder(std::string name) {
  for (;;) {
    if (auto held = try_lock_folder(name)) co_return std::move(*held);
    co_await sleep(kLockPoll);
  }
}

bool PackageInstalls::folder_locked(const std::string& name) const {
  std::lock_guard lock(mu_);
  // The answer can be out of date once the mutex is released, so code that acts on it should take
  // the lock with try_lock_folder instead.
  return held_.count(name) > 0;
}

void PackageInstalls::unlock_folder(const std::string& name) {
  std::lock_guard lock(mu_);
  held_.erase(name);
}

std::optional<NpmCommand> find_npm(const std::optional<fs::path>& node_program) {
  if (node_program && is_regular(*node_program)) {
    // For "/opt/node/bin/node" this is "/opt/node/lib/node_modules/npm/bin/npm-cli.js", and
    // "/opt/node/bin" goes first on PATH.
    const fs::path cli = node_program->parent_path().parent_path() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
    if (is_regular(cli)) return NpmCommand{*node_program, {cli.string()}, node_program->parent_path()};
  }
  if (auto npm = platform::find_program("npm")) return NpmCommand{*npm, {}, std::nullopt};
  return std::nullopt;
}

std::vector<std::string> npm_install_args() {
  return {"install", "--omit=dev", "--ignore-scripts", "--no-audit", "--no-fund"};
}

Status remove_package_npmrc(const fs::path& folder) {
  std::error_code ec;
  const fs::path file = folder / ".npmrc";
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  if (!fs::remove_all(file, ec) && ec) return Error::plain(ec.message());
  // On an error remove_all returns the largest unsigned value, not 0, so the test above does not
  // catch it and this one does.
  if (ec) return Error::plain(ec.message());
  log_target(kPackagesLog)->info("Removed the package's own .npmrc before npm runs folder={}", folder.string());
  return {};
}

NpmRun PackageInstalls::run_npm(const NpmCommand& npm, const std::vector<std::string>& args, const fs::path& folder,
                                std::chrono::milliseconds timeout, const std::optional<fs::path>& guard) {
  platform::SpawnOptions o;
  o.program = npm.program;
  o.args = npm.prefix_args;
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = folder;
  o.env_allow = {platform::EnvNeed::basics, platform::EnvNeed::network, platform::EnvNeed::npm};
  if (npm.path_first) {
    const char* path = std::getenv("PATH");
    // With PATH unset or empty no colon is added: an empty entry would mean the current directory,
    // which is the package folder here.
    o.env_set.emplace_back("PATH", npm.path_first->string() + (path && *path ? std::string(":") + path : ""));
  }
  o.env_set.emplace_back("npm_config_update_notifier", "false");
  o.stdin_mode = platform::StdioMode::Null;
  o.stdout_mode = platform::StdioMode::Pipe;
  o.stderr_mode = platform::StdioMode::Pipe;
  std::error_code ec;
  if (guard && fs::is_regular_file(*guard, ec)) o.guard = guard;
  o.guard_grace = std::chrono::milliseconds(500);

  NpmRun run;
  std::optional<platform::SpawnedProcess> child;
  {
    // Registered under the same lock as the spawn, so an exit clean-up never misses a group.
    std::lock_guard lock(mu_);
    auto spawned = platform::spawn_in_new_group(o);
    if (!spawned) {
      run.start_error = spawned.error().text();
      return run;
    }
    child = std::move(*spawned);
    running_.emplace(child->pid, child->group);
  }
  run.started = true;
  std::string output;
  const bool ended = drain_until(child->stdout_fd.get(), child->stderr_fd.get(), output,
                                 std::chrono::steady_clock::now() + timeout);
  child->stdout_fd.reset();
  child->stderr_fd.reset();
  if (!ended) {
    // The group is ended before wait_exit, which would otherwise wait on an npm that is still
    // running.
    run.timed_out = true;
    (void)platform::terminate_group(child->group, std::chrono::milliseconds(200));
  }
  auto status = platform::wait_exit(child->pid);
  {
    std::lock_guard lock(mu_);
    // The entry goes only after the wait, so end_running_groups can still reach a group whose
    // output has closed but whose process has not exited.
    running_.erase(child->pid);
  }
  // Without an exit code the field stays empty, and success() then answers false.
  if (status && status->code) run.exit_code = *status->code;
  if (!output.empty()) {
    // drain_until may return up to twice the limit, so the final cut is made here.
    if (output.size() > kLoggedOutputMax) output.erase(0, output.size() - kLoggedOutputMax);
    log_target(kPackagesLog)->info("npm output folder={} output={}", folder.string(), redact_diagnostic_text(output));
  }
  if (run.timed_out)
    log_target(kPackagesLog)->warn("npm did not finish within {} ms; its process group was ended", timeout.count());
  return run;
}

Status install_npm_dependencies(PackageInstalls& installs, const NpmSetup& npm, const fs::path& install_dir,
                                const NpmFailureTexts& texts) {
  if (!entry_exists(install_dir / "package.json")) {
    log_target(kPackagesLog)->info("No package.json present, skipping npm install folder={}", install_dir.string());
    return {};
  }
  // The rollback relies on the backup replace_package_dir left; when there is none, the new folder
  // is deleted. Call this before remove_package_backup.
  const auto fail = [&](std::string_view text) -> Status {
    if (Status back = restore_package_backup(install_dir); !back) return back;
    return Error::plain(std::string(text));
  };
  auto command = find_npm(npm.node_program);
  bool usable = false;
  // Finding a program does not prove that it works, so it must answer once first. Each run gets
  // the full timeout: with the default 600 s the two runs may take up to 1200 s together.
  if (command) usable = installs.run_npm(*command, {"--version"}, install_dir, npm.timeout, npm.guard).success();
  if (!usable) {
    if (texts.present_modules_suffice && is_real_directory(install_dir / "node_modules")) {
      log_target(kPackagesLog)->info("npm not available, using existing node_modules");
      return {};
    }
    return fail(texts.not_found);
  }
  if (Status removed = remove_package_npmrc(install_dir); !removed) return fail(removed.error().text());
  log_target(kPackagesLog)->info("Running npm install --production folder={}", install_dir.string());
  const NpmRun run = installs.run_npm(*command, npm_install_args(), install_dir, npm.timeout, npm.guard);
  // An empty start_failed selects the error from the spawn. The view points into run, which
  // outlives the call, and fail copies the text.
  if (!run.started) return fail(texts.start_failed.empty() ? std::string_view(run.start_error) : texts.start_failed);
  if (!run.success()) return fail(texts.install_failed);
  return {};
}

void PackageInstalls::end_running_groups() {
  std::map<pid_t, platform::UnixProcessGroup> groups;
  {
    std::lock_guard lock(mu_);
    // The groups are copied so that the mutex is free while they are ended: run_npm needs it to
    // erase its own entry, which is left to it.
    groups = running_;
  }
  for (const auto& [pid, group] : groups) (void)platform::terminate_group(group, std::chrono::milliseconds(500));
}

std::size_t PackageInstalls::running_groups() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace corvane::services::packages
