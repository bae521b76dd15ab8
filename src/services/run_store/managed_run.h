// The in-memory owner handle of a running run, held by the agent connection that executes it.
//
// A ManagedRun carries the run's current event context (its lease names the run, the leg and
// the agent instance every store call acts for), the markers of what is known to be stored,
// and the flag that the turn's outcome needs recovery. It is shared (std::shared_ptr) between
// the session worker, the permission registry and their deadline tasks; all of them see the
// same state.
//
// observe_update is the streaming path: the session worker calls it for every agent update of
// the turn, one at a time, in arrival order. It keeps three facts durable: the legacy
// question a question tool asks, the highest step reached (lastStepNo) and whether the run
// produced output or tool effects. The markers bound the store calls: a step at or below
// persisted_step and effect bits already in persisted_effects cause none, so an update that
// changes nothing costs no database work beyond the tool-call registration that every tool
// call and tool call update goes through. A failed store call sets recovery_required and
// answers the store's error; the markers then stay as they were.
//
// update_pending_response is the permission path's mark for an answer whose result cannot be
// confirmed: it sets recovery_required first (and keeps it set whatever happens), then puts the
// run under recovery in the store (mark_run_answer_uncertain, recovery_marks.h; the permission
// path's description calls that operation mark_run_response_pending).
//
// Markers only rise: persisted_step by atomic maximum after a successful step note,
// persisted_effects by atomic OR after a successful effect note, recovery_required is only ever
// set. While recovery_required is set the run's terminal recording refuses with
// kRecoveryRequiredText. The event context is replaced only as a whole, under its lock, which is
// held for the copy or the replacement and never across an await.
//
// record_terminal writes how the turn ended (refused while recovery_required is set; a second
// call after a recorded terminal writes nothing), then replaces the context with the one the
// stored checkpoint gives, hands the run's steering inputs to their listener and publishes the
// session's queue. finish_turn reports a failed turn: for a retryable failure it first asks the
// store for a retry offer, otherwise (or without an offer) it records the terminal "error" and
// reports the text; every outcome is one error text handed to the caller's emitter.
//
// Thread safety: every member may be called from any thread. observe_update must not run twice
// at once for one run (one update at a time); the other members may run beside it. The
// asynchronous members borrow their arguments (store, calls, update) and the managed run itself
// until the returned task completes: hold the shared_ptr across the await.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"
#include "services/run_store/run_inputs.h"
#include "services/run_records/run_records.h"
#include "services/run_store/run_store.h"
#include "services/run_store/turn_event_log.h"

namespace corvane {
struct EventSink;
namespace services {
class TraceStore;
}
}  // namespace corvane

namespace corvane::services::run_store {

inline constexpr const char* kRecoveryRequiredText = "RUN_RECOVERY_REQUIRED: 部分输出未能持久记录";

// Effect bits of an update (persisted_effects uses the same bits).
inline constexpr std::uint64_t kEffectOutput = 1;       // hasOutput
inline constexpr std::uint64_t kEffectToolEffects = 2;  // hasToolEffects

// The tool's name is the first white-space separated word of the title, lower-cased; a question
// tool is "question", "ask_question", or "mcp__<server>__<tool>" with a non-empty server (split
// at the last "__") and one of those two tool names.
bool is_legacy_question_tool(std::string_view title);

// The question a question call's raw input asks: the member "question" when present, else
// "text"; a JSON string raw input is parsed (strictly) first. The text must not be blank; it is
// kept as given. Options are the member "options" unless missing or null.
struct LegacyQuestion {
  std::string text;
  std::optional<nlohmann::json> options;
};
std::optional<LegacyQuestion> extract_legacy_question(const nlohmann::json& raw_input);

// The effect bits of one ACP session update (the object that carries "sessionUpdate").
std::uint64_t update_effect_bits(const nlohmann::json& update);

// The legacy-question store operations observe_update calls. The defaults (legacy_question_calls)
// are the legacy-question store's (legacy.h); tests and benchmarks may substitute their own. An
// empty member skips its step (a run that is not observed for legacy questions).
struct LegacyQuestionCalls {
  // Registers a tool call of the run (question call or not); true when it is the run's current
  // legacy question call. Refuses with "LEGACY_QUESTION_CLOSED" unless the run is running
  // without a terminal event.
  std::function<Task<Result<bool>>(RunLease lease, std::string call_id, bool question_call)>
      register_call;
  // Records the question of the current call; the store leaves an equal question unchanged.
  std::function<Task<Status>(RunLease lease, std::string call_id, std::string text,
                             std::optional<nlohmann::json> options)>
      record_question;
};

// What a new managed run already knows to be stored (nothing, unless its creator knows more).
struct RunMarkers {
  std::uint64_t persisted_step = 0;
  std::uint64_t persisted_effects = 0;
};

class ManagedRun {
 public:

