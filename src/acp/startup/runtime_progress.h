// The start-up progress of one agent runtime: the record through which the connection task,
// the session worker, the runtime preparation and the readiness waits talk while a runtime
// starts, and the snapshots the window sees of it (`chat://startup`).
//
// A record holds the phase (connecting, resources, restoring, ready, failed), the filesystem
// counters of the resource work, the time spent outside resource work and the raw failure
// text. Each change of phase publishes a snapshot to the record's one listener, but only when
// the snapshot differs from the last one published, so a preparation may publish once a second
// without flooding the window.
//
// Records are found through a process-wide registry keyed by (instance number, generation);
// the registry holds them weakly and never keeps one alive.
//
// Thread safety: every member may be called from any thread. The record lock is held only for
// field copies. The listener runs under the listener's own lock (taken before the record lock,
// never after it), so snapshots reach it in the order they were recorded; a listener may read
// the record but must not change it or install another listener. Counters are atomics raised
// from blocking threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "acp/startup/timeout_table.h"
#include "core/timeouts.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/extensions/runtime_work.h"

namespace corvane::acp {

enum class Phase : std::uint8_t { Connecting, Resources, Restoring, Ready, Failed };

// "connecting", "resources", "restoring", "ready", "failed".
std::string_view phase_text(Phase phase);

// The failure of resource work that made no filesystem progress within the stall bound.
inline constexpr std::string_view kResourcePreparationStalled =
    "RESOURCE_PREPARATION_STALLED: no filesystem progress observed";

// What the window sees. JSON keys in byte order: entries, failure_code, metadata_reads, nodes,
// phase; failure_code is the mapped code or null.
struct RuntimeSnapshot {
  Phase phase = Phase::Connecting;
  std::uint64_t nodes = 0;
  std::uint64_t entries = 0;
  std::uint64_t metadata_reads = 0;
  std::optional<std::string> failure_code;

  nlohmann::json to_json() const;
  bool operator==(const RuntimeSnapshot&) const = default;
};

// The code a raw failure text is shown as (first match wins): begins with
// "ACP_HISTORY_RESTORE_UNSUPPORTED:"; contains "MODEL_CONFIRMATION_FAILED" ->
// "ACP_MODEL_CONFIRMATION_FAILED"; contains "CONTEXT_WINDOW_TOO_LARGE:",
// "CONTEXT_WINDOW_UNCONFIRMED:" or "CONTEXT_WINDOW_UNSUPPORTED:" -> that code; otherwise
// "ACP_STARTUP_FAILED".
std::string map_failure_code(std::string_view raw);

class ResourcesPhaseGuard;

class RuntimeProgress {
 public:
  using Ptr = std::shared_ptr<RuntimeProgress>;
  using Listener = std::function<void(const RuntimeSnapshot&)>;

  // A fresh record (connecting, nothing published, no listener) registered under
  // (instance, generation), replacing any earlier entry of that key. `clock` (null: the real
  // one) must outlive the record.
  static Ptr register_for(std::uint64_t instance, std::uint64_t generation, Duration stall_window,
                          const Clock* clock = nullptr);
  // The record registered for the context's instance and generation; null when either is
  // absent, nothing is registered, or the record is gone.
  static Ptr current(const services::DiagnosticContext& context);
  // current(); when found, moves it to resources and returns the guard that restores the
  // previous phase.
  static std::optional<ResourcesPhaseGuard> enter_resources(
      const services::DiagnosticContext& context);

  // Moves to `phase` and publishes; the same phase again changes and publishes nothing.
  // Entering resources starts fresh counters.
  void transition(Phase phase);
  // Stores the raw text (replacing an earlier one) and moves to failed.
  void fail(std::string failure_text);
  // Adopts the work now running (its counters and progress stamp); publishes nothing.
  void set_resource_work(std::shared_ptr<services::extensions::RuntimeWork> counters);
  // Hands the current snapshot to the listener unless it equals the last one published.
  void publish();
  // Replaces the listener, then publishes.
  void set_listener(Listener listener);
  // Hands the last published snapshot to the listener once more (nothing before the first
  // publication). A window that reloaded lost the events it had; the listener numbers this one
  // after them, so a window that kept them takes it as a repeat of what it holds.
  void announce();

  Phase phase() const;
  std::optional<std::string> failure_code() const;  // the raw text
  std::shared_ptr<services::extensions::RuntimeWork> counters() const;
  std::optional<RuntimeSnapshot> last_published() const;
  Duration stall_window() const { return stall_window_; }
  // Time since the counters' creation minus their last progress stamp (never negative).
  Duration stalled_for() const;
  // Time spent connecting or restoring, the current phase included when it is one of them.
  Duration outside_resources_elapsed() const;

  RuntimeProgress(Duration stall_window, const Clock* clock);
  RuntimeProgress(const RuntimeProgress&) = delete;
  RuntimeProgress& operator=(const RuntimeProgress&) = delete;

 private:
  const Clock* clock_;
  const Duration stall_window_;

  mutable std::mutex mu_;
  std::optional<std::string> failure_code_;
  std::optional<RuntimeSnapshot> last_published_;
  TimePoint phase_started_at_;
  Duration outside_resources_{};
  std::shared_ptr<services::extensions::RuntimeWork> counters_;
  Phase phase_ = Phase::Connecting;

  std::mutex listener_mu_;
  Listener listener_;
};

// Held by the runtime preparation while it runs; on destruction, a record still in resources
// goes back to the phase it had before.
class ResourcesPhaseGuard {
 public:
  ResourcesPhaseGuard(RuntimeProgress::Ptr progress, Phase previous)
      : progress_(std::move(progress)), previous_(previous) {}
  ResourcesPhaseGuard(ResourcesPhaseGuard&& o) noexcept
      : progress_(std::move(o.progress_)), previous_(o.previous_) {}
  ResourcesPhaseGuard& operator=(ResourcesPhaseGuard&&) = delete;
  ~ResourcesPhaseGuard();

  const RuntimeProgress::Ptr& progress() const { return progress_; }

 private:
  RuntimeProgress::Ptr progress_;
  Phase previous_;
};

}  // namespace corvane::acp
