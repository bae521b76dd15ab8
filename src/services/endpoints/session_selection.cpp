/*
 * Changes a session's endpoint and model in three places that must agree: the live agent, the
 * stored row and the pool. apply_model_selection checks capacity, switches a running agent in
 * place where it can, then calls persist_session_selection, which writes the row, updates the pool
 * and arranges a rebuild if needed. The pool lock is released before each wait on the agent, the
 * capacity check or the database. State read earlier is therefore compared again after relocking,
 * and a difference ends the change with an error.
 */
#include "services/endpoints/session_selection.h"

#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/endpoints/selection_rules.h"

namespace corvane::services::endpoints {
namespace {

// What persist_session_selection reads under its first lock and compares against later.
struct PoolSnapshot {
  // Empty when the session has no connection.
  std::optional<std::uint64_t> instance;
  std::optional<std::string> endpoint, model, reservation_key;
  SessionReloadPhase reload = SessionReloadPhase::ready;
  std::uint64_t generation = 0;
};

// Reservation, its key, endpoint and model still as snapshotted (the instance is checked by
// each caller, whose rule differs).
bool ownership_unchanged(LockedSelectionPool& p, const std::string& sid, const PoolSnapshot& snap) {
  return p.holds_run_reservation(sid) && p.reservation_key(sid) == snap.reservation_key &&
         p.session_endpoint(sid) == snap.endpoint && p.session_model(sid) == snap.model;
}

// The live switch's answer, wrapped so that the time-out is the only error the timer adds.
struct SwitchAnswer {
  Status status;
};

}  // namespace

Task<Status> await_live_switch(Task<Status> pending, Duration limit) {
  // The lambda captures nothing and takes the task as a parameter, so the coroutine owns all it
  // uses. A failed switch becomes a value inside SwitchAnswer, leaving the outer result's error to
  // mean a time-out.
  auto wrap = [](Task<Status> inner) -> Task<SwitchAnswer> {
    co_return SwitchAnswer{co_await std::move(inner)};
  };
  auto answered = co_await timeout(limit, wrap(std::move(pending)));
  if (!answered) co_return Error::plain(std::string(kSwitchAckLost) + kDeadlineElapsed);
  co_return std::move(answered->status);
}

// A refused live switch comes back from the session's worker as the agent's text, which has no
// code of its own: it is read here alone.
struct LiveSwitchRefusal {
  bool keeps_instance = false;  // refused for the context window: the runtime stays as it was
  bool agent_lacks_model = false;
};
LiveSwitchRefusal read_live_switch_refusal(const Error& e) {
  // The markers are searched for anywhere in the text, so one wrapped in a longer message is still
  // recognized.
  const std::string text = e.text();
  return {text.find(kContextTooLargeMarker) != std::string::npos,
          text.find(kAgentLacksModelMarker) != std::string::npos};
}

StoredSessionBinding stored_binding_of(const experts::SessionExpertBinding& b) {
  StoredSessionBinding out;
  // The snapshot holds the expert's full content besides its id, so comparing two bindings also
  // notices an expert edited under the same id.
  if (b.expert) out.expert_snapshot = b.expert->id + "\n" + b.expert->serialize();
  out.endpoint_id = b.endpoint_id;
  out.model_id = b.model_id;
  return out;
}

Result<StoredSessionBinding> load_stored_binding(db::Connection& conn, std::string_view session_id) {
  auto b = experts::load_session_binding(conn, session_id);
  if (!b) return std::move(b).error();
  return stored_binding_of(*b);
}

// Writes the selection only if the stored binding still equals expected. The immediate transaction
// takes the write lock before the read, so no other writer can get between the comparison and the
// update.
Status store_session_selection(db::Connection& conn, std::string_view session_id,
                              const StoredSessionBinding& expected, std::string_view endpoint_id,
                              std::string_view model_id, PreparationToken* token) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto current = load_stored_binding(conn, session_id);
  if (!current) return std::move(current).error();
  if (!(*current == expected)) return Error::from_text(kSessionConfigChanged);
  // Claimed after the comparison and before the write: a binding that has changed does not use up
  // the token, and a refused claim stops the write. A null token skips the step.
  if (token) {
    if (Status s = token->claim(); !s) return s;
  }
  auto changed = db::set_session_selection(conn, session_id, endpoint_id, model_id);
  if (!changed) return std::move(changed).error();
  // Zero changed rows means the session's row is no longer there.
  if (*changed != 1) return Error::from_text(kSelectionSessionGone);
  return tx->commit();
}

