// The table session_compaction_maintenance: the one writer of its rows.
//
// A maintenance record holds its session while it is open (closed = 0; the partial unique index
// allows one per session): no run is admitted, no prompt taken and the queue does not dispatch.
// Every step below is one transaction ("BEGIN DEFERRED" ... "COMMIT", a savepoint inside a
// caller's): it loads the record ("COMPACTION_NOT_FOUND" when absent), checks it in the order
// given, saves it under the revision it read when it changed, and answers the record with the
// compaction operation of the same id. An error leaves everything as it was: the record, the
// queue pause and the fencing of the operation.
//
// Other names of the same steps: mark_compaction_not_dispatched = close_undispatched_compaction,
// mark_compaction_instance_changed = mark_compaction_uncertain, begin_compaction_recovery =
// mark_compaction_recovery_required, interrupt_compaction_maintenance =
// finish_interrupted_compaction, settle_compaction_maintenance = settle_ended_maintenance,
// maintenance_with_operation = load_maintenance_state, compaction_maintenance_state =
// load_compaction_maintenance_state (lookup_compaction_request is the same read answering none).
//
// The steps, their checks (first failing decides) and their changes:
//   begin        "COMPACTION_ID_REQUIRED"; the same id with another session, fingerprint or
//                transition "COMPACTION_REQUEST_CONFLICT", the same request answers the stored
//                record unchanged; a new transition with a target runtime or parent
//                "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED", then the transition's checks
//                (context_transition_record.h); "RUN_SESSION_UNAVAILABLE"; a manual request of a
//                session without messages "COMPACTION_NOTHING_TO_COMPACT: 会话还没有消息，没有可压缩的
//                内容"; "COMPACTION_MAINTENANCE_BUSY:
//                会话仍在执行、维护或等待回答" -> a new row at revision 1
//   bind owner   "COMPACTION_MAINTENANCE_STALE" (closed, dispatched, recovery pending, another
//                revision, an instance already bound, an empty instance); a process group with
//                pgid < 2, no start time, a boot id that is not a non-nil UUID, or with a job
//                name: "RUN_OWNER_IDENTITY_INVALID" -> instance and owner set
//   dispatched   "COMPACTION_INSTANCE_CHANGED"; "COMPACTION_ALREADY_DISPATCHED" (closed,
//                dispatched, recovery pending); "CONTEXT_TRANSITION_INVALID_PHASE" -> dispatched
//   end          "COMPACTION_INSTANCE_CHANGED"; "COMPACTION_NOT_DISPATCHED"; closed or ended:
//                unchanged; with `require_confirmation` the operation must be a fenced,
//                anomaly-free manual one of this instance and session without run whose status
//                is an outcome, and the record not recovery pending ("COMPACTION_END_UNCONFIRMED")
//                -> requestEnded, then settled
//   not dispatched  closed: unchanged; "COMPACTION_DELIVERY_UNCERTAIN"; "COMPACTION_RECOVERY_PENDING"
//                -> closed, error "压缩准备未完成，原生命令尚未派发", queue paused
//                "compaction_not_dispatched"
//   instance changed  "COMPACTION_INSTANCE_CHANGED"; closed or pending: unchanged -> recovery
//                pending, error "压缩执行或保存尚未确认，请核对原实例", queue paused
//                "compaction_recovery_required"
//   begin recovery  closed: unchanged; "COMPACTION_RECOVERY_STALE"; pending: unchanged ->
//                recovery pending, error "正在核对压缩原执行，维护占用保持中", queue paused
//                "compaction_recovery_required"
//   interrupt    closed: unchanged; "COMPACTION_RECOVERY_STALE" -> the operation fenced as
//                interrupted, a transition cancelled, closed, recoveryPending cleared, error
//                "原压缩执行已结束，保留已确认的上下文证据" (dispatched) or "压缩准备已结束，原生命令
//                未派发", queue paused "compaction_interrupted"
// Every save: "COMPACTION_REVISION_OVERFLOW" (revision at 2^63-1), "COMPACTION_MAINTENANCE_STALE"
// (the row moved on). Every load: "COMPACTION_MAINTENANCE_INVALID" (columns and JSON disagree),
// the JSON reader's text for a record that does not read. A stored "configuration_changed"
// pause reason is never replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/run_records/compaction_records.h"
#include "services/run_records/run_records.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::compaction {

// ---- codes and texts -------------------------------------------------------------------------

