/*
 * Moves a stored context transition through its later phases and switches the session to the
 * target model at the end. The writing steps pass a lambda to maintenance_step, which checks the
 * loaded record, edits it in place and returns true to have it saved. One path goes from checking
 * straight to completed without a new runtime; the other goes through applying, where the target
 * runtime is recorded before completion. A budget rejection ends the transition from checking
 * instead. The Task forms at the end run the same functions as database jobs.
 */
#include "services/compaction/context_transition_store.h"

#include <utility>

#include "services/compaction/context_transition_budget.h"
#include "services/compaction/maintenance_step.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/session_inputs/input_store.h"

namespace corvane::services::compaction {
namespace {

using State = CompactionMaintenanceState;
using Phase = ContextTransitionPhase;

// A matching revision is not enough: a closed record or one pending recovery also counts as stale,
// so the writing steps leave it alone.
bool stale(const CompactionMaintenance& r, std::uint64_t expected_revision) {
  return r.revision != expected_revision || r.closed || r.recovery_pending;
}

// A native compaction that the transition may build on.
bool confirmed_compaction(const std::optional<CompactionOperation>& op) {
  // An absent operation counts as unconfirmed, so callers need no separate null test.
  return op && op->fenced && !op->protocol_anomaly && op->status == CompactionStatus::succeeded &&
         op->installation == CompactionInstallation::installed;
}

// Whether `given` keeps everything `recorded` already names (it may add an owner).
bool extends(const ContextTransitionRuntime& recorded, const ContextTransitionRuntime& given) {
  if (given.instance_id != recorded.instance_id) return false;
  // A recorded job name or group is compared only if present. With none recorded, a given one is
  // accepted as an addition; with one recorded, leaving it out is a mismatch and fails.
  if (recorded.windows_job_name && given.windows_job_name != recorded.windows_job_name) return false;
  if (recorded.unix_process_group && given.unix_process_group != recorded.unix_process_group) {
    return false;
  }
  return true;
}

bool runtime_identity_valid(const CompactionMaintenance& r, const ContextTransitionRuntime& rt) {
  if (rt.instance_id.empty()) return false;
  // The target must be a different instance from the one the record already names; a record
  // without an instance passes.
  if (r.instance_id && *r.instance_id == rt.instance_id) return false;
  // A process group and a job name exclude each other. Neither is required here, so a runtime may
  // first be recorded by instance id alone and gain its owner in a later call.
  if (rt.unix_process_group &&
      (!owner_group_valid(*rt.unix_process_group) || rt.windows_job_name)) {
    return false;
  }
  return true;
}

// Gives nothing both for an unknown endpoint and for a model that cannot be built, so callers
// cannot tell the two apart.
std::optional<ContextSelection> selection_of(const std::vector<ApiEndpoint>& rows,
                                             std::string_view endpoint_id,
                                             std::string_view model_id) {
  const ApiEndpoint* row = first_endpoint_row(rows, endpoint_id);
  if (!row) return std::nullopt;
  return build_context_selection(*row, model_id);
}

}  // namespace

// ---- the steps -------------------------------------------------------------------------------

Result<State> load_active_context_transition(db::Connection& conn, std::string_view operation_id) {
  // This step works on the connection directly rather than through maintenance_step, because it
  // changes nothing. The result has two layers: the outer one holds a read error, the inner one is
  // empty when there is no row.
  auto loaded = load_compaction_maintenance(conn, operation_id);
  if (!loaded) return std::move(loaded).error();
  if (!*loaded) return Error::bare(kNotFound);
  CompactionMaintenance& r = **loaded;
  if (!r.context_transition) return Error::bare(kTransitionRequired);
  // Preparing, compacting, checking and applying pass this test as far as the phase is concerned;
  // the finished phases stop here.
  if (r.closed || r.recovery_pending || phase_after_applying(r.context_transition->phase)) {
    return Error::bare(kTransitionStopped);
  }
  if (r.context_transition->target_runtime) return Error::bare(kTransitionLegacy);
  if (Status s = verify_context_transition(conn, r.session_id, *r.context_transition); !s) {
    return std::move(s).error();
  }
  // The record is moved out here, so `r` must not be used after this call.
  return maintenance_with_operation(conn, std::move(r));
}

Result<State> record_context_transition_target(db::Connection& conn, std::string_view operation_id,
                                               const ContextTransitionRuntime& runtime,
                                               std::uint64_t expected_revision) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    // The revision is tested before anything else, so a caller holding an old revision gets the
    // stale code whatever else is wrong.
    if (stale(r, expected_revision)) return Error::bare(kTransitionStale);
    if (!runtime_identity_valid(r, runtime)) return Error::bare(kOwnerIdentityInvalid);
    if (!r.context_transition) return Error::bare(kTransitionRequired);
    ContextTransition& t = *r.context_transition;
    if (t.phase != Phase::applying) return Error::bare(kTransitionInvalidPhase);
    // Endpoints and binding may have changed since the previous step, so they are verified again
    // inside this transaction.
    if (Status s = verify_context_transition(conn, r.session_id, t); !s) return std::move(s).error();
    if (t.target_runtime && !extends(*t.target_runtime, runtime)) {
      return Error::bare(kTransitionTargetChanged);
    }
    // The whole value is replaced, not merged. The extends check above is what keeps an already
    // recorded job name or group from being lost.
    t.target_runtime = runtime;
    // Saved even when nothing but the revision changes: the caller's next step expects it.
    return true;
  });
}

