// The project file states held by the application, both created empty at start-up:
//
// ProjectFileState: what the project file commands share: the file tree's listing cache, the
// lock the save commands hold while they check and write, and the files outside every project
// that were admitted for preview (kept until exit; nothing removes an admission).
//
// ProjectFileWatchState: the registry of project folder watchers, by watch key (the folder's
// canonical path): how many watch requests each folder has, under one asynchronous lock. Exit
// stops every watcher through stop_all().
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"

namespace corvane::services::project_files {

// Which listing a cached tree answers: the canonical root's text, the listed folder's
// project-relative path and the effective flags.
struct TreeCacheKey {
  std::string root;
  std::string relative;
  bool include_hidden = true;
  bool exclude_common = false;
  std::uint32_t depth = 1;

  auto operator<=>(const TreeCacheKey&) const = default;
};

class ProjectFileState {
 public:
  // Guards no data: held by a save from its check to its write, so a checked save's
  // comparison and write are one step against every other save.
  AsyncMutex& save_lock() { return save_lock_; }

  // ---- tree cache: a listing lives until its project is invalidated ----------------------
  std::optional<nlohmann::json> cached_tree(const TreeCacheKey& key) const;
  void store_tree(TreeCacheKey key, nlohmann::json nodes);
  // Drops every listing whose root text is `root`.
  void drop_trees(const std::string& root);

  // ---- files outside every project admitted for preview, by (canonical root, canonical file)
  void admit_external_file(const std::filesystem::path& root, const std::filesystem::path& file);
  bool external_file_admitted(const std::filesystem::path& root,
                              const std::filesystem::path& file) const;

 private:
  AsyncMutex save_lock_;
  mutable std::mutex mu_;  // held for one lookup, insert or removal, never across a disk walk
  std::map<TreeCacheKey, nlohmann::json> trees_;
  std::set<std::pair<std::string, std::string>> admitted_external_files_;
};

// Drops the cached listings of the project at `root` (any spelling canonical_project_root
// accepts). Fails with that operation's text and then drops nothing. Blocking (canonicalises).
Status invalidate_project_tree_cache(ProjectFileState& state, std::string_view root);

class ProjectFileWatchState {
 public:
  // Stops every watcher and forgets every registration.
  Task<void> stop_all() {
    auto guard = co_await mu_.lock();
    registrations_.clear();
    stops_.fetch_add(1);
  }

  // The folders watched now.
  Task<std::size_t> watched_folders() {
    auto guard = co_await mu_.lock();
    co_return registrations_.size();
  }

  std::uint64_t stop_all_calls() const { return stops_.load(); }

 private:
  AsyncMutex mu_;
  std::map<std::string, std::uint64_t> registrations_;  // watch key -> open watch requests
  std::atomic<std::uint64_t> stops_{0};
};

}  // namespace corvane::services::project_files
