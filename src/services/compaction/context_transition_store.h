// The steps that move a context transition through its later phases, and the two reads of the
// stored endpoints that decide and resolve one. A transition lives inside its maintenance
// record (maintenance_store.h): opening it (phase preparing), marking it dispatched
// (compacting), settling the ended native request (checking, cancelled or failed), closing it
// undispatched and interrupting it are the maintenance store's steps; the ones here follow.
//
// Other names of the same steps: load_resumable_context_transition =
// load_active_context_transition, bind_context_transition_runtime =
// record_context_transition_target, mark_context_transition_applying =
// begin_context_transition_apply, apply_context_transition = complete_context_transition,
// resolve_context_selection = build_context_selection (context_transition_record.h).
//
// Every writing step is one transaction (a savepoint inside a caller's): it loads the record
// ("COMPACTION_NOT_FOUND" without a row), runs its checks in the order below (the first failing
// decides), saves it under the revision it read ("COMPACTION_REVISION_OVERFLOW",
// "COMPACTION_MAINTENANCE_STALE") and answers the record with its compaction operation. An error
// leaves everything as it was: the record, a queue pause and the sessions row.
//
// "Stale" below: the revision is not the expected one, or the record is closed or recovery
// pending. "Valid": verify_context_transition for the record's session.
//
//   load active   "CONTEXT_TRANSITION_REQUIRED" (no transition); "CONTEXT_TRANSITION_STOPPED"
//                 (closed, recovery pending, or phase after applying);
//                 "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED" (target runtime recorded);
//                 valid. Reads only.
//   record target "CONTEXT_TRANSITION_STALE" (stale); "RUN_OWNER_IDENTITY_INVALID" (empty
//                 instance id, the record's own instance, a process group with pgid < 2, no
//                 start time, a boot id that is not a non-nil UUID, or with a job name);
//                 "CONTEXT_TRANSITION_REQUIRED"; "CONTEXT_TRANSITION_INVALID_PHASE" (not
//                 applying); valid; "CONTEXT_TRANSITION_TARGET_CHANGED" (a recorded runtime the
//                 given one does not extend: another instance, or a recorded job name or group
//                 it lacks or changes) -> target runtime set (replaces the recorded one)
//   reject budget "CONTEXT_TRANSITION_STALE" (stale, request not ended, instance absent or not
//                 the expected one); "CONTEXT_TRANSITION_INVALID_REASON" (shorter than 25
//                 bytes or not starting "CONTEXT_WINDOW_TOO_LARGE:", case-sensitive);
//                 "CONTEXT_TRANSITION_REQUIRED"; "CONTEXT_TRANSITION_INVALID_PHASE" (not
//                 checking); "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"; valid;
//                 "CONTEXT_TRANSITION_NATIVE_UNCONFIRMED" (the operation is not fenced,
//                 anomaly-free, succeeded and installed) -> failed, closed, error = reason,
//                 queue paused "context_transition_budget_rejected"
//   begin apply   "CONTEXT_TRANSITION_STALE" (stale, or dispatched with the request not ended);
//                 "CONTEXT_TRANSITION_REQUIRED"; "CONTEXT_TRANSITION_INVALID_PHASE" (not
//                 checking, nor preparing undispatched); "CONTEXT_TRANSITION_LEGACY_RECOVERY_
//                 REQUIRED"; valid -> applying
//   complete      "CONTEXT_TRANSITION_STALE" (stale, or the request not ended while dispatched
//                 or without a runtime); "CONTEXT_TRANSITION_REQUIRED";
//                 "CONTEXT_TRANSITION_INVALID_PHASE" (not checking or applying); the operation
//                 read (its error); "CONTEXT_TRANSITION_NATIVE_UNCONFIRMED" (dispatched: the
//                 operation not fenced, anomaly-free, succeeded and installed; undispatched:
//                 an operation exists or no runtime is given); without a runtime
//                 "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED" (one recorded), with one
//                 "CONTEXT_TRANSITION_TARGET_CHANGED" (it names no owner, the phase is not
//                 applying, or the recorded runtime is not equal to it); valid; the binding
//                 read (its error: "会话不存在"); "MODEL_SELECTION_CHANGED" (the stored expert
//                 binding, endpoint or model is not the expected one, or the unarchived row
//                 did not change exactly once) -> sessions row takes the target's endpoint and
//                 model, completed, closed
//
// resolve selections  endpoint read error as it is; a missing endpoint or a selection that
//                 cannot be built: "CONTEXT_WINDOW_UNCONFIRMED: 原模型或目标模型已不可用"
// transition needed   endpoint read error as it is; false for a side that cannot be resolved
//                 (or a current selection that is absent); else transition_window_needed
//
// Thread safety: the connection forms run on the database thread; the Task forms run there
// through Database::run and may be awaited from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/run_records/compaction_records.h"
#include "services/compaction/context_transition_checks.h"
#include "services/run_records/context_transition_record.h"
#include "services/compaction/maintenance_store.h"
#include "services/endpoints/session_selection.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::compaction {