inline constexpr const char* kMaintenanceInvalid = "COMPACTION_MAINTENANCE_INVALID";
inline constexpr const char* kMaintenanceStale = "COMPACTION_MAINTENANCE_STALE";
inline constexpr const char* kMaintenanceMissing = "COMPACTION_MAINTENANCE_MISSING";
inline constexpr const char* kIdRequired = "COMPACTION_ID_REQUIRED";
inline constexpr const char* kRequestConflict = "COMPACTION_REQUEST_CONFLICT";
inline constexpr const char* kSessionUnavailable = "RUN_SESSION_UNAVAILABLE";
inline constexpr const char* kMaintenanceBusyCode = "COMPACTION_MAINTENANCE_BUSY";
inline constexpr const char* kMaintenanceBusyBegin = "会话仍在执行、维护或等待回答";
inline constexpr const char* kNothingToCompactCode = "COMPACTION_NOTHING_TO_COMPACT";
inline constexpr const char* kNothingToCompact = "会话还没有消息，没有可压缩的内容";
inline constexpr const char* kOwnerIdentityInvalid = "RUN_OWNER_IDENTITY_INVALID";
inline constexpr const char* kAlreadyDispatched = "COMPACTION_ALREADY_DISPATCHED";
inline constexpr const char* kTransitionInvalidPhase = "CONTEXT_TRANSITION_INVALID_PHASE";
inline constexpr const char* kNotDispatched = "COMPACTION_NOT_DISPATCHED";
inline constexpr const char* kEndUnconfirmed = "COMPACTION_END_UNCONFIRMED";
inline constexpr const char* kDeliveryUncertain = "COMPACTION_DELIVERY_UNCERTAIN";
inline constexpr const char* kRecoveryPending = "COMPACTION_RECOVERY_PENDING";
inline constexpr const char* kRecoveryStale = "COMPACTION_RECOVERY_STALE";

inline constexpr const char* kErrorNotDispatched = "压缩准备未完成，原生命令尚未派发";
inline constexpr const char* kErrorUncertain = "压缩执行或保存尚未确认，请核对原实例";
inline constexpr const char* kErrorRecovering = "正在核对压缩原执行，维护占用保持中";
inline constexpr const char* kErrorEndedAfterDispatch = "原压缩执行已结束，保留已确认的上下文证据";
inline constexpr const char* kErrorEndedBeforeDispatch = "压缩准备已结束，原生命令未派发";

inline constexpr const char* kPauseNotConfirmed = "compaction_not_confirmed";
inline constexpr const char* kPauseNotDispatched = "compaction_not_dispatched";
inline constexpr const char* kPauseInterrupted = "compaction_interrupted";
inline constexpr const char* kPauseRecoveryRequired = "compaction_recovery_required";
inline constexpr const char* kPauseTransitionCancelled = "context_transition_cancelled";
inline constexpr const char* kPauseTransitionNotConfirmed = "context_transition_not_confirmed";

// A process group an owner may be recorded with: pgid at least 2, a leader start time, and a
// boot id that is a UUID other than the nil one.
bool owner_group_valid(const run_store::UnixProcessGroup& group);

// The fingerprint of a manual compaction's command text: lower-case hex SHA-256.
std::string compaction_request_fingerprint(std::string_view command_text);

// ---- single rows (caller's connection and transaction) --------------------------------------

Result<std::optional<CompactionMaintenance>> load_compaction_maintenance(
    db::Connection& conn, std::string_view operation_id);
// Raises the revision in `record` (kept there even when the write fails) and writes it under
// the old one.
Status save_compaction_maintenance(db::Connection& conn, CompactionMaintenance& record);
// Closes an ended, open, not pending record once its operation is fenced, moving a transition's
// phase and the session's queue as the outcome says. The caller saves.
Status settle_compaction_maintenance(db::Connection& conn, CompactionMaintenance& record);
Result<CompactionMaintenanceState> maintenance_with_operation(db::Connection& conn,
                                                              CompactionMaintenance record);

// ---- the steps (one transaction each) --------------------------------------------------------

// `transition`: the requested context transition, none for a manual compaction. A new
// transition with a `targetRuntime` or a `parent` is refused
// ("CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"), then checked with verify_context_transition
// (its codes), before the session is looked at. A repeated request is the same when source,
// target, nativeSessionId, parent and targetRuntime are equal and the requested phase is
// preparing.
Result<CompactionMaintenanceState> begin_compaction_maintenance(
    db::Connection& conn, std::string_view operation_id, std::string_view session_id,
    std::string_view request_fingerprint, const std::optional<ContextTransition>& transition);
