/*
 * Keeps the life of a compaction maintenance record in SQLite, from the request through binding an
 * instance, dispatch and end to closing, with recovery and interruption as side paths. A record is
 * stored twice in its row, as a JSON checkpoint and as columns that the queries filter on, so
 * loading cross-checks the two and saving writes them together. The changing steps after the first
 * hand a lambda to maintenance_step, which loads, saves and commits around it. The lambda works on
 * a loaded copy, so its changes count only when it answers true. Queue pauses and operation
 * updates use the same connection and therefore commit or roll back with the record. The overloads
 * at the end run the same functions as database jobs.
 */
#include "services/compaction/maintenance_store.h"

#include <utility>

#include "core/hash.h"
#include "core/uuid.h"
#include "services/compaction/context_transition_checks.h"
#include "services/compaction/maintenance_step.h"
#include "services/compaction/operation_store.h"
#include "services/db/database.h"
#include "services/compaction/store_transaction.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/db/text_column.h"
#include "services/run_records/run_row.h"
#include "services/run_records/input_records.h"
#include "services/session_inputs/input_store.h"

namespace corvane::services::compaction {
namespace {

// The column order is the index order the row reader in load_compaction_maintenance uses, so both
// change together.
constexpr std::string_view kLoadSql =
    "SELECT session_id,revision,closed,checkpoint_json FROM session_compaction_maintenance "
    "WHERE operation_id=?1";
// The revision in the WHERE clause makes this a compare-and-swap: a row that has moved on matches
// nothing and the change count is 0. The session is not written, so a save cannot move a record to
// another session.
constexpr std::string_view kSaveSql =
    "UPDATE session_compaction_maintenance SET revision=?1,closed=?2,checkpoint_json=?3,"
    "updated_at=datetime('now') WHERE operation_id=?4 AND revision=?5";
// A new row is open by the literal 0, which has to agree with `closed` in the JSON of a fresh
// record, or the next load refuses the row.
constexpr std::string_view kInsertSql =
    "INSERT INTO session_compaction_maintenance(operation_id,session_id,revision,closed,"
    "checkpoint_json) VALUES(?1,?2,?3,0,?4)";
// EXISTS yields a row holding 0 or 1 in every case, so a missing session and an archived one both
// read as 0.
constexpr std::string_view kSessionActiveSql =
    "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND archived_at IS NULL)";
constexpr std::string_view kSessionHasMessagesSql =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE session_id=?1)";
// Needs no ORDER BY or LIMIT, because the partial unique index leaves at most one open row per
// session.
constexpr std::string_view kSessionOpenSql =
    "SELECT operation_id FROM session_compaction_maintenance WHERE session_id=?1 AND closed=0";
constexpr std::string_view kAllOpenSql =
    "SELECT operation_id FROM session_compaction_maintenance WHERE closed=0 ORDER BY created_at";

// The raw columns before they are checked. `closed` stays an integer and `revision` stays signed,
// so that values such as 2 or -1 are still visible to the check instead of being converted away.
struct StoredMaintenanceRow {
  std::string session_id;
  std::int64_t revision = 0;
  std::int64_t closed = 0;
  std::string json;
};

using State = CompactionMaintenanceState;

// Runs on the caller's connection, so the pause belongs to the step's transaction and disappears
// with it when a later save fails.
Status pause_queue(db::Connection& conn, const CompactionMaintenance& record,
                   std::string_view reason) {
  return session_queue::pause_session_queue(conn, record.session_id, reason);
}

// The parts of a transition that make it the same request (its stored phase is not compared).
bool same_transition(const std::optional<ContextTransition>& stored,
                     const std::optional<ContextTransition>& requested) {
  // Two absent transitions are the same request (a repeated manual compaction). One present and
  // one absent are not.
  if (!stored || !requested) return !stored && !requested;
  // The stored phase moves on while the request is being served, so a retry asking for preparing
  // still matches a record that is already compacting. Parent and target runtime are compared
  // although begin refuses them in new transitions, because a stored record may hold them and this
  // comparison comes before that refusal.
  return requested->phase == ContextTransitionPhase::preparing &&
         stored->source == requested->source && stored->target == requested->target &&
         stored->native_session_id == requested->native_session_id &&
         stored->parent == requested->parent && stored->target_runtime == requested->target_runtime;
}

}  // namespace

