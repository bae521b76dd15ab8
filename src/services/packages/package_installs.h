// What every installer of downloaded packages shares: the process-wide folder locks and the
// one way npm runs.
//
// Folder locks: one lock per install folder name, held from the swap of a folder until its
// commit marker and its records are written, so two installers never mix trees in one folder.
// A name's work-copy and backup siblings are derived from it, so the key covers them too.
//
// npm: the provisioned Node's own npm (that `node` running npm's CLI script, the Node folder
// first on PATH, since the `bin/npm` link is a script asking `env` for a `node`), else `npm` on
// PATH. Always `install --omit=dev --ignore-scripts --no-audit --no-fund`: a downloaded
// package's scripts never run. Standard input closed, output to the log through the redactor,
// its own process group (under the agent guard when it is there), a time-out, the group ended
// on expiry and at exit. A package's own `.npmrc` is removed first: it could point the registry
// or the `git` program elsewhere, and a `git` of the package's would run despite
// --ignore-scripts.
//
// Thread-safe. The npm runs block: call them from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "platform/process_group.h"

namespace corvane::services::packages {

inline constexpr std::string_view kNpmInstallTimeoutName = "npm.install";
inline constexpr std::chrono::seconds kNpmInstallTimeout{600};

class PackageInstalls;

// Held while it lives; releases the folder on every way out.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(std::shared_ptr<PackageInstalls> owner, std::string name)
      : owner_(std::move(owner)), name_(std::move(name)) {}
  FolderLock(FolderLock&& other) noexcept : owner_(std::move(other.owner_)), name_(std::move(other.name_)) {}
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { release(); }
  void release();
  bool held() const { return owner_ != nullptr; }

 private:
  std::shared_ptr<PackageInstalls> owner_;
  std::string name_;
};

// How npm is started: a program and the arguments before npm's own.
struct NpmCommand {
  std::filesystem::path program;
  std::vector<std::string> prefix_args;  // npm's CLI script when `program` is a node
  std::optional<std::filesystem::path> path_first;  // put first on PATH
};

// The provisioned Node's npm (node_program's folder/../lib/node_modules/npm/bin/npm-cli.js) when
// it is there, else `npm` found on PATH, else none.
std::optional<NpmCommand> find_npm(const std::optional<std::filesystem::path>& node_program);

struct NpmRun {
  bool started = false;
  std::string start_error;  // when not started
  bool timed_out = false;
  std::optional<int> exit_code;
  bool success() const { return started && !timed_out && exit_code && *exit_code == 0; }
};

class PackageInstalls : public std::enable_shared_from_this<PackageInstalls> {
 public:
  // Waits (polling, without holding a thread) until nobody holds `name`, then holds it.
  Task<FolderLock> lock_folder(std::string name);
  // Holds `name` when nobody does.
  std::optional<FolderLock> try_lock_folder(const std::string& name);
  bool folder_locked(const std::string& name) const;

  // Runs npm with `args` in `folder` and waits for it, within `timeout`. Blocking.
  NpmRun run_npm(const NpmCommand& npm, const std::vector<std::string>& args, const std::filesystem::path& folder,
                 std::chrono::milliseconds timeout, const std::optional<std::filesystem::path>& guard);

  // Ends every running npm group (exit clean-up); later runs still start.
  void end_running_groups();
  std::size_t running_groups() const;

 private:
  friend class FolderLock;
  void unlock_folder(const std::string& name);

  mutable std::mutex mu_;
  std::set<std::string> held_;
  std::map<pid_t, platform::UnixProcessGroup> running_;
};

// The arguments of a dependency install.
std::vector<std::string> npm_install_args();

// Where npm comes from and how long it may take.
struct NpmSetup {
  std::optional<std::filesystem::path> node_program;
  std::optional<std::filesystem::path> guard;
  std::chrono::milliseconds timeout{kNpmInstallTimeout};
};

// The texts an installer answers for its npm step.
struct NpmFailureTexts {
  std::string_view not_found;      // no npm answers "--version"
  std::string_view start_failed;   // empty: the start error's own text
  std::string_view install_failed; // npm failed or ran out of time
  // Without npm, a package folder that already holds node_modules is used as it is.
  bool present_modules_suffice = false;
};

// The dependencies of a package just put in place: nothing without package.json; otherwise the
// package's own .npmrc removed and npm run. A failure rolls the folder back
// (restore_package_backup) and answers its text, or the rollback's error when that fails too.
// Blocking.
Status install_npm_dependencies(PackageInstalls& installs, const NpmSetup& npm, const std::filesystem::path& install_dir,
                                const NpmFailureTexts& texts);

// Removes `folder`/.npmrc when it is there (a link is removed itself); its error otherwise.
Status remove_package_npmrc(const std::filesystem::path& folder);

}  // namespace corvane::services::packages