std::optional<ProjectAssociation> resolve_reload_context(LockedSelectionPool& pool,
                                                         const std::string& session_id) {
  if (auto own = pool.project_association(session_id)) return own;
  return pool.pending_reload_project(session_id);
}

// The caller must hold the session's run reservation and keep pool, db and timeouts alive until
// the task ends. The outcome carries the connection taken out of the pool, if this call removed
// one, and is an empty pointer otherwise.
Task<SelectionOutcome> persist_session_selection(SelectionPool& pool, Database& db,
                                                 std::string session_id, std::string endpoint_id,
                                                 std::string model_id, StoredSessionBinding binding,
                                                 bool capacity_checked, const Timeouts& timeouts) {
  PoolSnapshot snap;
  {
    auto p = co_await pool.lock();
    if (Status s = p->check_reload_admission(session_id); !s) co_return std::move(s).error();
    if (!p->holds_run_reservation(session_id)) co_return Error::from_text(kReservationMissing);
    snap.instance = p->session_instance(session_id);
    snap.endpoint = p->session_endpoint(session_id);
    snap.model = p->session_model(session_id);
    snap.reservation_key = p->reservation_key(session_id);
    const SessionReloadState reload = p->runtime_reload_status(session_id);
    snap.reload = reload.status;
    snap.generation = reload.generation;
  }

  const SelectionView view{binding.endpoint_id, binding.model_id, snap.endpoint, snap.model};
  // Skipped when the target is already in force, or when the caller has run the check, as
  // apply_model_selection does.
  if (!target_in_force(view, endpoint_id, model_id) && !capacity_checked) {
    auto retired = co_await check_model_switch_capacity(pool.capacity_pool(), db, session_id,
                                                        endpoint_id, model_id, timeouts);
    if (!retired) co_return std::move(retired).error();
    // The connection the check retired is expected to be gone; any other must still be there.
    const std::optional<std::uint64_t> expected =
        snap.instance && *retired == snap.instance ? std::nullopt : snap.instance;
    // With instance 7 in the snapshot, a check that retired 7 expects no connection now; one that
    // retired nothing expects 7 still.
    auto p = co_await pool.lock();
    if (!ownership_unchanged(*p, session_id, snap) || p->session_instance(session_id) != expected)
      co_return Error::from_text(kChangedDuringCapacityCheck);
    // Without this update, the comparison after the write would still accept the retired
    // connection.
    snap.instance = expected;
  }

  std::shared_ptr<PreparationToken> token;
  {
    auto p = co_await pool.lock();
    token = p->model_selection_token(session_id);
  }
  // Captures copies, the shared token included, because the write runs with the pool lock
  // released.
  auto write = [session_id, binding, endpoint_id, model_id, token](db::Connection& c) {
    return store_session_selection(c, session_id, binding, endpoint_id, model_id, token.get());
  };
  if (Status s = co_await db.run(std::move(write)); !s) co_return std::move(s).error();

  auto p = co_await pool.lock();
  // A connection that vanished during the write is accepted, but a different or new one is not.
  // The row is already committed, so this error does not undo it; the pool keeps its old
  // selection.
  const auto current = p->session_instance(session_id);
  if (!ownership_unchanged(*p, session_id, snap) || (current && current != snap.instance))
    co_return Error::from_text(kChangedDuringWrite);
  const bool rebuild = selection_needs_rebuild(snap.endpoint, snap.model, binding.has_expert(),
                                               endpoint_id, model_id);
  p->set_session_endpoint(session_id, endpoint_id);
  p->set_session_model(session_id, model_id);
  // The pool has the new selection by now, even where no rebuild follows or the last reload
  // failed.
  if (!rebuild || snap.reload == SessionReloadPhase::failed) co_return DetachedRuntimePtr();
  // A reload already under way (or one requested since the snapshot) picks the new selection up.
  const SessionReloadState now = p->runtime_reload_status(session_id);
  if (now.status != SessionReloadPhase::ready || now.generation != snap.generation)
    co_return DetachedRuntimePtr();
  // Without reload state the old connection is simply removed and handed back for the caller to
  // deal with.
  if (!p->has_reload_state(session_id)) co_return p->remove_connection(session_id);
  auto context = resolve_reload_context(*p, session_id);
  if (!context) co_return Error::from_text(kReloadContextMissing);
  // The new context is put in place before the reload is requested, so the reload finds the new
  // endpoint and model.
  p->replace_pending_reload_context(
      PendingReloadContext{session_id, std::move(*context), endpoint_id, model_id});
  p->request_session_reload(session_id, kSelectionReloadSource);
  co_return DetachedRuntimePtr();
}

