/*
 * Takes the compaction notices of an agent, checks them, records them and tells the trace and the
 * window what happened. The notice's mode picks the path: a manual one updates a maintenance
 * record, any other is tied to a run by its trace entry or, without a usable one, to the session.
 * An observation passes sanitize_compaction_event before it is stored, and an operation is
 * published only after it was stored. Failures differ by path: a manual one fails its maintenance,
 * a run-bound one marks the run for recovery, a session one is at most logged. The flag
 * native_compaction_supported is shared through the state and is only ever turned off here.
 */
#include "acp/compaction/notifications.h"

#include <array>
#include <limits>

#include <spdlog/spdlog.h>

#include "acp/events/emission.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/time_util.h"
#include "services/compaction/compaction_trace.h"
#include "services/compaction/maintenance_store.h"
#include "services/compaction/operation_store.h"
#include "services/redaction/redactor.h"
#include "services/run_store/managed_run.h"
#include "services/session_inputs/queue_publish.h"
#include "services/trace_store/trace_store.h"

namespace corvane::acp::compaction {

using nlohmann::json;
namespace cs = services::compaction;
namespace rs = services::run_store;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log_target("corvane::acp::compaction");
  return log;
}

// The irregularities a notice with an operation may carry; any other code makes it invalid.
// "uncorrelated_result" is absent because it comes without an operation and is handled by
// uncorrelated_result_notice.
constexpr std::array<std::string_view, 4> kAnomalies{"late_boundary", "ambiguous_result", "ambiguous_boundary",
                                                     "native_stream_lost"};

// Leases and observations hold the instance as text, so the number is turned into the same form
// before it is compared or stored.
std::string instance_text(const events::AcpSharedState& state) { return std::to_string(state.instance_id); }