// The lower bound matters because process group calls give small numbers a special meaning: kill
// with 0 addresses the caller's own group and with -1 every process it may signal. A pgid can also
// be reused by the system, so the number alone does not identify a group; the start time and boot
// id go with it.
bool owner_group_valid(const run_store::UnixProcessGroup& group) {
  if (group.pgid < 2 || group.leader_started_micros == 0) return false;
  auto boot = Uuid::parse(group.boot_id);
  return boot && !boot->is_nil();
}

// Hashes the exact bytes, so a difference in spacing alone makes another request. Even an empty
// text gives 64 hex digits, which passes begin's check for an empty fingerprint.
std::string compaction_request_fingerprint(std::string_view command_text) {
  return sha256_hex(command_text);
}

// ---- single rows -----------------------------------------------------------------------------

Result<std::optional<CompactionMaintenance>> load_compaction_maintenance(
    db::Connection& conn, std::string_view operation_id) {
  auto row = conn.query_row<StoredMaintenanceRow>(kLoadSql, {operation_id}, [](const db::Row& r) {
    db::RowReader reader(r);
    StoredMaintenanceRow out;
    out.session_id = reader.text(0);
    out.revision = reader.i64(1);
    out.closed = reader.i64(2);
    out.json = reader.text(3);
    return reader.finish(std::move(out));
  });
  if (!row) return std::move(row).error();
  // The outer result carries a database failure and the inner optional a missing row. Absence is
  // no error here; each caller decides what it means.
  if (!row->has_value()) return std::optional<CompactionMaintenance>{};
  const StoredMaintenanceRow& stored = **row;
  auto record = CompactionMaintenance::from_json_text(stored.json);
  if (!record) return std::move(record).error();
  // The sign is tested before the cast, since -1 would turn into 2^64-1. The last clause catches
  // values the comparison before it lets through: a column of 2 counts as closed and agrees with a
  // closed record, yet is refused because only 0 and 1 are valid.
  if (record->operation_id != operation_id || record->session_id != stored.session_id ||
      stored.revision < 0 || record->revision != static_cast<std::uint64_t>(stored.revision) ||
      (stored.closed != 0) != record->closed || (stored.closed != 0 && stored.closed != 1)) {
    return Error::bare(kMaintenanceInvalid);
  }
  return std::optional<CompactionMaintenance>(std::move(*record));
}

// Expects `record.revision` to be the revision the row was read at. With 4 in the record, the row
// is written as 5 where it still holds 4.
Status save_compaction_maintenance(db::Connection& conn, CompactionMaintenance& record) {
  // Tested before the increment, so the raised value still fits the signed column.
  if (record.revision >= run_store::kMaxStoredRevision) return Error::bare(kRevisionOverflow);
  const std::uint64_t old = record.revision;
  // Raised before to_json_text runs, so the JSON and the column carry the same number; load
  // refuses a row where they differ.
  record.revision = old + 1;
  auto changed = conn.execute(
      kSaveSql, {static_cast<std::int64_t>(record.revision),
                 static_cast<std::int64_t>(record.closed ? 1 : 0), record.to_json_text(),
                 record.operation_id, static_cast<std::int64_t>(old)});
  if (!changed) return std::move(changed).error();
  // No row changed means that it is gone or holds another revision.
  if (*changed != 1) return Error::bare(kMaintenanceStale);
  return {};
}