  // Built from the context the dispatch's binding produced. The next step starts at the
  // context's stepOffset + 1 (at the largest value it stays there).
  static std::shared_ptr<ManagedRun> create(RunEventContext context, RunMarkers markers = {});

  ManagedRun(const ManagedRun&) = delete;
  ManagedRun& operator=(const ManagedRun&) = delete;
  ~ManagedRun();

  // The events the window was sent for this run (turn_event_log.h), listed by run id while
  // this managed run lives.
  TurnEventLog& turn_events() { return *turn_events_; }

  // A copy of the whole context, taken under the read lock.
  RunEventContext event_context() const;
  RunLease lease() const;
  // Replaces the context as a whole (after an input acknowledgement or a terminal record).
  void replace_event_context(RunEventContext context);

  std::uint64_t persisted_step() const { return persisted_step_.load(); }
  std::uint64_t persisted_effects() const { return persisted_effects_.load(); }
  bool recovery_required() const { return recovery_required_.load(); }
  // Sets recovery_required; answers whether it was set before.
  bool mark_recovery_required() { return recovery_required_.exchange(true); }

  // The session worker's own counters; nothing here reads or changes them.
  std::atomic<std::uint64_t>& event_counter() { return counter_; }
  std::atomic<std::uint64_t>& next_step() { return next_step_; }

  // Observes one agent update of the turn with its step number. Success, or the failing store
  // call's error (recovery_required is then set and the rest of the update is skipped).
  Task<Status> observe_update(RunStore& store, const LegacyQuestionCalls& legacy,
                              std::uint64_t step, const nlohmann::json& update);

  // Marks the run for recovery because an answer's result cannot be confirmed.
  Task<Status> update_pending_response(RunStore& store);

 private:
  ManagedRun(RunEventContext context, RunMarkers markers);

  mutable std::shared_mutex context_mutex_;
  RunEventContext context_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::uint64_t> next_step_{0};
  std::atomic<std::uint64_t> persisted_step_{0};
  std::atomic<std::uint64_t> persisted_effects_{0};
  std::atomic<bool> recovery_required_{false};
  std::shared_ptr<TurnEventLog> turn_events_;
};

// What the terminal write tells the run's neighbours. Empty members are skipped.
struct TerminalNeighbours {
  // The run's steering inputs after the terminal (for their trace rows and chat://steering).
  std::function<void(const SteeringView&)> steering_listed;
  // Publishes the session's queue (chat://queue).
  std::function<Task<void>(std::string session_id)> publish_queue;
};

// The neighbours of the application: trace rows and events through `trace` and `events`, the
// queue read from `db`. Both must outlive every use of the result.
TerminalNeighbours terminal_neighbours(TraceStore& trace, EventSink& events,
                                       std::shared_ptr<Database> db);

// Records the turn's terminal. `keep_output` is the caller's keep flag; a stored run that has
// output keeps it whatever the caller says.
Task<Status> record_terminal(const std::shared_ptr<ManagedRun>& run, RunStore& store,
                             const TerminalNeighbours& neighbours, RunTerminalReason reason,
                             bool keep_output);

inline constexpr const char* kTerminalSaveFailedText =
    "RUN_CHECKPOINT_SAVE_FAILED: 执行结果尚未持久保存，请保留当前会话";

// Reports a failed turn with `error_text`. `run` may be null (a turn outside a recorded run):
// the text is emitted as it stands and nothing is stored. `emit_error` is called exactly once.
// `reason` is the terminal a turn without a retry offer records: "error" for a failure the
// agent reported, "disconnected" for a turn its agent's death cut short.
Task<void> finish_turn(const std::shared_ptr<ManagedRun>& run, RunStore* store,
                       const TerminalNeighbours& neighbours, std::string error_text,
                       std::function<void(std::string)> emit_error,
                       RunTerminalReason reason = RunTerminalReason::error);

// The legacy-question store's operations on `store`.
LegacyQuestionCalls legacy_question_calls(RunStore& store);

}  // namespace corvane::services::run_store
