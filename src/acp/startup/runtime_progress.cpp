/*
 * Keeps the live start-up state of a runtime and turns it into snapshots for one listener.
 * register_for makes a record that other tasks reach through current; transition and fail change
 * it under the record lock and then publish, which compares and remembers the snapshot before
 * handing it on. Time is split in two: connecting and restoring add to outside_resources_, while
 * resource work is judged by stalled_for from its counters. The guard from enter_resources puts
 * the earlier phase back when the work ends.
 */
#include "acp/startup/runtime_progress.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::acp {

namespace {

const Clock* real_clock() {
  static const RealClock clock;
  return &clock;
}

// The lock covers the map alone; register_for and current take no record lock while they hold it.
struct Registry {
  std::mutex mu;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<RuntimeProgress>> records;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: records may outlive static teardown
  return *r;
}

Duration clamp_non_negative(Duration d) { return d < Duration::zero() ? Duration::zero() : d; }

bool counts_against_ready_timeout(Phase phase) {
  return phase == Phase::Connecting || phase == Phase::Restoring;
}

}  // namespace

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::Connecting:
      return "connecting";
    case Phase::Resources:
      return "resources";
    case Phase::Restoring:
      return "restoring";
    case Phase::Ready:
      return "ready";
    case Phase::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; with no default case, the compiler can warn
  // when a new phase lacks its text.
  return "failed";
}

nlohmann::json RuntimeSnapshot::to_json() const {
  nlohmann::json j = nlohmann::json::object();  // a map: keys come out in byte order
  j["entries"] = entries;
  j["failure_code"] = failure_code ? nlohmann::json(*failure_code) : nlohmann::json(nullptr);
  j["metadata_reads"] = metadata_reads;
  j["nodes"] = nodes;
  j["phase"] = std::string(phase_text(phase));
  return j;
}

// Only the history code must open the text; the others may sit behind a prefix. So "x:
// CONTEXT_WINDOW_TOO_LARGE: y" gives CONTEXT_WINDOW_TOO_LARGE, but "x:
// ACP_HISTORY_RESTORE_UNSUPPORTED: y" falls through to ACP_STARTUP_FAILED.
std::string map_failure_code(std::string_view raw) {
  if (raw.starts_with("ACP_HISTORY_RESTORE_UNSUPPORTED:")) return "ACP_HISTORY_RESTORE_UNSUPPORTED";
  if (raw.find("MODEL_CONFIRMATION_FAILED") != std::string_view::npos) {
    return "ACP_MODEL_CONFIRMATION_FAILED";
  }
  if (raw.find("CONTEXT_WINDOW_TOO_LARGE:") != std::string_view::npos) return "CONTEXT_WINDOW_TOO_LARGE";
  if (raw.find("CONTEXT_WINDOW_UNCONFIRMED:") != std::string_view::npos) {
    return "CONTEXT_WINDOW_UNCONFIRMED";
  }
  if (raw.find("CONTEXT_WINDOW_UNSUPPORTED:") != std::string_view::npos) {
    return "CONTEXT_WINDOW_UNSUPPORTED";
  }
  return "ACP_STARTUP_FAILED";
}

// clock_ is declared first in the class, so it is already set when the start time and the counters
// are made from it.
RuntimeProgress::RuntimeProgress(Duration stall_window, const Clock* clock)
    : clock_(clock ? clock : real_clock()),
      stall_window_(stall_window),
      phase_started_at_(clock_->steady_now()),
      counters_(std::make_shared<services::extensions::RuntimeWork>(clock_)) {}

RuntimeProgress::Ptr RuntimeProgress::register_for(std::uint64_t instance, std::uint64_t generation,
                                                   Duration stall_window, const Clock* clock) {
  auto record = std::make_shared<RuntimeProgress>(stall_window, clock);
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // Dead entries are dropped as new ones come, so the map stays as small as the live set.
  for (auto it = r.records.begin(); it != r.records.end();) {
    it = it->second.expired() ? r.records.erase(it) : std::next(it);
  }
  r.records[{instance, generation}] = record;
  return record;
}

RuntimeProgress::Ptr RuntimeProgress::current(const services::DiagnosticContext& context) {
  if (!context.instance || !context.generation) return nullptr;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.records.find({*context.instance, *context.generation});
  if (it == r.records.end()) return nullptr;
  // Gives null when the last owner let go after the entry was made; otherwise the caller shares
  // ownership and the record stays alive while it is used.
  return it->second.lock();
}

std::optional<ResourcesPhaseGuard> RuntimeProgress::enter_resources(
    const services::DiagnosticContext& context) {
  auto record = current(context);
  if (!record) return std::nullopt;
  // Read before the move, since the guard needs the phase to return to. If the record was already
  // in resources, the guard's later transition to the same phase does nothing.
  const Phase previous = record->phase();
  record->transition(Phase::Resources);
  return ResourcesPhaseGuard(std::move(record), previous);
}