Status settle_compaction_maintenance(db::Connection& conn, CompactionMaintenance& record) {
  // Nothing to settle is a success, not an error, so callers need not test these conditions first.
  if (record.closed || record.recovery_pending || !record.request_ended) return {};
  auto loaded = load_compaction_operation(conn, record.operation_id);
  if (!loaded) return std::move(loaded).error();
  // Without a fenced operation the record stays open with its request marked as ended, and a later
  // call can close it.
  if (!*loaded || !(*loaded)->fenced) return {};
  const CompactionOperation& op = **loaded;
  const bool confirmed = op.status == CompactionStatus::succeeded && !op.protocol_anomaly;

  using Phase = ContextTransitionPhase;
  // The comparison relies on the declaration order of the phases: those after cancelling skip this
  // block and go straight to closing. A new phase has to be placed with that in mind.
  if (record.context_transition && record.context_transition->phase <= Phase::cancelling) {
    Phase& phase = record.context_transition->phase;
    // Cancelling is tested first, so a transition being cancelled ends as cancelled even when its
    // compaction succeeded and was installed.
    if (phase == Phase::cancelling) {
      phase = Phase::cancelled;
      if (Status s = pause_queue(conn, record, kPauseTransitionCancelled); !s) return s;
    } else if (confirmed && op.installation == CompactionInstallation::installed) {
      // Returns before `closed` is set: the transition still has its checking phase ahead, so the
      // record stays open and keeps holding the session.
      if (phase == Phase::compacting) phase = Phase::checking;
      return {};
    } else {
      phase = Phase::failed;
      if (Status s = pause_queue(conn, record, kPauseTransitionNotConfirmed); !s) return s;
    }
  }
  record.closed = true;

  // Read after the pauses above, so a pause just set for the transition is seen here and is not
  // replaced by the weaker reason below.
  auto snapshot = db::read_queue_snapshot(conn, record.session_id);
  if (!snapshot) return std::move(snapshot).error();
  const bool outcome = op.status == CompactionStatus::succeeded ||
                       op.status == CompactionStatus::failed ||
                       op.status == CompactionStatus::interrupted;
  // Only a pause with this reason may be lifted or rewritten here; one set for another cause is
  // left to whoever resolves that cause.
  const bool ours = snapshot->paused && snapshot->pause_reason &&
                    *snapshot->pause_reason == kPauseNotConfirmed;
  // A known outcome is enough to release the queue, success is not required. A failed operation
  // without anomaly and with nothing unsettled resumes a queue paused as
  // "compaction_not_confirmed", while one paused as "compaction_interrupted" stays paused.
  if (!op.protocol_anomaly && outcome && !snapshot->has_unsettled()) {
    if (ours) {
      auto released = db::resume_session_queue_row(conn, record.session_id);
      if (!released) return std::move(released).error();
    }
  } else if (confirmed && (op.installation == CompactionInstallation::installed ||
                           op.installation == CompactionInstallation::skipped)) {
    // The context is the compacted one: the queue goes on as it is.
  } else if (!snapshot->paused || ours) {
    // Reached when the outcome is anomalous, or when something is unsettled and the compaction is
    // not confirmed as installed or skipped. For example, a failed operation with unsettled work
    // pauses a running queue, but a queue already paused for another reason keeps that reason.
    if (Status s = pause_queue(conn, record, kPauseNotConfirmed); !s) return s;
  }
  return {};
}

// The operation is loaded before the record is moved, since the lookup needs the record's id. A
// record without an operation is still a valid state: the optional is passed on empty.
Result<State> maintenance_with_operation(db::Connection& conn, CompactionMaintenance record) {
  auto op = load_compaction_operation(conn, record.operation_id);
  if (!op) return std::move(op).error();
  return State{std::move(record), std::move(*op)};
}

// ---- the steps -------------------------------------------------------------------------------

