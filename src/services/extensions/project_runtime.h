// What each project keeps between the starts of its agent connections, so that a start reuses
// the project's prepared runtime view while nothing it depends on has changed.
//
// ProjectRuntimeCache is the one table of projects (at most 16): a runtime handle per project
// folder, found again by every start of that project, least recently acquired first. A handle
// holds the project's entry (change generation, unhealthy flag, publish revision, scan state with
// the resource watcher), its preparation slot (the last prepared view) and the in-flight slot
// through which the connection pool shares one preparation among concurrent starts.
//
// PreparationCache::lookup decides between reuse and a fresh publish: the same inputs, within the
// reuse window ("extensions.preparation_reuse", 30 s) of the last publish, no watched change and
// a healthy watcher reuse; anything else publishes again. One "preparation_cache" connection
// diagnostic per lookup.
//
// Errors are texts: kResourceCapacity, kPreparationInputChanged, kPreparationNoResult, the work's
// "RUNTIME_RESOURCE_WORK_CANCELLED", or the publish step's own.
//
// Threads: the table takes a short std::mutex (the in-flight slots after it); a handle's
// preparation slot and scan state are asynchronous locks (slot first), never held by a blocking
// thread: the file-system steps run on the blocking pool with owned inputs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/extensions/runtime_work.h"
#include "services/extensions/resource_watcher.h"

namespace corvane {
class Runtime;
}

namespace corvane::services::extensions {

inline constexpr std::string_view kResourceCapacity =
    "RUNTIME_RESOURCE_CAPACITY: all project preparations are still in use";
inline constexpr std::string_view kPreparationInputChanged =
    "RUNTIME_RESOURCE_INPUT_CHANGED: retry preparation with current inputs";
inline constexpr std::string_view kPreparationNoResult = "Runtime preparation returned no result";
inline constexpr std::size_t kProjectRuntimeCapacity = 16;
inline constexpr const char* kPreparationReuseName = "extensions.preparation_reuse";
inline constexpr std::chrono::seconds kPreparationReuseDefault{30};

// The three paths that identify a preparation (compared component by component).
struct PreparationInputs {
  std::filesystem::path project_dir;
  std::filesystem::path general_view;
  std::filesystem::path projects_root;
  bool same_as(const PreparationInputs& o) const {
    return same_path(project_dir, o.project_dir) && same_path(general_view, o.general_view) &&
           same_path(projects_root, o.projects_root);
  }
};

// The folders whose changes make a project's preparation stale: its three skill folders.
std::vector<std::filesystem::path> project_preparation_roots(
    const std::filesystem::path& project_dir);

struct ProjectRuntimeEntry {
  // Shared with the watcher's reader thread.
  std::shared_ptr<WatchSignals> signals = std::make_shared<WatchSignals>();
  std::atomic<std::uint64_t> publish_revision{0};
  AsyncMutex scan_mu;
  ScanCacheState scan;  // under scan_mu
};

struct CachedPreparation {
  PreparationInputs inputs;
  std::optional<std::filesystem::path> view;
  TimePoint prepared_at;
  DiagnosticContext producer;
};

// The pool's record of a preparation that concurrent starts share (its concrete type is the
// pool's).
class InFlightPreparation {
 public:
  virtual ~InFlightPreparation() = default;
  virtual bool finished() const = 0;
  virtual void cancel() = 0;
};

// A project's runtime handle.
struct ProjectRuntime {
  std::shared_ptr<ProjectRuntimeEntry> entry = std::make_shared<ProjectRuntimeEntry>();
  AsyncMutex slot_mu;
  std::optional<CachedPreparation> slot;  // under slot_mu
  std::mutex in_flight_mu;
  std::shared_ptr<InFlightPreparation> in_flight;  // under in_flight_mu
};

class ProjectRuntimeCache {
 public:
  explicit ProjectRuntimeCache(std::size_t capacity = kProjectRuntimeCapacity)
      : capacity_(capacity) {}

  // The handle of `project_dir` (compared component by component), made when there is none; when
  // the table is full, the least recently acquired handle that only the table holds and whose
  // in-flight slot is empty or finished makes room (its watcher stops with it); none such:
  // kResourceCapacity, table unchanged.
  Result<std::shared_ptr<ProjectRuntime>> acquire(const std::filesystem::path& project_dir);
  // The handle of `project_dir` if the table holds one (not an acquisition: the order stays).
  std::shared_ptr<ProjectRuntime> find(const std::filesystem::path& project_dir) const;
  // A registry change: every project's change generation moves (its scan state is stale at once)
  // and an unfinished shared preparation is cancelled.
  void invalidate();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<ProjectRuntime>>> list_;  // by key, LRU first
};

struct PreparationRequest {
  PreparationInputs inputs;
  std::vector<std::filesystem::path> roots;  // project_preparation_roots(inputs.project_dir)
  std::shared_ptr<ProjectRuntime> handle;
  // The work's cancellation flag (set by the requester).
  std::shared_ptr<RuntimeWork> work;
  DiagnosticContext producer;
};

// Publishes the project's view from the three inputs (blocking, on the blocking pool) under the
// producer's diagnostic context: its folder, none (no view of its own), or an error;
// "RUNTIME_RESOURCE_WORK_CANCELLED" once the flag is set.
using PublishProjectView = std::function<Result<std::optional<std::filesystem::path>>(
    const DiagnosticContext& producer, const PreparationInputs&, RuntimeWork&)>;

class PreparationCache {
 public:
  // `runtime`, `timeouts` and `clock` (null: the real one) must outlive the cache.
  PreparationCache(Runtime& runtime, PublishProjectView publish,
                   std::shared_ptr<const Timeouts> timeouts, const Clock* clock = nullptr);

  Task<Result<std::optional<std::filesystem::path>>> lookup(PreparationRequest request);

 private:
  Runtime& runtime_;
  PublishProjectView publish_;
  std::shared_ptr<const Timeouts> timeouts_;
  const Clock* clock_;
};

}  // namespace corvane::services::extensions