void RuntimeProgress::transition(Phase phase) {
  {
    std::lock_guard lk(mu_);
    if (phase == phase_) return;
    const TimePoint now = clock_->steady_now();
    // Tests the phase being left, so it must run before phase_ is overwritten. Connecting for 3 s,
    // resources for 40 s and restoring for 2 s bank 3 s, nothing and 2 s: 5 s in total.
    if (counts_against_ready_timeout(phase_)) {
      outside_resources_ += clamp_non_negative(now - phase_started_at_);
    }
    // stalled_for measures from the counters' creation, so kept counters would charge earlier
    // phases to the resource work: 90 s of connecting plus 40 s of quiet work would read as 130 s.
    if (phase == Phase::Resources) counters_ = std::make_shared<services::extensions::RuntimeWork>(clock_);
    phase_ = phase;
    phase_started_at_ = now;
  }
  // Called after the record lock is released: publish takes the listener lock first and then this
  // same non-recursive mutex, so calling it inside the block would deadlock.
  publish();
}

void RuntimeProgress::fail(std::string failure_text) {
  {
    std::lock_guard lk(mu_);
    // Stored before the phase changes, so the snapshot that announces the failure already carries
    // its code.
    failure_code_ = std::move(failure_text);
  }
  transition(Phase::Failed);
}

void RuntimeProgress::set_resource_work(std::shared_ptr<services::extensions::RuntimeWork> counters) {
  if (!counters) return;
  std::lock_guard lk(mu_);
  counters_ = std::move(counters);
}

void RuntimeProgress::publish() {
  // The listener lock is taken first and held while the snapshot is chosen, so two tasks
  // publishing at once hand their snapshots over in the order they were recorded: the window
  // keeps the highest sequence, which must then be the newest state.
  std::lock_guard listener_lock(listener_mu_);
  RuntimeSnapshot snapshot;
  {
    std::lock_guard lk(mu_);
    snapshot.phase = phase_;
    snapshot.nodes = counters_->nodes();
    snapshot.entries = counters_->entries();
    snapshot.metadata_reads = counters_->metadata_reads();
    if (failure_code_) snapshot.failure_code = map_failure_code(*failure_code_);
    if (last_published_ && *last_published_ == snapshot) return;
    // Remembered even when no listener is installed, which lets announce repeat it to one that
    // comes later.
    last_published_ = snapshot;
  }
  if (listener_) listener_(snapshot);
}

// Repeats the stored snapshot without reading the counters again. Holding the listener lock
// throughout keeps a concurrent publish from delivering a newer state in between.
void RuntimeProgress::announce() {
  std::lock_guard listener_lock(listener_mu_);
  std::optional<RuntimeSnapshot> snapshot;
  {
    std::lock_guard lk(mu_);
    snapshot = last_published_;
  }
  if (snapshot && listener_) listener_(*snapshot);
}

void RuntimeProgress::set_listener(Listener listener) {
  Listener previous;
  {
    std::lock_guard lk(listener_mu_);
    previous = std::exchange(listener_, std::move(listener));
  }
  // Destroying a listener also destroys what it captured, and that code could need the listener
  // lock.
  previous = nullptr;  // dropped outside the lock
  publish();
}

Phase RuntimeProgress::phase() const {
  std::lock_guard lk(mu_);
  return phase_;
}

std::optional<std::string> RuntimeProgress::failure_code() const {
  std::lock_guard lk(mu_);
  return failure_code_;
}

std::shared_ptr<services::extensions::RuntimeWork> RuntimeProgress::counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

std::optional<RuntimeSnapshot> RuntimeProgress::last_published() const {
  std::lock_guard lk(mu_);
  return last_published_;
}

Duration RuntimeProgress::stalled_for() const {
  // Holds a share of the counters, so the sums below need no record lock and survive a transition
  // that swaps them.
  auto counters = this->counters();
  const Duration age = counters->clock().steady_now() - counters->started();
  // The stamp is an offset from the counters' start: an age of 130 s with a last stamp of 10000 ms
  // gives 120 s. Progress stamped after the age was taken could make the result negative, hence
  // the clamp.
  return clamp_non_negative(age - std::chrono::milliseconds(counters->last_progress_ms()));
}

Duration RuntimeProgress::outside_resources_elapsed() const {
  std::lock_guard lk(mu_);
  Duration total = outside_resources_;
  // Adds the running phase, which transition banks only on leaving it: 3 s banked and 2 s into
  // restoring give 5 s.
  if (counts_against_ready_timeout(phase_)) {
    total += clamp_non_negative(clock_->steady_now() - phase_started_at_);
  }
  return total;
}

ResourcesPhaseGuard::~ResourcesPhaseGuard() {
  // A moved-from guard holds null and does nothing. A phase set during the work, such as failed,
  // is left alone, so unwinding cannot hide a failure.
  if (progress_ && progress_->phase() == Phase::Resources) progress_->transition(previous_);
}

}  // namespace corvane::acp