Result<State> begin_compaction_maintenance(db::Connection& conn, std::string_view operation_id,
                                           std::string_view session_id,
                                           std::string_view request_fingerprint,
                                           const std::optional<ContextTransition>& transition) {
  // The checks and the insert share one transaction, so the answers about the session and the new
  // row stand or fall together.
  return in_store_transaction(conn, [&]() -> Result<State> {
    if (operation_id.empty() || request_fingerprint.empty()) return Error::bare(kIdRequired);
    auto existing = load_compaction_maintenance(conn, operation_id);
    if (!existing) return std::move(existing).error();
    if (*existing) {
      // A repeated request is answered before the session is looked at, so a retry gets its record
      // back even when that record is closed or the session has since been archived. Nothing is
      // written and the revision stays as it is.
      const CompactionMaintenance& stored = **existing;
      if (stored.session_id != session_id || stored.request_fingerprint != request_fingerprint ||
          !same_transition(stored.context_transition, transition)) {
        return Error::bare(kRequestConflict);
      }
      return maintenance_with_operation(conn, std::move(**existing));
    }
    if (transition) {
      if (transition->target_runtime || transition->parent) return Error::bare(kTransitionLegacy);
      if (Status s = verify_context_transition(conn, session_id, *transition); !s) {
        return std::move(s).error();
      }
    }
    auto active = conn.query_i64(kSessionActiveSql, {session_id});
    if (!active) return std::move(active).error();
    if (*active == 0) return Error::bare(kSessionUnavailable);
    // Only a manual compaction needs messages; a transition may begin on a session that has none.
    if (!transition) {
      auto spoken = conn.query_i64(kSessionHasMessagesSql, {session_id});
      if (!spoken) return std::move(spoken).error();
      if (*spoken == 0) return Error(kNothingToCompactCode, kNothingToCompact);
    }
    // Tested ahead of the insert so that the caller gets the busy code with its text, not a bare
    // constraint error from the index on open records.
    auto busy = session_queue::session_has_blocking_work(conn, session_id);
    if (!busy) return std::move(busy).error();
    if (*busy) return Error(kMaintenanceBusyCode, kMaintenanceBusyBegin);

    CompactionMaintenance record;
    record.operation_id = std::string(operation_id);
    record.session_id = std::string(session_id);
    // The same 1 goes into the revision column below. The insert bypasses
    // save_compaction_maintenance, so this code itself has to keep the JSON and the columns in
    // agreement.
    record.revision = 1;
    record.request_fingerprint = std::string(request_fingerprint);
    record.context_transition = transition;
    auto inserted = conn.execute(kInsertSql, {record.operation_id, record.session_id,
                                              std::int64_t{1}, record.to_json_text()});
    if (!inserted) return std::move(inserted).error();
    return maintenance_with_operation(conn, std::move(record));
  });
}

// None means only that the record is absent; a record whose operation does not exist yet still
// gives a state.
Result<std::optional<State>> lookup_compaction_request(db::Connection& conn,
                                                       std::string_view operation_id) {
  auto loaded = load_compaction_maintenance(conn, operation_id);
  if (!loaded) return std::move(loaded).error();
  if (!*loaded) return std::optional<State>{};
  auto state = maintenance_with_operation(conn, std::move(**loaded));
  if (!state) return std::move(state).error();
  return std::optional<State>(std::move(*state));
}

Result<State> compaction_maintenance_state(db::Connection& conn, std::string_view operation_id) {
  auto state = lookup_compaction_request(conn, operation_id);
  if (!state) return std::move(state).error();
  if (!*state) return Error::bare(kNotFound);
  return std::move(**state);
}

// `expected_revision` ties the binding to the state the caller saw. After begin at revision 1, a
// bind expecting 1 saves revision 2, and a second bind expecting 1 is stale.
Result<State> bind_compaction_owner(db::Connection& conn, std::string_view operation_id,
                                    std::string_view instance_id,
                                    const run_store::ExecutionOwner& owner,
                                    std::uint64_t expected_revision) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    if (r.closed || r.dispatched || r.recovery_pending || r.revision != expected_revision ||
        r.instance_id || instance_id.empty()) {
      return Error::bare(kMaintenanceStale);
    }
    // A process group and a job name exclude each other. An owner with only a job name, or with
    // neither, passes without further checks.
    if (owner.unix_process_group &&
        (!owner_group_valid(*owner.unix_process_group) || owner.windows_job_name)) {
      return Error::bare(kOwnerIdentityInvalid);
    }
    // From here on this id is the key that the dispatch, end and instance-changed steps demand.
    r.instance_id = std::string(instance_id);
    r.windows_job_name = owner.windows_job_name;
    r.unix_process_group = owner.unix_process_group;
    return true;
  });
}