// None when no row has the id.
Result<std::optional<CompactionMaintenanceState>> lookup_compaction_request(
    db::Connection& conn, std::string_view operation_id);
// "COMPACTION_NOT_FOUND" when no row has the id.
Result<CompactionMaintenanceState> compaction_maintenance_state(db::Connection& conn,
                                                                std::string_view operation_id);
Result<CompactionMaintenanceState> bind_compaction_owner(db::Connection& conn,
                                                         std::string_view operation_id,
                                                         std::string_view instance_id,
                                                         const run_store::ExecutionOwner& owner,
                                                         std::uint64_t expected_revision);
Result<CompactionMaintenanceState> mark_compaction_dispatched(db::Connection& conn,
                                                              std::string_view operation_id,
                                                              std::string_view instance_id);
Result<CompactionMaintenanceState> end_compaction_request(db::Connection& conn,
                                                          std::string_view operation_id,
                                                          std::string_view instance_id,
                                                          bool require_confirmation);
Result<CompactionMaintenanceState> mark_compaction_not_dispatched(db::Connection& conn,
                                                                  std::string_view operation_id);
Result<CompactionMaintenanceState> mark_compaction_instance_changed(db::Connection& conn,
                                                                    std::string_view operation_id,
                                                                    std::string_view instance_id);
Result<CompactionMaintenanceState> begin_compaction_recovery(db::Connection& conn,
                                                             std::string_view operation_id,
                                                             std::uint64_t expected_revision);
Result<CompactionMaintenanceState> interrupt_compaction_maintenance(
    db::Connection& conn, std::string_view operation_id, std::uint64_t expected_revision);

// ---- reads -----------------------------------------------------------------------------------

// The session's open record with its operation; none when it has none.
Result<std::optional<CompactionMaintenanceState>> active_compaction_maintenance(
    db::Connection& conn, std::string_view session_id);
// Every open record, oldest first; the first row that does not load ends the listing with its
// error.
Result<std::vector<CompactionMaintenance>> list_open_compaction_maintenance(db::Connection& conn);

// ---- the same as database jobs ---------------------------------------------------------------

Task<Result<CompactionMaintenanceState>> begin_compaction_maintenance(
    std::shared_ptr<Database> db, std::string operation_id, std::string session_id,
    std::string request_fingerprint, std::optional<ContextTransition> transition);
Task<Result<std::optional<CompactionMaintenanceState>>> lookup_compaction_request(
    std::shared_ptr<Database> db, std::string operation_id);
Task<Result<CompactionMaintenanceState>> compaction_maintenance_state(std::shared_ptr<Database> db,
                                                                      std::string operation_id);
Task<Result<CompactionMaintenanceState>> bind_compaction_owner(
    std::shared_ptr<Database> db, std::string operation_id, std::string instance_id,
    run_store::ExecutionOwner owner, std::uint64_t expected_revision);
Task<Result<CompactionMaintenanceState>> mark_compaction_dispatched(std::shared_ptr<Database> db,
                                                                    std::string operation_id,
                                                                    std::string instance_id);
Task<Result<CompactionMaintenanceState>> end_compaction_request(std::shared_ptr<Database> db,
                                                                std::string operation_id,
                                                                std::string instance_id,
                                                                bool require_confirmation);
Task<Result<CompactionMaintenanceState>> mark_compaction_not_dispatched(
    std::shared_ptr<Database> db, std::string operation_id);
Task<Result<CompactionMaintenanceState>> mark_compaction_instance_changed(
    std::shared_ptr<Database> db, std::string operation_id, std::string instance_id);
Task<Result<CompactionMaintenanceState>> begin_compaction_recovery(std::shared_ptr<Database> db,
                                                                   std::string operation_id,
                                                                   std::uint64_t expected_revision);
Task<Result<CompactionMaintenanceState>> interrupt_compaction_maintenance(
    std::shared_ptr<Database> db, std::string operation_id, std::uint64_t expected_revision);
Task<Result<std::optional<CompactionMaintenanceState>>> active_compaction_maintenance(
    std::shared_ptr<Database> db, std::string session_id);
Task<Result<std::vector<CompactionMaintenance>>> list_open_compaction_maintenance(
    std::shared_ptr<Database> db);

}  // namespace corvane::services::compaction