Result<State> reject_context_transition_budget(db::Connection& conn, std::string_view operation_id,
                                               std::uint64_t expected_revision,
                                               std::string_view expected_instance_id,
                                               std::string_view reason) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    // The native request must have ended, and on the instance the caller expects. An absent
    // instance is tested first because the comparison dereferences it.
    if (stale(r, expected_revision) || !r.request_ended || !r.instance_id ||
        *r.instance_id != expected_instance_id) {
      return Error::bare(kTransitionStale);
    }
    if (!reason.starts_with(kWindowTooLargePrefix)) return Error::bare(kTransitionInvalidReason);
    if (!r.context_transition) return Error::bare(kTransitionRequired);
    ContextTransition& t = *r.context_transition;
    // Checking is the one phase in which a budget can be rejected; once applying has begun this
    // step refuses.
    if (t.phase != Phase::checking) return Error::bare(kTransitionInvalidPhase);
    if (t.target_runtime) return Error::bare(kTransitionLegacy);
    if (Status s = verify_context_transition(conn, r.session_id, t); !s) return std::move(s).error();
    auto op = load_compaction_operation(conn, r.operation_id);
    if (!op) return std::move(op).error();
    // `op` holds a result around an optional: the test above handles a failed read, and this one
    // also covers an operation that does not exist.
    if (!confirmed_compaction(*op)) return Error::bare(kTransitionNativeUnconfirmed);

    // Phase and closed flag are set together. Closing makes later writing steps report stale, even
    // if they bring the new revision.
    t.phase = Phase::failed;
    r.closed = true;
    r.error = std::string(reason);
    // The pause belongs to the same transaction as the record. If it fails, the returned error
    // also discards the edits to phase, closed flag and error above.
    if (Status s = session_queue::pause_session_queue(conn, r.session_id, kPauseBudgetRejected); !s) {
      return std::move(s).error();
    }
    return true;
  });
}

Result<State> begin_context_transition_apply(db::Connection& conn, std::string_view operation_id,
                                             std::uint64_t expected_revision) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    // An undispatched record passes, as there is no request to wait for. A dispatched one passes
    // only after its request has ended.
    if (stale(r, expected_revision) || (r.dispatched && !r.request_ended)) {
      return Error::bare(kTransitionStale);
    }
    if (!r.context_transition) return Error::bare(kTransitionRequired);
    ContextTransition& t = *r.context_transition;
    // Straight from preparing only when the history fitted without a compaction.
    if (t.phase != Phase::checking && !(t.phase == Phase::preparing && !r.dispatched)) {
      return Error::bare(kTransitionInvalidPhase);
    }
    // No runtime may be recorded yet, because record_context_transition_target accepts one only in
    // the applying phase that starts here.
    if (t.target_runtime) return Error::bare(kTransitionLegacy);
    if (Status s = verify_context_transition(conn, r.session_id, t); !s) return std::move(s).error();
    t.phase = Phase::applying;
    return true;
  });
}