// Not repeatable: a second call is an error, not an unchanged answer, so only one caller can take
// a successful result as its claim to the dispatch.
Result<State> mark_compaction_dispatched(db::Connection& conn, std::string_view operation_id,
                                         std::string_view instance_id) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    if (!r.instance_id || *r.instance_id != instance_id) return Error::bare(kInstanceChanged);
    if (r.closed || r.dispatched || r.recovery_pending) return Error::bare(kAlreadyDispatched);
    // A transition has to move to compacting here, because settle_compaction_maintenance advances
    // only that phase to checking once the compaction is installed.
    if (r.context_transition) {
      if (r.context_transition->phase != ContextTransitionPhase::preparing) {
        return Error::bare(kTransitionInvalidPhase);
      }
      r.context_transition->phase = ContextTransitionPhase::compacting;
    }
    r.dispatched = true;
    return true;
  });
}

Result<State> end_compaction_request(db::Connection& conn, std::string_view operation_id,
                                     std::string_view instance_id, bool require_confirmation) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    if (!r.instance_id || *r.instance_id != instance_id) return Error::bare(kInstanceChanged);
    if (!r.dispatched) return Error::bare(kNotDispatched);
    // A repeated end answers the stored state without saving, so the revision does not rise and
    // the confirmation below is not asked for again.
    if (r.closed || r.request_ended) return false;
    if (require_confirmation) {
      if (r.recovery_pending) return Error::bare(kEndUnconfirmed);
      auto op = load_compaction_operation(conn, r.operation_id);
      if (!op) return std::move(op).error();
      const bool outcome = *op && ((*op)->status == CompactionStatus::succeeded ||
                                   (*op)->status == CompactionStatus::failed ||
                                   (*op)->status == CompactionStatus::interrupted);
      // The missing operation is tested first, since the clauses after it dereference it. An
      // operation that belongs to a run is refused even if the rest fits, because this record
      // stands for a manual one.
      if (!*op || (*op)->instance_id != instance_id || (*op)->session_id != r.session_id ||
          (*op)->mode != CompactionMode::manual || (*op)->run_id || !(*op)->fenced ||
          (*op)->protocol_anomaly || !outcome) {
        return Error::bare(kEndUnconfirmed);
      }
    }
    // Has to be set before settling, which does nothing for a request that has not ended. The save
    // covers both changes. Without `require_confirmation` the operation may still be unfenced or
    // recovery pending; the record is then saved as ended but open.
    r.request_ended = true;
    if (Status s = settle_compaction_maintenance(conn, r); !s) return std::move(s).error();
    return true;
  });
}

// Takes no instance id, so it also closes a record whose preparation stopped before an owner was
// bound.
Result<State> mark_compaction_not_dispatched(db::Connection& conn, std::string_view operation_id) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    if (r.closed) return false;
    // Once dispatch is recorded, the claim that the command never went out can no longer be made,
    // so such a record has to end by another step.
    if (r.dispatched) return Error::bare(kDeliveryUncertain);
    if (r.recovery_pending) return Error::bare(kRecoveryPending);
    if (r.context_transition) {
      if (r.context_transition->phase != ContextTransitionPhase::preparing ||
          r.context_transition->target_runtime) {
        return Error::bare(kDeliveryUncertain);
      }
      r.context_transition->phase = ContextTransitionPhase::failed;
    }
    r.closed = true;
    r.error = kErrorNotDispatched;
    if (Status s = pause_queue(conn, r, kPauseNotDispatched); !s) return std::move(s).error();
    return true;
  });
}

// `instance_id` names the instance the record is bound to, not its replacement: any other id is
// refused. The record stays open, so the session remains held until the outcome is known.
Result<State> mark_compaction_instance_changed(db::Connection& conn,
                                               std::string_view operation_id,
                                               std::string_view instance_id) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    if (!r.instance_id || *r.instance_id != instance_id) return Error::bare(kInstanceChanged);
    // A record already pending keeps its first error text and its revision.
    if (r.closed || r.recovery_pending) return false;
    // While this is set, binding, dispatch, closing as not dispatched and settling are all
    // blocked; interrupt_compaction_maintenance is the step here that clears it.
    r.recovery_pending = true;
    r.error = kErrorUncertain;
    if (Status s = pause_queue(conn, r, kPauseRecoveryRequired); !s) return std::move(s).error();
    return true;
  });
}

