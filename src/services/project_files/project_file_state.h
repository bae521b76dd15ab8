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
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/event_sink.h"
#include "core/sync.h"
#include "core/task.h"
#include "services/project_files/file_entry.h"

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
  // Listings are kept as the reply text they are sent as: a hit hands out the stored text
  // (shared, never copied under the lock) instead of copying, writing and re-parsing a value
  // of every node of a large tree.
  using TreeText = std::shared_ptr<const std::string>;
  TreeText cached_tree(const TreeCacheKey& key) const;  // null when not cached
  void store_tree(TreeCacheKey key, TreeText text);
  // Drops every listing whose root text is `root`.
  void drop_trees(const std::string& root);

  // ---- searches: a newer search of the same kind for the same project supersedes the one
  // running, whose flag is raised so that it stops at once.
  std::shared_ptr<std::atomic<bool>> begin_search(const std::string& key);
  // Forgets the search's flag when it is still the current one of `key`.
  void end_search(const std::string& key, const std::shared_ptr<std::atomic<bool>>& flag);

  // ---- files outside every project admitted for preview, by (canonical root, canonical file)
  void admit_external_file(const std::filesystem::path& root, const std::filesystem::path& file);
  bool external_file_admitted(const std::filesystem::path& root,
                              const std::filesystem::path& file) const;

 private:
  AsyncMutex save_lock_;
  mutable std::mutex mu_;  // held for one lookup, insert or removal, never across a disk walk
  std::map<TreeCacheKey, TreeText> trees_;
  std::set<std::pair<std::string, std::string>> admitted_external_files_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> searches_;
};

// The listing of `directory` (canonical, inside the canonical `root`) with `listing`'s flags
// as JSON text: the cached text, or a fresh listing stored under its key first (a failed
// listing stores nothing). Blocking (walks the disk on a miss).
Result<ProjectFileState::TreeText> project_tree_listing_text(ProjectFileState& state,
                                                             const std::filesystem::path& root,
                                                             const std::filesystem::path& directory,
                                                             const TreeListing& listing);

// Drops the cached listings of the project at `root` (any spelling canonical_project_root
// accepts). Fails with that operation's text and then drops nothing. Blocking (canonicalises).
Status invalidate_project_tree_cache(ProjectFileState& state, std::string_view root);

class ProjectFolderWatcher;

// The registry of project folder watchers. One watcher per folder (by its canonical path),
// shared by every start of that folder and stopped by the last stop. A watcher puts one
// inotify watch on each folder of the tree (links are not followed), gathers the changes of
// kWatchBatch into one event (never a pause per change), reads an overflow of the kernel's
// queue as "rescan" (every folder is watched again and the top-level entries reported), and
// ends by itself when the watched folder is deleted or moved away.
class ProjectFileWatchState {
 public:
  ProjectFileWatchState();
  ~ProjectFileWatchState();

  // Registers a watch of the folder at `canonical_root` (its text is the watch key). The
  // first registration starts the watcher, which emits kChangedEvent to `events` with
  // `project_root` (the text of this first start) and drops the cached listings in `files`.
  // The watcher's error text when it cannot watch the folder (nothing stays registered).
  Task<Status> start(const std::filesystem::path& canonical_root, std::string project_root,
                     std::shared_ptr<ProjectFileState> files, EventSink* events);
  // Drops one registration; the last stops the watcher. Unknown keys are no error.
  Task<void> stop(const std::filesystem::path& canonical_root);
  // Stops every watcher and forgets every registration.
  Task<void> stop_all();

  // The folders watched now, and the registrations of one of them.
  Task<std::size_t> watched_folders();
  Task<std::uint64_t> registrations(const std::filesystem::path& canonical_root);
  std::uint64_t stop_all_calls() const { return stops_.load(); }

 private:
  AsyncMutex mu_;
  std::map<std::string, std::unique_ptr<ProjectFolderWatcher>> watchers_;
  std::map<std::string, std::uint64_t> registrations_;  // watch key -> open watch requests
  std::atomic<std::uint64_t> stops_{0};
};

inline constexpr std::string_view kChangedEvent = "project-files://changed";
inline constexpr std::chrono::milliseconds kWatchBatch{350};

}  // namespace corvane::services::project_files
