/*
 * Runs the steps of one context transition against the pool, each under a pool lock held in the
 * coroutine's frame until the step returns. Steps that need the transition's hold go through one
 * owner check, which asks for the preparation first and the expected runtime second; the others
 * check the preparation alone or go straight to the manager's hold calls. Reads and changes follow
 * in the same locked section, so a check cannot go stale before its change. Callables passed in
 * are awaited under that lock and must not call back into a step that takes it.
 */
#include "acp/ledger/transition_ledger.h"

#include <utility>

#include "acp/ledger/pool_record.h"

namespace corvane::acp {

namespace {

// The pool lock must be held by the caller. As a free function it serves both the ledger's own
// steps and the guard, which has no ledger object to call. For example, a step expecting instance
// 7 while the session is on 8 gets kRunInstanceChanged, and so does one expecting none.
Status check_owner_in(AcpConnectionManager& m, const std::string& session, const std::string& operation,
                      const PreparationGuard& preparation, ExpectedRuntime expected) {
  if (Status s = m.check_transition_preparation(session, operation, preparation); !s) return s;
  if (!expected.matches(m.connection_instance(session))) return Error::from_text(kRunInstanceChanged);
  return {};
}

}  // namespace

Status TransitionLedger::owner_locked(ExpectedRuntime expected) {
  return check_owner_in(pool_->manager(), session_, operation_, *preparation_, expected);
}

// The session and operation are copied, so the guard may outlive this ledger object; the
// preparation is captured as a pointer and must still exist whenever the guard is called.
std::function<Status(AcpConnectionManager&)> TransitionLedger::owner_guard(ExpectedRuntime expected) const {
  return [session = session_, operation = operation_, preparation = preparation_, expected](AcpConnectionManager& m) {
    return check_owner_in(m, session, operation, *preparation, expected);
  };
}

Task<Status> TransitionLedger::check_preparation() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().check_preparation(session_, *preparation_, nullptr);
}

// The result is a snapshot: once the lock is released the selection may move, so a later step has
// to check again rather than rely on it.
Task<Result<TransitionLedger::Selection>> TransitionLedger::prepared_selection() {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  if (Status s = m.check_preparation(session_, *preparation_, nullptr); !s) co_return std::move(s).error();
  co_return Selection{m.session_endpoint(session_), m.session_model(session_), m.diagnostic_context(session_)};
}

Task<Status> TransitionLedger::confirm_source_selection(const std::string& endpoint_id, const std::string& model_id,
                                                        Error changed) {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  if (Status s = m.check_preparation(session_, *preparation_, nullptr); !s) co_return s;
  const auto endpoint = m.session_endpoint(session_);
  const auto model = m.session_model(session_);
  // Both values are compared before either is set, so a refusal leaves the selection untouched. An
  // unset value agrees with anything: endpoint "a" with no model passes for source "a" and "m",
  // and the model then becomes "m".
  if ((endpoint && *endpoint != endpoint_id) || (model && *model != model_id)) co_return std::move(changed);
  m.set_session_endpoint(session_, endpoint_id);
  m.set_session_model(session_, model_id);
  co_return Status{};
}

Task<Status> TransitionLedger::check_owner(ExpectedRuntime expected) {
  auto lock = co_await pool_->lock();
  co_return owner_locked(expected);
}

Task<Status> TransitionLedger::write_as_owner(ExpectedRuntime expected, std::function<Task<Status>()> write) {
  auto lock = co_await pool_->lock();
  if (Status s = owner_locked(expected); !s) co_return s;
  co_return co_await write();
}

Task<Status> TransitionLedger::select_as_owner(ExpectedRuntime expected, const std::string& endpoint_id,
                                               const std::string& model_id) {
  auto lock = co_await pool_->lock();
  if (Status s = owner_locked(expected); !s) co_return s;
  pool_->manager().set_session_endpoint(session_, endpoint_id);
  pool_->manager().set_session_model(session_, model_id);
  co_return Status{};
}

// The order matters: a failed write returns before the hold is given back, so the transition still
// holds the session and can try again or fail in an orderly way. A refusal from the last call
// comes after the write has landed, and nothing here undoes that write.
Task<Status> TransitionLedger::write_and_give_back_locked(ExpectedRuntime expected,
                                                          const std::function<Task<Status>()>& write) {
  if (Status s = owner_locked(expected); !s) co_return s;
  if (Status s = co_await write(); !s) co_return s;
  co_return pool_->manager().check_maintenance_owner(session_, operation_, *preparation_);
}

Task<Status> TransitionLedger::write_and_give_back(ExpectedRuntime expected, std::function<Task<Status>()> write) {
  auto lock = co_await pool_->lock();
  co_return co_await write_and_give_back_locked(expected, write);
}

Task<Status> TransitionLedger::complete(ExpectedRuntime expected, std::function<Task<Status>()> write,
                                        const std::string& endpoint_id, const std::string& model_id) {
  auto lock = co_await pool_->lock();
  // The selection moves last, so neither a failed write nor a refused give-back leaves the session
  // pointing at the new endpoint and model.
  if (Status s = co_await write_and_give_back_locked(expected, write); !s) co_return s;
  AcpConnectionManager& m = pool_->manager();
  m.set_session_endpoint(session_, endpoint_id);
  m.set_session_model(session_, model_id);
  co_return Status{};
}

Task<Status> TransitionLedger::commit_target(RecordTarget record, CreateTarget create,
                                             std::function<void(const AcpRuntimeHandle&)> adopt, Error unavailable) {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  // An empty id means Kind::none here, not "any": a session that already has a runtime is refused
  // before the record is written.
  if (Status s = owner_locked(ExpectedRuntime::exactly(std::nullopt)); !s) co_return s;
  auto recorded = co_await record();
  if (!recorded) co_return std::move(recorded).error();
  // A failure from here on returns with the earlier steps still in place; the record is not taken
  // back, so the caller has to deal with it.
  if (Status s = create(m, *recorded); !s) co_return s;
  if (Status s = m.require_compaction_instance(session_, operation_); !s) co_return s;
  // Looked up only now because the owner check required that there be no runtime before `create`.
  // The handle is lent to `adopt` under the lock; whatever is needed later must be copied there.
  const AcpRuntimeHandle* entry = m.session_entry(session_);
  if (!entry) co_return std::move(unavailable);
  adopt(*entry);
  co_return Status{};
}

Task<Status> TransitionLedger::take_hold() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().check_transition_owner(session_, operation_, *preparation_);
}

Task<Status> TransitionLedger::give_back_hold() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().check_maintenance_owner(session_, operation_, *preparation_);
}

Task<void> TransitionLedger::give_back_hold_or_finish() {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  // The refusal is not reported to the caller: it only selects the fallback, so this can end a
  // transition where no error can be passed on.
  if (Status released = m.check_maintenance_owner(session_, operation_, *preparation_); !released)
    m.finish_compaction_run(session_, operation_);
}

// The pool and the id are taken by value, so both stay alive while the task waits for the lock.
Task<void> give_back_gate(std::shared_ptr<AcpPool> pool, std::string session_id) {
  auto lock = co_await pool->lock();
  PoolRecord::of(*pool).release_session_gate(session_id);
}

}  // namespace corvane::acp