Result<State> complete_context_transition(db::Connection& conn, std::string_view operation_id,
                                          std::uint64_t expected_revision,
                                          const std::optional<ContextTransitionRuntime>& runtime,
                                          const endpoints::StoredSessionBinding& expected_binding) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    // An ended request passes. If it has not ended, the record must be undispatched and a runtime
    // must be given: dispatched with a runtime is stale, and so is undispatched without one.
    if (stale(r, expected_revision) || (!r.request_ended && (r.dispatched || !runtime))) {
      return Error::bare(kTransitionStale);
    }
    if (!r.context_transition) return Error::bare(kTransitionRequired);
    ContextTransition& t = *r.context_transition;
    if (t.phase != Phase::checking && t.phase != Phase::applying) {
      return Error::bare(kTransitionInvalidPhase);
    }
    // The operation is read before the runtime checks, so a failed read is reported ahead of a
    // mismatched runtime.
    auto op = load_compaction_operation(conn, r.operation_id);
    if (!op) return std::move(op).error();
    // A compaction that was sent must be confirmed; one that was not must not exist at all,
    // and then only a new runtime justifies the move.
    if (r.dispatched ? !confirmed_compaction(*op) : (op->has_value() || !runtime)) {
      return Error::bare(kTransitionNativeUnconfirmed);
    }
    // Without a runtime, none may be recorded either. With one, it must name an owner and equal
    // the recorded value, so the caller has to pass exactly what it last recorded; if nothing was
    // recorded the optionals differ and the step refuses. A runtime given while still in checking
    // is refused too, so begin_context_transition_apply must come first.
    if (!runtime) {
      if (t.target_runtime) return Error::bare(kTransitionLegacy);
    } else if (!runtime->has_owner() || t.phase != Phase::applying || t.target_runtime != runtime) {
      return Error::bare(kTransitionTargetChanged);
    }
    // This must stay ahead of set_session_selection: it requires the session to be bound to the
    // source, which is no longer true after the switch.
    if (Status s = verify_context_transition(conn, r.session_id, t); !s) return std::move(s).error();

    auto binding = endpoints::load_stored_binding(conn, r.session_id);
    if (!binding) return std::move(binding).error();
    // Verification compared the endpoint and model with the source. This compares the whole
    // binding with what the caller read earlier, so a change to another part of it is caught as
    // well.
    if (!(*binding == expected_binding)) return Error::bare(kModelSelectionChanged);
    auto changed =
        db::set_session_selection(conn, r.session_id, t.target.endpoint_id, t.target.model_id);
    if (!changed) return std::move(changed).error();
    // Zero changed rows means the session could not be switched. Returning an error keeps the
    // transition from being marked completed while the session still uses the source.
    if (*changed != 1) return Error::bare(kModelSelectionChanged);

    // The session row and the record are saved in one transaction, so a completed phase implies
    // that the selection was switched.
    t.phase = Phase::completed;
    r.closed = true;
    return true;
  });
}

// ---- reads of the stored endpoints ----------------------------------------------------------

Result<ContextSelections> resolve_context_selections(db::Connection& conn,
                                                     std::string_view source_endpoint_id,
                                                     std::string_view source_model_id,
                                                     std::string_view target_endpoint_id,
                                                     std::string_view target_model_id) {
  // Source and target are resolved from one read of the rows, so both selections describe the same
  // state of the endpoints.
  auto rows = db::query_api_endpoints(conn);
  if (!rows) return std::move(rows).error();
  auto source = selection_of(*rows, source_endpoint_id, source_model_id);
  auto target = selection_of(*rows, target_endpoint_id, target_model_id);
  if (!source || !target) return Error::from_text(kSelectionsUnavailable);
  return ContextSelections{std::move(*source), std::move(*target)};
}

