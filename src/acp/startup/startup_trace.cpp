/*
 * Turns the steps of an agent start-up into timed diagnostic records. StartupTrace is a scope
 * guard: started writes the opening record, completed consumes the guard and writes the closing
 * one, and destruction without that writes "unfinished". record and spawned both go through
 * emit_stage, which builds the body with startup_stage_payload. StartupTraceSlot passes a guard
 * between two callers under its own lock and writes records after releasing it.
 */
#include "acp/startup/startup_trace.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "services/diagnostics/diagnostic_records.h"
#include "services/trace_store/trace_store.h"

namespace corvane::acp {

namespace {

// Stamps the wall-clock time here, while the elapsed time comes from the caller, measured on the
// steady clock, so a clock adjustment cannot distort a duration.
void emit_stage(std::string_view log_name, std::uint64_t instance, std::uint64_t generation,
                StartupPhase phase, std::string_view status, std::uint64_t elapsed_ms,
                std::optional<pid_t> child_pid) {
  services::DiagnosticContext context{std::nullopt, instance, generation};
  services::emit_diagnostic_record(
      log_name, context,
      startup_stage_payload(instance, generation, phase, status, elapsed_ms,
                            std::chrono::system_clock::now(), child_pid));
}

}  // namespace

std::string_view startup_phase_text(StartupPhase phase) {
  switch (phase) {
    case StartupPhase::ProcessStart:
      return "process_start";
    case StartupPhase::Initialize:
      return "initialize";
    case StartupPhase::Authenticate:
      return "authenticate";
    case StartupPhase::Resources:
      return "resources";
    case StartupPhase::SessionLoad:
      return "session_load";
    case StartupPhase::SessionNew:
      return "session_new";
    case StartupPhase::ReplayDrain:
      return "replay_drain";
    case StartupPhase::SetModel:
      return "set_model";
    case StartupPhase::Ready:
      return "ready";
  }
  return "ready";
}

nlohmann::json startup_stage_payload(std::uint64_t instance, std::uint64_t generation,
                                     StartupPhase phase, std::string_view status,
                                     std::uint64_t elapsed_ms, SystemTime now,
                                     std::optional<pid_t> child_pid) {
  const auto since_epoch = now.time_since_epoch();
  // A negative count cast to unsigned would turn -1 ms into 18446744073709551615, so times before
  // the epoch are cut to 0.
  const std::uint64_t timestamp_ms =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  nlohmann::json j = nlohmann::json::object();
  j["child_pid"] = child_pid ? nlohmann::json(static_cast<std::int64_t>(*child_pid))
                             : nlohmann::json(nullptr);
  j["client_pid"] = static_cast<std::int64_t>(::getpid());
  j["elapsed_ms"] = elapsed_ms;
  j["event"] = "acp_startup_stage";
  j["generation"] = generation;
  j["instance"] = instance;
  j["phase"] = std::string(startup_phase_text(phase));
  j["status"] = std::string(status);
  j["timestamp_ms"] = timestamp_ms;
  return j;
}

// Starts the clock but writes nothing; started adds the opening record.
StartupTrace::StartupTrace(std::string log_name, std::uint64_t instance, std::uint64_t generation,
                           StartupPhase phase)
    : log_name_(std::move(log_name)),
      started_at_(SteadyClock::now()),
      instance_(instance),
      generation_(generation),
      phase_(phase) {}

StartupTrace::StartupTrace(StartupTrace&& o) noexcept
    : log_name_(std::move(o.log_name_)),
      started_at_(o.started_at_),
      instance_(o.instance_),
      generation_(o.generation_),
      finished_(std::exchange(o.finished_, true)),
      phase_(o.phase_) {}

StartupTrace::~StartupTrace() {
  if (!finished_) record(kStageUnfinished);
}

StartupTrace StartupTrace::started(std::string log_name, std::uint64_t instance,
                                   std::uint64_t generation, StartupPhase phase) {
  StartupTrace guard(std::move(log_name), instance, generation, phase);
  guard.record(kStageStarted);
  return guard;
}

// Taking the guard by value ends its life here. The flag is set before the record is written, so
// the destructor adds nothing, even if writing throws.
void StartupTrace::completed(StartupTrace guard) {
  guard.finished_ = true;
  guard.record(kStageCompleted);
}

// Elapsed time is 0 because no guard, and so no start time, belongs to this record.
void StartupTrace::spawned(std::string_view log_name, std::uint64_t instance,
                           std::uint64_t generation, pid_t child_pid) {
  emit_stage(log_name, instance, generation, StartupPhase::ProcessStart, kStageSpawned, 0,
             child_pid);
}

// Leaves finished_ alone, so a status written through here does not close the guard; the elapsed
// time runs from the guard's construction.
void StartupTrace::record(std::string_view status, std::optional<pid_t> child_pid) const {
  emit_stage(log_name_, instance_, generation_, phase_, status,
             whole_ms(SteadyClock::now() - started_at_), child_pid);
}

void StartupTraceSlot::put(StartupTrace guard) {
  std::optional<StartupTrace> replaced;  // writes its "unfinished" after the lock is released
  std::lock_guard lk(mu_);
  if (guard_) {
    // Moved out with emplace because StartupTrace deletes its assignment operators.
    replaced.emplace(std::move(*guard_));
    guard_.reset();
  }
  guard_.emplace(std::move(guard));
}

void StartupTraceSlot::on_spawned(std::string_view log_name, std::uint64_t instance,
                                  std::uint64_t generation, pid_t child_pid) {
  std::optional<StartupTrace> guard;
  {
    std::lock_guard lk(mu_);
    if (guard_) {
      guard.emplace(std::move(*guard_));
      // Moving from an optional's value leaves it engaged. Without the reset, a second
      // notification would find the emptied guard and record another completion for it.
      guard_.reset();
    }
  }
  // Runs outside the lock, so recording never holds up put, and before the spawned record, so the
  // stage's completion is handed over first.
  if (guard) StartupTrace::completed(std::move(*guard));
  StartupTrace::spawned(log_name, instance, generation, child_pid);
}

// The strings are taken by value and moved on into the record; with a null store they are simply
// destroyed.
void build_worker_trace_record(services::TraceStore* store, std::string session_id,
                               std::string source_key, std::int64_t occurred_at_ms,
                               std::string event_type) {
  if (!store) return;
  store->record(services::TraceRecord::native_observed(std::move(session_id), std::move(source_key),
                                                       std::move(event_type), occurred_at_ms));
}

}  // namespace corvane::acp
