// What resource discovery keeps between its scans (resource_scan.h) is held here, beside the
// table of project runtimes the connection pool prepares through.
//
// Thread-safe: the counters are atomics, the cached outcome is read and written under the scan
// entry's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/project_runtime.h"
#include "services/extensions/resource_listing.h"
#include "services/extensions/scan_outcome.h"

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
  // Scans that ran to their end.
  std::atomic<std::uint64_t> scan_count{0};
  // The outcome of the last scan; under scan->scan_mu.
  std::optional<ScanOutcome> cached_outcome;
  // The last refresh's inputs as given and in the order they are watched; under scan->scan_mu.
  std::vector<std::filesystem::path> given_inputs;
  std::vector<std::filesystem::path> ordered_inputs;
  // What a look at the unchanged registry and user-skills.json reuses.
  RegistryListingCache listing;
  UserSkillRootsCache skill_roots;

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

}  // namespace corvane::services::extensions
