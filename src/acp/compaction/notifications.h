// The agent's compaction notices, recorded and shown: the checks of a notice, the manual path
// (a compaction answering "/compact", recorded against its maintenance record), the automatic
// path (a compaction the agent started inside a turn, recorded only against the run its trace
// names), and the two steps that publish a maintenance record's state to the window.
//
// Every stored operation becomes a trace record ("compaction/update", source key
// "compaction:<instance>:<operation>:<revision>") and a `compaction_update` {operation} on the
// connection's event stream, also when the store left it unchanged. An operation carrying a
// protocol anomaly clears the connection's native compaction flag, so that a broken runtime
// never takes a second "/compact". A run-bound recording that fails marks the run for recovery
// with the compaction blocker and shows "RUN_CHECKPOINT_SAVE_FAILED: ..." as an error event.
// Nothing here fails the worker: every failure is an event, a record or a log line.
//
// Other names of the same steps: `is_native_compaction_notification` = is_compaction_notice;
// `ManagedRun::record_compaction` = record_run_bound_compaction (the managed run is the
// worker's, the store is the compaction subsystem's, so the step sits beside its callers).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/events/notification_handler.h"
#include "acp/events/shared_state.h"
#include "acp/protocol/session_update.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "services/run_records/compaction_records.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class Database;
class TraceStore;
}  // namespace corvane::services

namespace corvane::acp::compaction {

inline constexpr const char* kInvalidObservation = "COMPACTION_INVALID_OBSERVATION";
inline constexpr const char* kRunCompactionSaveFailed =
    "RUN_CHECKPOINT_SAVE_FAILED: 压缩状态尚未持久确认，请保留当前会话并核对执行";
inline constexpr const char* kUnconfirmedMessage = "压缩状态尚未确认，请核对原执行";
inline constexpr std::string_view kMaintenanceEvent = "compaction://maintenance";
inline constexpr std::string_view kErrorEvent = "compaction://error";
inline constexpr std::size_t kMaxFailureReasonChars = 2048;

// What publishing needs; one value is shared by a connection's notice seam and its worker.
struct CompactionReporting {
  EventSink* events = nullptr;
  std::shared_ptr<services::Database> db;
  std::shared_ptr<services::TraceStore> trace;  // absent: no trace records
  // Ends the pool's bookkeeping of a closed record's compaction run (absent: nothing to end).
  std::function<Task<void>(std::string session_id, std::string operation_id)> finish_compaction_run;
  // Woken after every record emitted, so that whoever waits for the record to move (a context
  // transition waiting for its compaction) reads it again (absent: nobody waits).
  std::shared_ptr<Notify> moved;
};

// A notice checked into an observation for this session, instance and run; any failure is the
// bare "COMPACTION_INVALID_OBSERVATION".
Result<services::compaction::CompactionObservation> sanitize_compaction_event(
    const nlohmann::json& notice, std::string_view session_id, std::string_view instance_id,
    std::optional<std::string> run_id, services::compaction::CompactionMode expected_mode);

// What the compaction turn hands to the notification handler: a Corvane compaction notice, the
// standard compaction update of an agent that reports compactions that way, or a usage update
// with both numbers above zero.
bool is_compaction_notice(const protocol::SessionNotification& notification, bool standard_reports);

// Sends "compaction://maintenance", ends the run bookkeeping of a closed record and publishes
// the session's queue.
Task<void> emit_compaction_maintenance(const CompactionReporting& reporting,
                                       const services::compaction::CompactionMaintenanceState& state);

// The request's outcome is in doubt: the native flag is cleared, the record marked uncertain
// (published when that succeeds) and "compaction://error" sent in every case.
Task<void> fail_compaction_maintenance(const CompactionReporting& reporting,
                                       const events::AcpSharedState& state, std::string operation_id);

// One notice, recorded and published; awaited before the next notification is read.
Task<void> handle_compaction_notification(const CompactionReporting& reporting,
                                          const events::AcpSharedState& state, std::string session_id,
                                          nlohmann::json notice, std::optional<nlohmann::json> trace);

// The notification handler's seam over handle_compaction_notification.
decltype(events::NotificationSeams::compaction_notice) compaction_notice_seam(CompactionReporting reporting);

}  // namespace corvane::acp::compaction
