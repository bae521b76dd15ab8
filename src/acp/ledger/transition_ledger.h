// One context transition's steps in the pool's ledger.
//
// A transition (and the capture and measurement it makes on the way) checks, at every step, that
// its preparation still holds the session and that the session's pooled runtime is the one the
// step expects, and only then reads the runtime, moves the selection or writes its record. Each
// method here is one such step: it takes the pool's lock itself and makes the same checks and
// changes under it, so no caller ever holds the lock. A step whose database write must land
// before anyone else can look at the ledger (the target's first record, the rejection of the
// budget, the completion) is given that write as a callable, awaited with the lock still held.
//
// The runtime-reading steps hand their callable the pooled runtime (null without one) under the
// lock, never the ledger: what they start or read there (a model switch, a context inspection,
// the agent's session id) is started exactly where it was before.
//
// Thread safety: one task's; the methods must not be called with the pool lock held. The
// preparation is borrowed and must outlive the ledger object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "acp/ledger/pool.h"
#include "acp/ledger/preparations.h"
#include "acp/ledger/transition_checks.h"
#include "core/error.h"
#include "core/task.h"
#include "services/diagnostics/diagnostic_context.h"

namespace corvane::acp {

// Which pooled runtime a step expects the session to have.
struct ExpectedRuntime {
  enum class Kind { any, none, instance };
  Kind kind = Kind::any;
  std::uint64_t instance_id = 0;

  static ExpectedRuntime any() { return {}; }
  static ExpectedRuntime is(std::uint64_t id) { return {Kind::instance, id}; }
  // None: the session has no runtime.
  static ExpectedRuntime exactly(std::optional<std::uint64_t> id) {
    return id ? is(*id) : ExpectedRuntime{Kind::none, 0};
  }
  bool matches(std::optional<std::uint64_t> current) const {
    if (kind == Kind::any) return true;
    if (kind == Kind::none) return !current;
    return current == instance_id;
  }
};

class TransitionLedger {
 public:
  // `operation_id` may be empty for the steps that only check the preparation.
  TransitionLedger(std::shared_ptr<AcpPool> pool, std::string session_id, std::string operation_id,
                   const PreparationGuard& preparation)
      : pool_(std::move(pool)),
        session_(std::move(session_id)),
        operation_(std::move(operation_id)),
        preparation_(&preparation) {}

  // ---- the preparation alone ---------------------------------------------------------------------
  // The preparation still holds the session (not spoiled by a reload, a stop or a retirement).
  Task<Status> check_preparation();

  // The session's selection and identity, read after that check.
  struct Selection {
    std::optional<std::string> endpoint_id;
    std::optional<std::string> model_id;
    services::DiagnosticContext diagnostics;
  };
  Task<Result<Selection>> prepared_selection();

  // After that check, the pooled selection may only be unset or the source's; it then is the
  // source's. `changed` is the refusal otherwise.
  Task<Status> confirm_source_selection(const std::string& endpoint_id, const std::string& model_id,
                                        Error changed);

  // After that check, `read` is given the pooled runtime (null without one) under the lock.
  template <class Read>
  Task<Result<std::invoke_result_t<Read, const AcpRuntimeHandle*>>> read_prepared_runtime(Read read) {
    auto lock = co_await pool_->lock();
    if (Status s = pool_->manager().check_preparation(session_, *preparation_, nullptr); !s)
      co_return std::move(s).error();
    co_return read(pool_->manager().session_entry(session_));
  }

  // ---- the transition's hold -----------------------------------------------------------------------
  // The transition still holds the session and its runtime is the expected one.
  Task<Status> check_owner(ExpectedRuntime expected);
  // The same check as a guard for a helper that runs its own section under the lock (the
  // native compaction's hand-over) and hands the guard its ledger.
  std::function<Status(AcpConnectionManager&)> owner_guard(ExpectedRuntime expected) const;
  // That check, then `read` given the pooled runtime (null without one), under the one lock.
  template <class Read>
  Task<Result<std::invoke_result_t<Read, const AcpRuntimeHandle*>>> read_owned_runtime(ExpectedRuntime expected,
                                                                                        Read read) {
    auto lock = co_await pool_->lock();
    if (Status s = owner_locked(expected); !s) co_return std::move(s).error();
    co_return read(pool_->manager().session_entry(session_));
  }
  // That check, then `write` awaited with the lock still held.
  Task<Status> write_as_owner(ExpectedRuntime expected, std::function<Task<Status>()> write);
  // That check, then the pooled selection names `endpoint_id` and `model_id`.
  Task<Status> select_as_owner(ExpectedRuntime expected, const std::string& endpoint_id, const std::string& model_id);
  // That check, `write` (the record's closing) and the hold given back, under the one lock.
  Task<Status> write_and_give_back(ExpectedRuntime expected, std::function<Task<Status>()> write);
  // The same, and the selection then moved to `endpoint_id` and `model_id`.
  Task<Status> complete(ExpectedRuntime expected, std::function<Task<Status>()> write,
                        const std::string& endpoint_id, const std::string& model_id);

  // The target's creation under one lock, so nobody can create a runtime or move the selection
  // between its record and the pool: the owner check (no runtime), `record` (the instance number
  // and the target's first record, awaited), `create` (the launcher's commit of the runtime on
  // that record), the target's instance bound to the compaction, then `adopt` given the new
  // runtime. kRuntimeUnavailable (`unavailable`) when the pool holds none after all that.
  using RecordTarget = std::function<Task<Result<TransitionMaintenance>>()>;
  using CreateTarget = std::function<Status(AcpConnectionManager&, const TransitionMaintenance&)>;
  Task<Status> commit_target(RecordTarget record, CreateTarget create,
                             std::function<void(const AcpRuntimeHandle&)> adopt, Error unavailable);

  // Takes the transition's hold on the session.
  Task<Status> take_hold();
  // Gives the hold back (check_maintenance_owner); its refusal.
  Task<Status> give_back_hold();
  // Gives the hold back; when that is refused, the compaction's run reservation ends instead.
  Task<void> give_back_hold_or_finish();

 private:
  Status owner_locked(ExpectedRuntime expected);
  // With the lock held: owner_locked, `write`, then the hold given back.
  Task<Status> write_and_give_back_locked(ExpectedRuntime expected, const std::function<Task<Status>()>& write);

  std::shared_ptr<AcpPool> pool_;
  std::string session_;
  std::string operation_;
  const PreparationGuard* preparation_;
};

// Gives the session's gate back, once the transition has let go of it (its preparation gone).
Task<void> give_back_gate(std::shared_ptr<AcpPool> pool, std::string session_id);

}  // namespace corvane::acp