// ---- codes and texts -------------------------------------------------------------------------

inline constexpr const char* kTransitionRequired = "CONTEXT_TRANSITION_REQUIRED";
inline constexpr const char* kTransitionStopped = "CONTEXT_TRANSITION_STOPPED";
inline constexpr const char* kTransitionStale = "CONTEXT_TRANSITION_STALE";
inline constexpr const char* kTransitionTargetChanged = "CONTEXT_TRANSITION_TARGET_CHANGED";
inline constexpr const char* kTransitionInvalidReason = "CONTEXT_TRANSITION_INVALID_REASON";
inline constexpr const char* kTransitionNativeUnconfirmed = "CONTEXT_TRANSITION_NATIVE_UNCONFIRMED";
inline constexpr const char* kModelSelectionChanged = "MODEL_SELECTION_CHANGED";
inline constexpr const char* kSelectionsUnavailable =
    "CONTEXT_WINDOW_UNCONFIRMED: 原模型或目标模型已不可用";
// What a budget rejection's reason starts with.
inline constexpr std::string_view kWindowTooLargePrefix = "CONTEXT_WINDOW_TOO_LARGE:";
inline constexpr const char* kPauseBudgetRejected = "context_transition_budget_rejected";

struct ContextSelections {
  ContextSelection source;
  ContextSelection target;
  bool operator==(const ContextSelections&) const = default;
};

// ---- the steps (caller's connection; one transaction each, reads none) -----------------------

Result<CompactionMaintenanceState> load_active_context_transition(db::Connection& conn,
                                                                  std::string_view operation_id);
Result<CompactionMaintenanceState> record_context_transition_target(
    db::Connection& conn, std::string_view operation_id, const ContextTransitionRuntime& runtime,
    std::uint64_t expected_revision);
Result<CompactionMaintenanceState> reject_context_transition_budget(
    db::Connection& conn, std::string_view operation_id, std::uint64_t expected_revision,
    std::string_view expected_instance_id, std::string_view reason);
Result<CompactionMaintenanceState> begin_context_transition_apply(db::Connection& conn,
                                                                  std::string_view operation_id,
                                                                  std::uint64_t expected_revision);
// `expected_binding`: the session's binding as the caller read it before the transition
// (load_stored_binding); `runtime`: the target runtime when one was started, none when the
// model was switched on the source runtime.
Result<CompactionMaintenanceState> complete_context_transition(
    db::Connection& conn, std::string_view operation_id, std::uint64_t expected_revision,
    const std::optional<ContextTransitionRuntime>& runtime,
    const endpoints::StoredSessionBinding& expected_binding);

Result<ContextSelections> resolve_context_selections(db::Connection& conn,
                                                     std::string_view source_endpoint_id,
                                                     std::string_view source_model_id,
                                                     std::string_view target_endpoint_id,
                                                     std::string_view target_model_id);
Result<bool> context_transition_needed(db::Connection& conn,
                                       std::string_view requested_endpoint_id,
                                       std::string_view requested_model_id,
                                       const std::optional<std::string>& current_endpoint_id,
                                       const std::optional<std::string>& current_model_id);

// ---- the same as database jobs ---------------------------------------------------------------

Task<Result<CompactionMaintenanceState>> load_active_context_transition(
    std::shared_ptr<Database> db, std::string operation_id);
Task<Result<CompactionMaintenanceState>> record_context_transition_target(
    std::shared_ptr<Database> db, std::string operation_id, ContextTransitionRuntime runtime,
    std::uint64_t expected_revision);
Task<Result<CompactionMaintenanceState>> reject_context_transition_budget(
    std::shared_ptr<Database> db, std::string operation_id, std::uint64_t expected_revision,
    std::string expected_instance_id, std::string reason);
Task<Result<CompactionMaintenanceState>> begin_context_transition_apply(
    std::shared_ptr<Database> db, std::string operation_id, std::uint64_t expected_revision);
Task<Result<CompactionMaintenanceState>> complete_context_transition(
    std::shared_ptr<Database> db, std::string operation_id, std::uint64_t expected_revision,
    std::optional<ContextTransitionRuntime> runtime, endpoints::StoredSessionBinding expected_binding);
Task<Result<ContextSelections>> resolve_context_selections(std::shared_ptr<Database> db,
                                                           std::string source_endpoint_id,
                                                           std::string source_model_id,
                                                           std::string target_endpoint_id,
                                                           std::string target_model_id);
Task<Result<bool>> context_transition_needed(std::shared_ptr<Database> db,
                                             std::string requested_endpoint_id,
                                             std::string requested_model_id,
                                             std::optional<std::string> current_endpoint_id,
                                             std::optional<std::string> current_model_id);

}  // namespace corvane::services::compaction
