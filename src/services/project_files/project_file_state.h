// The project file states held by the application, both created empty at start-up:
//
// ProjectFileState: what the project file commands share: the file tree's listing cache, the
// lock the save commands hold while they check and write, and the files outside every project
// that were admitted for preview.
//
// ProjectFileWatchState: the registry of project folder watchers, by watch key (the folder's
// canonical path): how many watch requests each folder has, under one asynchronous lock. Exit
// stops every watcher through stop_all().
//
// The project files subsystem fills both in (listings, saves, previews, the watchers and their
// events). Until then nothing is cached, admitted or watched; the watch registry keeps only how
// often it was asked to stop everything.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/sync.h"
#include "core/task.h"

namespace corvane::services::project_files {

class ProjectFileState {
 public:
  // Guards no data: held by a save from its check to its write.
  AsyncMutex& save_lock() { return save_lock_; }

  bool external_file_admitted(const std::string& path) const {
    std::lock_guard lock(mu_);
    return admitted_external_files_.contains(path);
  }

 private:
  AsyncMutex save_lock_;
  mutable std::mutex mu_;
  std::set<std::string> admitted_external_files_;
};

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