// Returns null for a missing key or a non-object. A key that is present with a JSON null gives a
// valid pointer, and callers rely on that difference.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The turn the agent's trace entry names, when the entry is usable: v the integer 1, turnId a
// non-empty string, turnNo above 0, stepNo (when given) an integer. Other keys are the ordinary
// trace metadata's and are ignored.
// A JSON integer without sign or fraction, whichever way it was made.
std::optional<std::uint64_t> unsigned_value(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A number built from a signed C++ integer is stored as signed even when it is positive, so it
  // gets its own check: 5 passes and -1 is refused.
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

struct OperationTrace {
  std::string turn_id;
  std::int64_t turn_no = 0;
};

std::optional<OperationTrace> usable_trace(const std::optional<json>& entry) {
  if (!entry || !entry->is_object()) return std::nullopt;
  const json* v = member(*entry, "v");
  const json* turn_id = member(*entry, "turnId");
  const json* turn_no = member(*entry, "turnNo");
  // An empty optional is unequal to 1, so this also refuses an entry with no v or with a v that is
  // not an integer.
  if (unsigned_value(v) != 1u) return std::nullopt;
  if (!turn_id || !turn_id->is_string() || turn_id->get_ref<const std::string&>().empty()) return std::nullopt;
  if (!turn_no || !turn_no->is_number_integer()) return std::nullopt;
  // A value above the signed maximum would turn negative in the conversion below, so it is refused
  // while still unsigned.
  if (turn_no->is_number_unsigned() &&
      turn_no->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  const std::int64_t number = turn_no->get<std::int64_t>();
  if (number <= 0) return std::nullopt;
  // A null stepNo counts as not given, while 1.5 or a string makes the whole entry unusable.
  if (const json* step = member(*entry, "stepNo"); step && !step->is_null() && !step->is_number_integer())
    return std::nullopt;
  return OperationTrace{turn_id->get<std::string>(), number};
}

// The one irregularity the agent reports without an operation: a result it tied to none.
bool uncorrelated_result_notice(const json& notice) {
  const json* v = member(notice, "v");
  const json* anomaly = member(notice, "anomaly");
  const json* sequence = member(notice, "sourceSequence");
  const auto number = unsigned_value(sequence);
  // The two keys must be absent altogether: even "operationId": null disqualifies the notice. The
  // sequence must be at least 1, and the caller reads it again without a check because this test
  // has passed.
  return unsigned_value(v) == 1u && anomaly && anomaly->is_string() &&
         anomaly->get_ref<const std::string&>() == "uncorrelated_result" && !member(notice, "operationId") &&
         !member(notice, "event") && number && *number >= 1;
}

void record_trace(const CompactionReporting& reporting, services::TraceRecord record) {
  if (reporting.trace) reporting.trace->record(std::move(record));
}

void record_anomaly(const CompactionReporting& reporting, const events::AcpSharedState& state,
                    const std::string& session_id, std::uint64_t sequence) {
  const std::string instance = instance_text(state);
  // The id is made of the instance and the sequence, for example compaction:7:unassigned:3, since
  // there is no operation to name it by.
  auto record = services::TraceRecord::native_observed(
      session_id, "compaction:" + instance + ":unassigned:" + std::to_string(sequence), "compaction/anomaly",
      now_epoch_millis());
  record.runtime_instance_id = instance;
  record.summary = json{{"reason", "uncorrelated_result"}};
  record_trace(reporting, std::move(record));
}

// Call it with an operation that has been stored. An anomaly on it first turns off native
// compaction for the shared state; then the trace and the event go out, each only if its receiver
// is set.
void publish_operation(const CompactionReporting& reporting, const events::AcpSharedState& state,
                       const std::string& session_id, const cs::CompactionOperation& operation) {
  if (operation.protocol_anomaly) state.flags->native_compaction_supported.exchange(false);
  record_trace(reporting, cs::compaction_update_trace(session_id, operation, now_epoch_millis()));
  if (reporting.events) {
    events::emit_next_acp_event(*reporting.events, state, session_id,
                                events::AcpEvent{events::AcpEvent::CompactionUpdate{operation.to_value()}});
  }
}

// A run-bound compaction that could not be recorded (an unusable notice or a failed save): the
// run is marked as holding unsaved state and asks for its recovery with the compaction blocker.
Task<void> run_bound_compaction_failed(const CompactionReporting& reporting, const events::AcpSharedState& state,
                                       const std::shared_ptr<rs::ManagedRun>& run, const rs::RunLease& lease,
                                       const std::string& session_id) {
  // Marked before the database is asked, so the run in memory asks for recovery even when the flag
  // below cannot be saved. That second failure is only logged.
  run->mark_recovery_required();
  auto flagged = co_await cs::flag_run_compaction_unconfirmed(reporting.db, lease);
  if (!flagged) logger()->warn("run compaction not flagged run_id={} error={}", lease.run_id, flagged.error().text());
  if (reporting.events)
    events::emit_next_acp_event(*reporting.events, state, session_id, events::AcpEvent::error(kRunCompactionSaveFailed));
}

Task<void> manual_path(const CompactionReporting& reporting, const events::AcpSharedState& state,
                       const std::string& session_id, const json& notice) {
  auto observation =
      sanitize_compaction_event(notice, session_id, instance_text(state), std::nullopt, cs::CompactionMode::manual);
  if (!observation) {
    // A refused notice may still name its operation, and a maintenance waiting on it must not be
    // left hanging. Without a text id there is nothing to fail, and the notice is dropped.
    const json* id = member(notice, "operationId");
    if (id && id->is_string()) co_await fail_compaction_maintenance(reporting, state, id->get<std::string>());
    co_return;
  }
  // Copied now because the observation is moved into the store call, while the id is still needed
  // for the log and the failure path.
  const std::string operation_id = observation->operation_id;
  // Starting from an error sends a missing database down the same branch as a failed save.
  Result<cs::CompactionMaintenanceState> recorded = Error::bare(cs::kNotFound);
  if (reporting.db) recorded = co_await cs::record_maintenance_compaction(reporting.db, std::move(*observation));
  if (!recorded) {
    logger()->warn("manual compaction not recorded operation_id={} error={}", operation_id, recorded.error().text());
    co_await fail_compaction_maintenance(reporting, state, operation_id);
    co_return;
  }
  // A maintenance state may come back without an operation; only the maintenance event is sent
  // then.
  if (recorded->operation) publish_operation(reporting, state, session_id, *recorded->operation);
  co_await emit_compaction_maintenance(reporting, *recorded);
}

// A compaction the agent started between turns: only the standard reports tell one (the
// translator names each of its operations by the agent's compactionId and ties none to a run).
bool session_compaction_notice(const events::AcpSharedState& state, const json& notice) {
  // The id prefix counts only while the agent uses the standard reports, so a like-named id from
  // another kind of notice is not taken for a session compaction.
  if (!state.standard_compaction_reports()) return false;
  const json* id = member(notice, "operationId");
  return id && id->is_string() && id->get_ref<const std::string&>().starts_with(events::kStandardCompactionIdPrefix);
}

// Has no run and no maintenance to fail, so a missing database or a refused notice ends it
// quietly.
Task<void> session_path(const CompactionReporting& reporting, const events::AcpSharedState& state,
                        const std::string& session_id, const json& notice) {
  if (!reporting.db) co_return;
  auto observation =
      sanitize_compaction_event(notice, session_id, instance_text(state), std::nullopt, cs::CompactionMode::automatic);
  if (!observation) co_return;
  const std::string operation_id = observation->operation_id;
  auto recorded = co_await cs::record_session_compaction(reporting.db, std::move(*observation));
  if (!recorded) {
    // Nothing else waits on it: the session goes on and the history lacks this compaction.
    logger()->warn("session compaction not recorded operation_id={} error={}", operation_id, recorded.error().text());
    co_return;
  }
  publish_operation(reporting, state, session_id, *recorded);
}

Task<void> automatic_path(const CompactionReporting& reporting, const events::AcpSharedState& state,
                          const std::string& session_id, const json& notice, const std::optional<json>& entry) {
  auto trace = usable_trace(entry);
  // Without a usable trace no turn is known. The notice is then a session compaction, an
  // uncorrelated result to trace when a run is managed, or it is ignored.
  if (!trace) {
    if (session_compaction_notice(state, notice)) {
      co_await session_path(reporting, state, session_id, notice);
      co_return;
    }
    if (state.managed_run && uncorrelated_result_notice(notice))
      record_anomaly(reporting, state, session_id, *unsigned_value(member(notice, "sourceSequence")));
    co_return;
  }
  const std::string instance = instance_text(state);
  std::shared_ptr<rs::ManagedRun> correlated;
  std::optional<rs::RunLease> lease;
  if (state.managed_run) {
    rs::RunLease held = state.managed_run->event_context().lease;
    // Both the run and the instance must match. A notice about an earlier turn, or a lease held by
    // another instance, leaves correlated and lease empty, so a failure cannot mark the current
    // run.
    if (held.run_id == trace->turn_id && held.instance_id == instance) {
      correlated = state.managed_run;
      lease = std::move(held);
    }
  }
  // From here on a database is present, which run_bound_compaction_failed needs, as it passes it
  // on without a check.
  if (!reporting.db) co_return;
  // With a correlated run, the run's lease names this same instance and turn: one observation
  // serves the fenced merge and the run-bound recording.
  auto observation =
      sanitize_compaction_event(notice, session_id, instance, trace->turn_id, cs::CompactionMode::automatic);
  if (!observation) {
    if (correlated)
      co_await run_bound_compaction_failed(reporting, state, correlated, *lease, session_id);
    co_return;
  }
  // Read before the call: the observation is moved in the same argument list, whose order of
  // evaluation is not fixed.
  const bool continues = observation->continues;
  auto outcome = co_await cs::record_turn_compaction(reporting.db, std::move(*observation), lease, continues);
  // A fenced result comes first and is published even when no managed run matches the trace.
  if (outcome && outcome->fenced) {
    publish_operation(reporting, state, session_id, *outcome->fenced);
    co_return;
  }
  // With no matching run there is nothing to publish or to mark for recovery, so a failed
  // recording ends here too.
  if (!correlated) co_return;
  // Two layers are opened: whether a run-bound recording was made at all, and whether it
  // succeeded.
  if (outcome && outcome->run && *outcome->run) {
    publish_operation(reporting, state, session_id, **outcome->run);
    co_return;
  }
  // The error comes from the call itself or from the run's own recording. The second case counts
  // on run being filled when a lease was passed and nothing was fenced.
  const std::string error = !outcome ? outcome.error().text() : outcome->run->error().text();
  logger()->warn("run-bound compaction not saved run_id={} error={}", lease->run_id, error);
  co_await run_bound_compaction_failed(reporting, state, correlated, *lease, session_id);
}

}  // namespace

// Turns an agent's notice into an observation or refuses it as a whole. The session, instance and
// run come from the caller, never from the notice, so an agent cannot file a compaction under
// another session.
Result<cs::CompactionObservation> sanitize_compaction_event(const json& notice, std::string_view session_id,
                                                            std::string_view instance_id,
                                                            std::optional<std::string> run_id,
                                                            cs::CompactionMode expected_mode) {
  auto invalid = [] { return Error::bare(kInvalidObservation); };
  if (!notice.is_object() && !notice.is_array()) return invalid();
  auto read = cs::CompactionNotification::read_json(notice);
  if (!read) return invalid();
  cs::CompactionNotification& n = *read;
  // Version 1, a named operation and counters from 1 up are required. The mode must match the
  // caller's path, so a notice with an unexpected mode is refused even though it was routed here.
  if (n.v != 1 || n.operation_id.empty() || n.generation < 1 || n.source_sequence < 1 || n.mode != expected_mode)
    return invalid();
  if (!parse_rfc3339(n.observed_at)) return invalid();
  if (n.anomaly) {
    bool known = false;
    for (auto code : kAnomalies) known = known || *n.anomaly == code;
    if (!known) return invalid();
  }
  using Kind = cs::CompactionEventKind::Kind;
  // Only a fence event may announce that the turn continues, and not one with a verified skip.
  if (n.continues && (n.event.kind != Kind::fence || n.event.verified_skip)) return invalid();
  if (!n.continues && n.event.kind == Kind::failed && n.event.reason) {
    // Redaction runs before the cut: shortening first could split a secret so that the redactor no
    // longer recognises its remains.
    const std::string redacted = services::redact_diagnostic_text(*n.event.reason);
    n.event.reason = std::string(truncate_chars(redacted, kMaxFailureReasonChars));
  }
  cs::CompactionObservation o;
  o.event = std::move(n.event);
  o.operation_id = std::move(n.operation_id);
  o.session_id = std::string(session_id);
  o.instance_id = std::string(instance_id);
  o.observed_at = std::move(n.observed_at);
  o.run_id = std::move(run_id);
  o.generation = n.generation;
  o.source_sequence = n.source_sequence;
  o.mode = n.mode;
  o.continues = n.continues;
  return o;
}

bool is_compaction_notice(const protocol::SessionNotification& notification, bool standard_reports) {
  // The key alone decides; its content is checked later, when the notice is handled.
  if (notification.meta && notification.meta->is_object() && notification.meta->contains("corvaneCompaction"))
    return true;
  if (standard_reports && std::holds_alternative<protocol::CompactionUpdate>(notification.update)) return true;
  const auto* usage = std::get_if<protocol::UsageUpdate>(&notification.update);
  // A usage update counts only with both figures non-zero: used 0 of size 200000 does not.
  return usage && usage->used != 0 && usage->size != 0;
}

Task<void> emit_compaction_maintenance(const CompactionReporting& reporting,
                                       const cs::CompactionMaintenanceState& state) {
  // A closed record lets the session go before the window hears of it: a send made on the event
  // must not meet the compaction's hold still on the session.
  const cs::CompactionMaintenance& record = state.maintenance;
  if (record.closed && reporting.finish_compaction_run)
    co_await reporting.finish_compaction_run(record.session_id, record.operation_id);
  if (reporting.events) reporting.events->emit(kMaintenanceEvent, json::parse(state.to_json_text()));
  // Wakes the waiter only after the session was released and the event sent.
  if (reporting.moved) reporting.moved->notify_one();
  if (reporting.events && reporting.db)
    co_await services::session_queue::publish_queue_state(*reporting.events, reporting.db, record.session_id,
                                                          reporting.trace);
}

Task<void> fail_compaction_maintenance(const CompactionReporting& reporting, const events::AcpSharedState& state,
                                       std::string operation_id) {
  // Done first and without conditions, so native compaction is off even when there is no database
  // or the marking fails. The error event at the end is likewise sent in either case.
  state.flags->native_compaction_supported.exchange(false);
  if (reporting.db) {
    auto marked = co_await cs::mark_compaction_instance_changed(reporting.db, operation_id, instance_text(state));
    if (marked) {
      co_await emit_compaction_maintenance(reporting, *marked);
    } else {
      logger()->warn("compaction not marked uncertain operation_id={} error={}", operation_id, marked.error().text());
    }
  }
  if (reporting.events)
    reporting.events->emit(kErrorEvent, json{{"operationId", operation_id}, {"message", kUnconfirmedMessage}});
}

Task<void> handle_compaction_notification(const CompactionReporting& reporting, const events::AcpSharedState& state,
                                          std::string session_id, json notice, std::optional<json> trace) {
  const json* mode = member(notice, "mode");
  // A missing mode, or one that is not text, goes to the automatic path, where the check against
  // the expected mode still applies.
  if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "manual") {
    co_await manual_path(reporting, state, session_id, notice);
  } else {
    co_await automatic_path(reporting, state, session_id, notice, trace);
  }
}

namespace {

// A plain function, so that the coroutine's frame owns its arguments.
Task<void> handle_owned(CompactionReporting reporting, events::AcpSharedState state, std::string session_id,
                        json notice, std::optional<json> trace) {
  // The waiter to wake belongs to this session's state, so it replaces whatever the shared
  // reporting held. The handler takes references to these arguments, and they live in this frame
  // until the await ends.
  reporting.moved = state.maintenance_moved;
  co_await handle_compaction_notification(reporting, state, std::move(session_id), std::move(notice),
                                          std::move(trace));
}

}  // namespace

// Binds the reporting once for all later notices. Each call copies it into a new coroutine, so
// overlapping notices do not share one and the returned task does not depend on the lambda's
// captures.
decltype(events::NotificationSeams::compaction_notice) compaction_notice_seam(CompactionReporting reporting) {
  return [reporting = std::move(reporting)](events::AcpSharedState state, std::string session_id, json notice,
                                            std::optional<json> trace) {
    return handle_owned(reporting, std::move(state), std::move(session_id), std::move(notice), std::move(trace));
  };
}

}  // namespace corvane::acp::compaction