Result<bool> context_transition_needed(db::Connection& conn,
                                       std::string_view requested_endpoint_id,
                                       std::string_view requested_model_id,
                                       const std::optional<std::string>& current_endpoint_id,
                                       const std::optional<std::string>& current_model_id) {
  // A session with no current endpoint or model has nothing to move away from, and the answer is
  // given without a database read.
  if (!current_endpoint_id || !current_model_id) return false;
  auto rows = db::query_api_endpoints(conn);
  if (!rows) return std::move(rows).error();
  auto target = selection_of(*rows, requested_endpoint_id, requested_model_id);
  auto source = selection_of(*rows, *current_endpoint_id, *current_model_id);
  // An unresolved side answers false here, whereas resolve_context_selections reports an error for
  // it. False therefore does not prove that both selections exist.
  if (!target || !source) return false;
  // The target's capacity comes first. Swapping the arguments would ask about the opposite move.
  return transition_window_needed(target->capacity, source->capacity);
}

// ---- database jobs ---------------------------------------------------------------------------

Task<Result<State>> load_active_context_transition(std::shared_ptr<Database> db,
                                                   std::string operation_id) {
  // The job may run after this function has returned, so the strings are taken by value and copied
  // into the lambda; a captured string_view could dangle. Inside, the Connection argument selects
  // the overload that does the work.
  return on_db(std::move(db), [=](db::Connection& conn) {
    return load_active_context_transition(conn, operation_id);
  });
}

Task<Result<State>> record_context_transition_target(std::shared_ptr<Database> db,
                                                     std::string operation_id,
                                                     ContextTransitionRuntime runtime,
                                                     std::uint64_t expected_revision) {
  // The revision is the one the caller saw. It is compared when the job runs, so a write that got
  // in between shows up as stale.
  return on_db(std::move(db), [=](db::Connection& conn) {
    return record_context_transition_target(conn, operation_id, runtime, expected_revision);
  });
}

Task<Result<State>> reject_context_transition_budget(std::shared_ptr<Database> db,
                                                     std::string operation_id,
                                                     std::uint64_t expected_revision,
                                                     std::string expected_instance_id,
                                                     std::string reason) {
  return on_db(std::move(db), [=](db::Connection& conn) {
    return reject_context_transition_budget(conn, operation_id, expected_revision,
                                            expected_instance_id, reason);
  });
}

Task<Result<State>> begin_context_transition_apply(std::shared_ptr<Database> db,
                                                   std::string operation_id,
                                                   std::uint64_t expected_revision) {
  return on_db(std::move(db), [=](db::Connection& conn) {
    return begin_context_transition_apply(conn, operation_id, expected_revision);
  });
}

Task<Result<State>> complete_context_transition(std::shared_ptr<Database> db,
                                                std::string operation_id,
                                                std::uint64_t expected_revision,
                                                std::optional<ContextTransitionRuntime> runtime,
                                                endpoints::StoredSessionBinding expected_binding) {
  // The runtime and the expected binding are copies taken at the call, which lets the step compare
  // them with what is stored once the job runs.
  return on_db(std::move(db), [=](db::Connection& conn) {
    return complete_context_transition(conn, operation_id, expected_revision, runtime,
                                       expected_binding);
  });
}

Task<Result<ContextSelections>> resolve_context_selections(std::shared_ptr<Database> db,
                                                           std::string source_endpoint_id,
                                                           std::string source_model_id,
                                                           std::string target_endpoint_id,
                                                           std::string target_model_id) {
  return on_db(std::move(db), [=](db::Connection& conn) {
    return resolve_context_selections(conn, source_endpoint_id, source_model_id,
                                      target_endpoint_id, target_model_id);
  });
}

Task<Result<bool>> context_transition_needed(std::shared_ptr<Database> db,
                                             std::string requested_endpoint_id,
                                             std::string requested_model_id,
                                             std::optional<std::string> current_endpoint_id,
                                             std::optional<std::string> current_model_id) {
  // The optionals are passed on unchanged, so an absent current selection still answers false,
  // though here after a trip through the database job.
  return on_db(std::move(db), [=](db::Connection& conn) {
    return context_transition_needed(conn, requested_endpoint_id, requested_model_id,
                                     current_endpoint_id, current_model_id);
  });
}

}  // namespace corvane::services::compaction
