// Source leases: a folder that a live runtime view links to is never replaced or removed.
//
// A view holds a shared lease on the canonical path of every resource folder it links and on
// each ancestor of it up to "/"; an uninstall or a re-install takes an exclusive lease on the
// folder it changes and fails at once with RUNTIME_RESOURCE_IN_USE while any view holds it
// (also a view of another Corvane process). A lease is flock(2) on an empty file in the lease
// folder app_claude_dir()/.runtime-links/.leases, named by the SHA-256 of the lower-cased path
// text and opened O_NOFOLLOW; a file means nothing on its own. An exclusive lease removes its
// file when it ends (the install or uninstall is over; nobody else held it), and the start-up
// sweep removes the files nobody holds (those of views a killed process had), so the folder
// keeps only the files of live leases. Two
// spellings of a path that differ in letter case share a lease: over-strict on Linux (a false
// "in use"), never a missed one.
//
// Nothing ever waits for a lease. Everything blocks on file calls: run it on the blocking pool.
// Thread-safe; a ResourceLease itself is a movable handle owned by one holder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.h"
#include "services/extensions/view_fs.h"

namespace corvane::services::extensions {

inline constexpr std::string_view kResourceInUse = "RUNTIME_RESOURCE_IN_USE";
inline constexpr std::string_view kResourceInUseMessage =
    "资源仍由运行实例、准备快照或修改操作持有；源目录已保留，请等待退出核验后重试";
inline constexpr std::string_view kResourceLeaseFailed = "RUNTIME_RESOURCE_LEASE_FAILED";
inline constexpr std::string_view kResourceLeaseFailedMessage = "无法核实源资源占用，源目录已保留";

// One held lease; destroying (or releasing) it ends the lease.
class ResourceLease {
 public:
  ResourceLease(ResourceLease&&) noexcept = default;
  ResourceLease& operator=(ResourceLease&&) noexcept = default;
  ~ResourceLease() { release(); }

  const std::filesystem::path& leased_path() const { return path_; }
  void release() {
    if (exclusive_)
      lock_.remove_and_release();
    else
      lock_.release();
  }

 private:
  friend StepResult<ResourceLease> check_resource_leases(const std::filesystem::path&, bool);
  ResourceLease(std::filesystem::path path, platform::FileLock lock, bool exclusive)
      : path_(std::move(path)), lock_(std::move(lock)), exclusive_(exclusive) {}
  std::filesystem::path path_;
  platform::FileLock lock_;
  bool exclusive_ = false;
};

// The lease file's name for a canonical path: sha256_hex(to_lower(path)) + ".lock".
std::string lease_file_name(const std::filesystem::path& canonical_path);

// Takes a shared or an exclusive lease on `canonical_path` without waiting.
StepResult<ResourceLease> check_resource_leases(const std::filesystem::path& canonical_path,
                                                bool exclusive);

// Removes the lease files in `lease_folder` that nobody holds; how many went.
std::size_t sweep_stale_leases(const std::filesystem::path& lease_folder);

// Shared leases on `canonical_dir` and every ancestor up to "/", skipping the paths in `held`
// (a view leases each path once) and adding the ones it leased to it.
StepResult<std::vector<ResourceLease>> lease_source_and_ancestors(
    const std::filesystem::path& canonical_dir, std::set<std::filesystem::path>& held);

// The path a change of `target` is leased under: its canonical path when it exists, else the
// canonical path of its parent joined with its name ("Resource target has no parent",
// "Resource target has no name", or the parent's resolution error).
StepResult<std::filesystem::path> resolve_lease_path(const std::filesystem::path& target);

// Replaces `target` by `staged` under an exclusive lease: an existing target moves to
// `backup` first and comes back when the staged folder cannot be moved in; the backup is
// deleted afterwards (its failure ignored). Errors: the lease's, "Failed to move existing
// plugin directory T to backup B", "Failed to move staged plugin directory S into T".
StepStatus replace_resource_target(const std::filesystem::path& target,
                                   const std::filesystem::path& backup,
                                   const std::filesystem::path& staged);

// Deletes `folder` (never following a link) under an exclusive lease on `target`. Errors: the
// lease's, "Failed to remove P".
StepStatus remove_resource_target(const std::filesystem::path& target,
                                  const std::filesystem::path& folder);

}  // namespace corvane::services::extensions
