// The extension registry's state held by the application: the resource scan cache (skills,
// commands and agents found on disk) and the agent runtime's preparation cache, both empty at
// start; and the two pieces of launch work that fill them.
//
// The extension registry fills these in (the scans and their cache, the prepared runtimes and
// their invalidation). Until then there is nothing to scan: a refresh finds nothing; the state
// keeps only how often a refresh was asked for. (The legacy folder move is in config_roots.h.)
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/error.h"
#include "core/task.h"
#include "services/extensions/project_runtime.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::extensions {

// `scan` is the runtime entry of resource discovery (its change generation, watcher and scan
// state); `projects` the one table of project runtimes, which the connection pool prepares
// through.
class ProjectSkillsState {
 public:
  std::uint64_t refreshes_requested() const { return refreshes_.load(); }
  void note_refresh() { refreshes_.fetch_add(1); }

  // A change of the registry: the scan and every project count as changed, and a shared project
  // preparation still running is cancelled, so the next start prepares from the new registry.
  void invalidate_runtime_preparations() {
    scan->signals->change_generation.fetch_add(1);
    projects->invalidate();
  }

  const std::shared_ptr<ProjectRuntimeEntry> scan = std::make_shared<ProjectRuntimeEntry>();
  const std::shared_ptr<ProjectRuntimeCache> projects = std::make_shared<ProjectRuntimeCache>();

 private:
  std::atomic<std::uint64_t> refreshes_{0};
  std::atomic<std::uint64_t> invalidations_{0};
};

// Discovers the resources of every extension root into the scan cache of `state`; `force`
// rescans what the cache still holds as current.
inline Task<Status> run_resource_refresh(ProjectSkillsState& state, std::shared_ptr<Database> db,
                                         bool force) {
  state.note_refresh();
  co_return Status{};
}

}  // namespace corvane::services::extensions