Task<SelectionOutcome> apply_model_selection(SelectionPool& pool, Database& db,
                                             std::string session_id, StoredSessionBinding binding,
                                             std::string endpoint_id, std::string model_id,
                                             const Timeouts& timeouts) {
  auto checked = co_await check_model_switch_capacity(pool.capacity_pool(), db, session_id,
                                                      endpoint_id, model_id, timeouts);
  if (!checked) co_return std::move(checked).error();

  std::optional<std::uint64_t> switched;  // the instance whose model was switched in place
  std::optional<Task<Status>> pending;
  {
    auto p = co_await pool.lock();
    if (Status s = p->check_reload_admission(session_id); !s) co_return std::move(s).error();
    if (!p->holds_run_reservation(session_id)) co_return Error::from_text(kReservationMissing);
    const auto pool_endpoint = p->session_endpoint(session_id);
    const auto instance = p->session_instance(session_id);
    // A switch in place needs a running instance, no expert, a reload that has not failed, and the
    // same endpoint: with the pool on a, target a qualifies and b does not. A pool with no
    // endpoint recorded also qualifies.
    const bool live = p->runtime_reload_status(session_id).status != SessionReloadPhase::failed &&
                      !binding.has_expert() && !(pool_endpoint && *pool_endpoint != endpoint_id) &&
                      instance.has_value();
    if (live) {
      switched = instance;
      // The task is created under the lock but awaited after its release, so a slow agent does not
      // block the pool.
      pending.emplace(p->switch_model(session_id, model_id));
    }
  }
  if (pending) {
    Status s = co_await await_live_switch(std::move(*pending),
                                          timeouts.get(kLiveSwitchTimeoutName, kLiveSwitchTimeout));
    if (!s) {
      Error e = std::move(s).error();
      const LiveSwitchRefusal refusal = read_live_switch_refusal(e);
      // A context window refusal leaves the instance running and returns the error. If the agent
      // lacks the model, the instance is removed and the selection is still stored. Any other
      // failure, a time-out included, removes the instance and returns the error.
      if (!refusal.keeps_instance) co_await pool.remove_instance_and_dispose(session_id, *switched);
      if (!refusal.agent_lacks_model) co_return e;
      // Cleared so that a failed write below does not try to remove this instance again.
      switched.reset();
    } else {
      auto p = co_await pool.lock();
      // The answer came from the instance asked; if another has taken its place, that one was not
      // switched.
      if (p->session_instance(session_id) != switched) co_return Error::from_text(kSwitchInstanceChanged);
    }
  }

  auto persisted = co_await persist_session_selection(pool, db, session_id, endpoint_id, model_id,
                                                      std::move(binding), true, timeouts);
  // The instance already runs the new model although the change failed, so it is removed rather
  // than left at odds with the recorded selection.
  if (!persisted && switched) co_await pool.remove_instance_and_dispose(session_id, *switched);
  co_return persisted;
}

}  // namespace corvane::services::endpoints
