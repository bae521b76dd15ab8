// Start-up stage records of an agent instance, and the worker's trace markers.
//
// Each start-up step (the process start, then the session worker's protocol steps) writes an
// "acp_startup_stage" record when it starts and one when it completes; a step that fails or is
// cancelled drops its guard, which writes "unfinished" with the time spent so far. Records go
// to the agent diagnostic log (services/diagnostics/diagnostic_records.h) with the context
// {no batch, instance, generation}, so the lines of successive instances of one session can be
// told apart.
//
// Recording never fails or blocks its caller: a full diagnostic queue drops the line and counts
// it. Guards are owned by the task running the step; the "process_start" guard is shared
// between the launch and the spawn notification through a StartupTraceSlot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/timeouts.h"

namespace corvane::services {
class TraceStore;
}

namespace corvane::acp {

enum class StartupPhase : std::uint8_t {
  ProcessStart = 0,
  Initialize = 1,
  Authenticate = 2,
  Resources = 3,
  SessionLoad = 4,
  SessionNew = 5,
  ReplayDrain = 6,
  SetModel = 7,
  Ready = 8,
};

// "process_start", "initialize", "authenticate", "resources", "session_load", "session_new",
// "replay_drain", "set_model", "ready".
std::string_view startup_phase_text(StartupPhase phase);

inline constexpr std::string_view kStageSpawned = "spawned";
inline constexpr std::string_view kStageStarted = "started";
inline constexpr std::string_view kStageCompleted = "completed";
inline constexpr std::string_view kStageUnfinished = "unfinished";

// The record body: {"child_pid", "client_pid", "elapsed_ms", "event": "acp_startup_stage",
// "generation", "instance", "phase", "status", "timestamp_ms"} (keys in byte order);
// child_pid null when absent; timestamp_ms 0 for a wall clock before 1970.
nlohmann::json startup_stage_payload(std::uint64_t instance, std::uint64_t generation,
                                     StartupPhase phase, std::string_view status,
                                     std::uint64_t elapsed_ms, SystemTime now,
                                     std::optional<pid_t> child_pid);

class StartupTrace {
 public:
  // Records "started" and returns the guard of the running phase. `log_name` is the file in
  // the private folder (normally kAgentDiagnosticLog).
  static StartupTrace started(std::string log_name, std::uint64_t instance,
                              std::uint64_t generation, StartupPhase phase);
  // Records "completed"; the guard is consumed and writes nothing more.
  static void completed(StartupTrace guard);
  // Records "spawned" for "process_start" with the child's pid; leaves no guard.
  static void spawned(std::string_view log_name, std::uint64_t instance, std::uint64_t generation,
                      pid_t child_pid);

  StartupTrace(StartupTrace&& o) noexcept;
  StartupTrace& operator=(StartupTrace&&) = delete;
  StartupTrace(const StartupTrace&) = delete;
  ~StartupTrace();  // "unfinished" unless completed

  // Writes one record of this guard's phase with `status`.
  void record(std::string_view status, std::optional<pid_t> child_pid = std::nullopt) const;

  StartupPhase phase() const { return phase_; }
  std::uint64_t instance() const { return instance_; }
  std::uint64_t generation() const { return generation_; }

 private:
  StartupTrace(std::string log_name, std::uint64_t instance, std::uint64_t generation,
               StartupPhase phase);

  std::string log_name_;
  TimePoint started_at_;
  std::uint64_t instance_ = 0;
  std::uint64_t generation_ = 0;
  bool finished_ = false;
  StartupPhase phase_ = StartupPhase::ProcessStart;
};

// Where the launch parks the "process_start" guard until the spawn notification arrives.
// Thread-safe.
class StartupTraceSlot {
 public:
  void put(StartupTrace guard);
  // Completes the parked guard (if any), then records "spawned" with the child's pid.
  void on_spawned(std::string_view log_name, std::uint64_t instance, std::uint64_t generation,
                  pid_t child_pid);

 private:
  std::mutex mu_;
  std::optional<StartupTrace> guard_;
};

// Hands the trace store one marker of the worker (time source "native_observed", as every record the trace store takes). A null store
// drops it, as a closed store does.
void build_worker_trace_record(services::TraceStore* store, std::string session_id,
                               std::string source_key, std::int64_t occurred_at_ms,
                               std::string event_type);

}  // namespace corvane::acp
