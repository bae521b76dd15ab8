/*
 * Keeps a bounded table of per-project handles and decides, for each connection start, whether the
 * handle's last prepared view can be used again or must be published anew. A lookup takes the slot
 * lock, judges the cached slot, takes the scan lock, brings the watcher up to date and then reuses
 * or publishes. The change generation ties the parts together: table invalidation and a lookup
 * that rejects its slot both move it, and a scan state recorded under another generation no longer
 * counts as current.
 */
#include "services/extensions/project_runtime.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "core/runtime.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::services::extensions {

namespace fs = std::filesystem;
using Outcome = Result<std::optional<fs::path>>;

std::vector<fs::path> project_preparation_roots(const fs::path& project_dir) {
  std::vector<fs::path> roots;
  for (std::string_view folder : project_files::kProjectSkillFolders) roots.push_back(project_dir / folder);
  return roots;
}

// ---- the table -------------------------------------------------------------------------------

Result<std::shared_ptr<ProjectRuntime>> ProjectRuntimeCache::acquire(const fs::path& project_dir) {
  const std::string key = path_identity_key(project_dir);
  std::lock_guard lk(mu_);
  auto it = std::find_if(list_.begin(), list_.end(), [&](const auto& e) { return e.first == key; });
  if (it != list_.end()) {
    // Moves the node to the back without copying it, so the front stays the least recently
    // acquired.
    list_.splice(list_.end(), list_, it);
    return list_.back().second;
  }
  if (list_.size() >= capacity_) {
    // A use count of 1 means that only the table holds the handle. It cannot rise during this
    // test, because the table gives out its copies under mu_. The in-flight lock is released when
    // the test returns, before the erase can destroy that mutex.
    auto idle = std::find_if(list_.begin(), list_.end(), [](const auto& e) {
      if (e.second.use_count() != 1) return false;
      std::lock_guard slot_lk(e.second->in_flight_mu);
      return !e.second->in_flight || e.second->in_flight->finished();
    });
    if (idle == list_.end()) return Error::from_text(kResourceCapacity);
    list_.erase(idle);
  }
  list_.emplace_back(key, std::make_shared<ProjectRuntime>());
  return list_.back().second;
}

std::shared_ptr<ProjectRuntime> ProjectRuntimeCache::find(const fs::path& project_dir) const {
  const std::string key = path_identity_key(project_dir);
  std::lock_guard lk(mu_);
  // The returned copy raises the use count, so the project cannot be evicted while the caller
  // keeps it.
  for (const auto& [k, handle] : list_)
    if (k == key) return handle;
  return nullptr;
}

void ProjectRuntimeCache::invalidate() {
  std::lock_guard lk(mu_);
  for (const auto& [key, handle] : list_) {
    // The generation moves first, so a preparation that is already publishing sees a different
    // number when it ends, even if it misses the cancellation.
    handle->entry->signals->change_generation.fetch_add(1);
    std::lock_guard slot_lk(handle->in_flight_mu);
    if (handle->in_flight && !handle->in_flight->finished()) handle->in_flight->cancel();
  }
}

std::size_t ProjectRuntimeCache::size() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

// ---- the lookup ------------------------------------------------------------------------------