Result<State> begin_compaction_recovery(db::Connection& conn, std::string_view operation_id,
                                        std::uint64_t expected_revision) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    if (r.closed) return false;
    // Compared before the pending test, so the revision counts even for a repeat. A call expecting
    // 3 saves 4; repeating it with 3 is stale, while repeating it with 4 answers the record
    // unchanged.
    if (r.revision != expected_revision) return Error::bare(kRecoveryStale);
    if (r.recovery_pending) return false;
    r.recovery_pending = true;
    r.error = kErrorRecovering;
    if (Status s = pause_queue(conn, r, kPauseRecoveryRequired); !s) return std::move(s).error();
    return true;
  });
}

// Closes directly instead of through settle_compaction_maintenance: it needs neither an ended
// request nor a pending recovery, and it pauses the queue rather than releasing it.
Result<State> interrupt_compaction_maintenance(db::Connection& conn, std::string_view operation_id,
                                               std::uint64_t expected_revision) {
  return maintenance_step(conn, operation_id, [&](CompactionMaintenance& r) -> Result<bool> {
    if (r.closed) return false;
    if (r.revision != expected_revision) return Error::bare(kRecoveryStale);
    // Part of this step's transaction, so the operation's change cannot remain without the closed
    // record, or the other way round.
    if (Status s = update_compaction_operation(conn, r.operation_id); !s) {
      return std::move(s).error();
    }
    // Applies in whatever phase the transition is, including checking, because a closed record can
    // carry it no further.
    if (r.context_transition) r.context_transition->phase = ContextTransitionPhase::cancelled;
    r.closed = true;
    // A closed record no longer waits for recovery: the window offers recovery on this flag.
    r.recovery_pending = false;
    // `dispatched` is left as it was; the text depends on it, and it remains the evidence of
    // whether the command was sent.
    r.error = r.dispatched ? kErrorEndedAfterDispatch : kErrorEndedBeforeDispatch;
    if (Status s = pause_queue(conn, r, kPauseInterrupted); !s) return std::move(s).error();
    return true;
  });
}

// ---- reads -----------------------------------------------------------------------------------

Result<std::optional<State>> active_compaction_maintenance(db::Connection& conn,
                                                           std::string_view session_id) {
  // Finds only the id and leaves the rest to the lookup, so the open record passes the same checks
  // as any other load.
  auto id = conn.query_row<std::string>(kSessionOpenSql, {session_id},
                                        [](const db::Row& r) { return r.text(0); });
  if (!id) return std::move(id).error();
  if (!*id) return std::optional<State>{};
  auto state = lookup_compaction_request(conn, **id);
  if (!state) return std::move(state).error();
  // The id was just read from an open row, so its absence now is an error of its own and not the
  // "none" of a session without open maintenance.
  if (!*state) return Error::bare(kMaintenanceMissing);
  return std::move(*state);
}

// Collects the ids first and then loads each one, keeping their order. The records come without
// their operations; a caller that needs one asks by id.
Result<std::vector<CompactionMaintenance>> list_open_compaction_maintenance(db::Connection& conn) {
  auto ids = db::query_text_column(conn, kAllOpenSql, {});
  if (!ids) return std::move(ids).error();
  std::vector<CompactionMaintenance> out;
  out.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto record = load_compaction_maintenance(conn, id);
    if (!record) return std::move(record).error();
    if (!*record) return Error::bare(kNotFound);
    out.push_back(std::move(**record));
  }
  return out;
}

// ---- database jobs ---------------------------------------------------------------------------

Task<Result<State>> begin_compaction_maintenance(std::shared_ptr<Database> db,
                                                 std::string operation_id, std::string session_id,
                                                 std::string request_fingerprint,
                                                 std::optional<ContextTransition> transition) {
  // The job runs after this function may have returned, so the lambda holds copies of the
  // arguments and the string views passed below point into those copies. `db` is not used in the
  // body and so is not captured; `db::Connection` names the namespace. Passing a connection
  // selects the synchronous overload, not this one again.
  return on_db(std::move(db), [=](db::Connection& conn) {
    return begin_compaction_maintenance(conn, operation_id, session_id, request_fingerprint,
                                        transition);
  });
}