namespace {

const RealClock kRealClock;

std::uint64_t ms_between(TimePoint from, TimePoint to) {
  // Clamped because a negative difference cast to an unsigned type would become a huge number.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The watcher step: the scan state goes in and comes back (or is dropped with an error).
Result<ScanCacheState> start_resource_watcher_in_work(const std::shared_ptr<WatchSignals>& signals,
                                                      ScanCacheState state,
                                                      std::vector<fs::path> roots,
                                                      const RuntimeWork& work) {
  if (work.cancelled()) return RuntimeWork::cancelled_error();
  ResourceWatcher::start(signals, state, std::move(roots));
  // Checked again because starting the watcher can take time; on cancellation the state is dropped
  // here and does not go back to the entry.
  if (work.cancelled()) return RuntimeWork::cancelled_error();
  return state;
}

// Sorting first is needed because std::unique drops only neighbours. The result does not depend on
// the order or repeats of the request's roots, so these alone do not restart the watcher.
std::vector<fs::path> sorted_unique(std::vector<fs::path> roots) {
  std::stable_sort(roots.begin(), roots.end(), path_less);
  roots.erase(std::unique(roots.begin(), roots.end(), same_path), roots.end());
  return roots;
}

}  // namespace

PreparationCache::PreparationCache(Runtime& runtime, PublishProjectView publish,
                                   std::shared_ptr<const Timeouts> timeouts, const Clock* clock)
    : runtime_(runtime),
      publish_(std::move(publish)),
      timeouts_(std::move(timeouts)),
      clock_(clock ? clock : &kRealClock) {}

Task<Outcome> PreparationCache::lookup(PreparationRequest request) {
  const Clock& clock = *clock_;
  const TimePoint started = clock.steady_now();
  // The request lives in the coroutine frame and its shared handle is not moved away, so these
  // references stay valid across the suspensions below.
  ProjectRuntime& handle = *request.handle;
  ProjectRuntimeEntry& entry = *handle.entry;
  WatchSignals& signals = *entry.signals;
  const std::shared_ptr<RuntimeWork> work = request.work;
  const Duration reuse_window = timeouts_->get(kPreparationReuseName, kPreparationReuseDefault);

  // Held until the coroutine ends, so lookups of one project run one after another and a waiting
  // one can reuse what the one before it published.
  auto slot_lock = co_await handle.slot_mu.lock();
  const std::uint64_t wait_ms = ms_between(started, clock.steady_now());

  // Fast check of the cached preparation.
  const auto young = [&](const CachedPreparation& c) {
    // The limit is exclusive: with a 30 s window, a view prepared at second 10 is young at 39.9
    // and expired at 40.
    return clock.steady_now() - c.prepared_at < reuse_window;
  };
  bool available = true;
  if (handle.slot && handle.slot->inputs.same_as(request.inputs) && young(*handle.slot)) {
    auto check = [inputs = request.inputs, view = handle.slot->view, work,
                  producer = request.producer]() -> Result<bool> {
      ScopedDiagnosticContext scope(producer);
      return check_prepared_runtime_available(inputs.general_view, inputs.project_dir, view, *work);
    };
    auto checked = co_await runtime_.blocking(std::move(check));
    if (!checked) co_return std::move(checked).error();
    available = *checked;
  }
  // The first reason that applies wins. The age is read again here, so a slot that was young
  // before the availability check can still end up as expired.
  std::string_view verdict = "unchanged";
  if (!handle.slot)
    verdict = "empty";
  else if (!handle.slot->inputs.same_as(request.inputs))
    verdict = "inputs_changed";
  else if (!young(*handle.slot))
    verdict = "expired";
  else if (!available)
    verdict = "view_unavailable";
  // Moves the generation past the one stored in the scan state, which forces the watcher step
  // below.
  if (verdict != "unchanged") signals.change_generation.fetch_add(1);

  // Scan refresh: the watcher brought in line with the roots.
  const std::vector<fs::path> roots = sorted_unique(request.roots);
  auto scan_lock = co_await entry.scan_mu.lock();
  std::optional<Error> failure;
  {
    ScanCacheState& scan = entry.scan;
    if (!same_paths(scan.roots, roots) || !scan.valid ||
        scan.generation != signals.change_generation.load() || signals.unhealthy.load()) {
      // The state is moved out so that the blocking thread works on its own copy and not on data
      // under the asynchronous lock. If the step fails, entry.scan keeps the default state left by
      // the exchange.
      auto step = [signals = entry.signals, state = std::exchange(scan, ScanCacheState{}), roots,
                   work]() mutable -> Result<ScanCacheState> {
        return start_resource_watcher_in_work(signals, std::move(state), roots, *work);
      };
      auto started_watch = co_await runtime_.blocking(std::move(step));
      if (started_watch)
        entry.scan = std::move(*started_watch);
      else
        failure = std::move(started_watch).error();
    }
  }

  bool reused = false;
  std::uint64_t work_ms = 0;
  bool stale = false;
  if (!failure) {
    ScanCacheState& scan = entry.scan;
    // Read before publishing, so the result is filed under the generation it started from. If it
    // starts at 7 and a change moves the counter to 8 meanwhile, the result is marked 7, counts as
    // stale below and cannot match in the next lookup.
    const std::uint64_t generation = signals.change_generation.load();
    if (scan.valid && scan.generation == generation && !signals.unhealthy.load() && scan.result) {
      reused = true;
    } else {
      // Republish.
      scan.valid = false;
      const TimePoint work_start = clock.steady_now();
      // The old view is dropped before the attempt, so after a failed publish the next lookup
      // finds an empty slot and not an outdated view.
      handle.slot.reset();
      auto publish = [publish = publish_, inputs = request.inputs, producer = request.producer,
                      work]() -> Outcome {
        if (work->cancelled()) return RuntimeWork::cancelled_error();
        auto view = publish(producer, inputs, *work);
        if (work->cancelled()) return RuntimeWork::cancelled_error();
        return view;
      };
      Outcome published = co_await runtime_.blocking(std::move(publish));
      // The flag may be set between the end of the blocking step and this point; a cancelled
      // result must not reach the slot.
      if (published && work->cancelled()) published = RuntimeWork::cancelled_error();
      // A published result without a view is still a success and fills the slot. The reuse window
      // counts from the end of the publish, not from its start.
      if (published)
        handle.slot = CachedPreparation{request.inputs, *published, clock.steady_now(),
                                        request.producer};
      if (published) {
        scan.valid = true;
        scan.generation = generation;
        scan.result = Status{};
      } else {
        failure = published.error();
        scan.result = Status(published.error());
      }
      entry.publish_revision.fetch_add(1);
      stale = signals.change_generation.load() != generation;
      work_ms = ms_between(work_start, clock.steady_now());
    }
  }
  scan_lock.unlock();

  // The slot itself was fine, but the scan state did not allow reuse, so the reason given is the
  // watcher's and not the verdict.
  const bool republished_unchanged = verdict == "unchanged" && !reused;
  record_connection_diagnostic(
      request.producer, "preparation_cache",
      nlohmann::json{
          {"reused", reused},
          {"reason", republished_unchanged ? "filesystem_event_or_watcher_unavailable"
                                           : std::string(verdict)},
          {"roots", request.roots.size()},
          {"wait_ms", wait_ms},
          {"work_ms", work_ms},
          {"producer", handle.slot ? handle.slot->producer.to_json() : nlohmann::json(nullptr)},
          {"status", failure ? "failed" : "completed"},
      });

  if (failure) co_return std::move(*failure);
  // Something changed during the publish, so the fresh view may mix old and new content; it is
  // dropped and the caller gets an error that asks for a retry.
  if (stale) {
    handle.slot.reset();
    co_return Error::from_text(kPreparationInputChanged);
  }
  // A cancelled requester gets no view, but the slot stays filled for the next lookup.
  if (work->cancelled()) co_return RuntimeWork::cancelled_error();
  log_target(kResourceLogTarget)
      ->debug("Runtime preparation result: reused={} prepare_ms={}", reused, work_ms);
  if (!handle.slot) co_return Error::from_text(kPreparationNoResult);
  co_return handle.slot->view;
}

}  // namespace corvane::services::extensions