Task<Result<std::optional<State>>> lookup_compaction_request(std::shared_ptr<Database> db,
                                                             std::string operation_id) {
  return on_db(std::move(db), [=](db::Connection& conn) {
    return lookup_compaction_request(conn, operation_id);
  });
}

Task<Result<State>> compaction_maintenance_state(std::shared_ptr<Database> db,
                                                 std::string operation_id) {
  return on_db(std::move(db), [=](db::Connection& conn) {
    return compaction_maintenance_state(conn, operation_id);
  });
}

Task<Result<State>> bind_compaction_owner(std::shared_ptr<Database> db, std::string operation_id,
                                          std::string instance_id, run_store::ExecutionOwner owner,
                                          std::uint64_t expected_revision) {
  // The revision was read before this job was queued. A step that changes the record in between
  // makes the bind stale instead of letting it overwrite newer state.
  return on_db(std::move(db), [=](db::Connection& conn) {
    return bind_compaction_owner(conn, operation_id, instance_id, owner, expected_revision);
  });
}

Task<Result<State>> mark_compaction_dispatched(std::shared_ptr<Database> db,
                                               std::string operation_id, std::string instance_id) {
  return on_db(std::move(db), [=](db::Connection& conn) {
    return mark_compaction_dispatched(conn, operation_id, instance_id);
  });
}

Task<Result<State>> end_compaction_request(std::shared_ptr<Database> db, std::string operation_id,
                                           std::string instance_id, bool require_confirmation) {
  // The confirmation check, the end mark and the settling form one job in one transaction, so no
  // other step sees the record half ended.
  return on_db(std::move(db), [=](db::Connection& conn) {
    return end_compaction_request(conn, operation_id, instance_id, require_confirmation);
  });
}

Task<Result<State>> mark_compaction_not_dispatched(std::shared_ptr<Database> db,
                                                   std::string operation_id) {
  return on_db(std::move(db), [=](db::Connection& conn) {
    return mark_compaction_not_dispatched(conn, operation_id);
  });
}

Task<Result<State>> mark_compaction_instance_changed(std::shared_ptr<Database> db,
                                                     std::string operation_id,
                                                     std::string instance_id) {
  return on_db(std::move(db), [=](db::Connection& conn) {
    return mark_compaction_instance_changed(conn, operation_id, instance_id);
  });
}

Task<Result<State>> begin_compaction_recovery(std::shared_ptr<Database> db,
                                              std::string operation_id,
                                              std::uint64_t expected_revision) {
  return on_db(std::move(db), [=](db::Connection& conn) {
    return begin_compaction_recovery(conn, operation_id, expected_revision);
  });
}

Task<Result<State>> interrupt_compaction_maintenance(std::shared_ptr<Database> db,
                                                     std::string operation_id,
                                                     std::uint64_t expected_revision) {
  // As with recovery, a record closed in the meantime is answered unchanged, even when the
  // expected revision is out of date.
  return on_db(std::move(db), [=](db::Connection& conn) {
    return interrupt_compaction_maintenance(conn, operation_id, expected_revision);
  });
}

Task<Result<std::optional<State>>> active_compaction_maintenance(std::shared_ptr<Database> db,
                                                                 std::string session_id) {
  // Finding the id and loading its record happen in the same job on one connection.
  return on_db(std::move(db), [=](db::Connection& conn) {
    return active_compaction_maintenance(conn, session_id);
  });
}

Task<Result<std::vector<CompactionMaintenance>>> list_open_compaction_maintenance(
    std::shared_ptr<Database> db) {
  // Captures nothing, as the listing takes no arguments.
  return on_db(std::move(db),
               [](db::Connection& conn) { return list_open_compaction_maintenance(conn); });
}

}  // namespace corvane::services::compaction
