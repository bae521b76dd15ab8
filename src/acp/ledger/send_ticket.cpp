/*
 * Carries one session's send through the pool in short steps, noting what it holds so that it can
 * be given back. The tasks take the pool lock, do one step through the manager and let go of the
 * lock when they end, so pool state may change between two calls and is checked again at the
 * hand-off. Admission sets the gate flag; open_preparation stores the claim that attach_endpoint
 * and check_hand_off need. The owner ends with release(), and the destructor hands anything still
 * held to a detached task.
 */
#include "acp/ledger/send_ticket.h"

#include <utility>

#include "acp/ledger/pool.h"
#include "acp/ledger/pool_record.h"

namespace corvane::acp {
namespace {

// Takes its arguments by value because it runs after the ticket is gone; the shared pointer keeps
// the pool alive until the lock has been obtained and the release done.
Task<void> release_later(std::shared_ptr<AcpPool> pool, std::string session, bool gate,
                         std::optional<std::string> input) {
  auto lock = co_await pool->lock();
  if (gate) PoolRecord::of(*pool).release_session_gate(session);
  if (input) PoolRecord::of(*pool).release_input_admission(session, *input);
}

}  // namespace

SendTicket::SendTicket(std::shared_ptr<AcpPool> pool, std::string session_id)
    : pool_(std::move(pool)), session_(std::move(session_id)) {}

SendTicket::~SendTicket() {
  // After release() both are cleared, so the usual end of a ticket spawns no task.
  if (!gate_ && !input_) return;
  // The owner left without release(): a refusal's early return, its task destroyed, or an
  // exception. The lock cannot be waited for here.
  spawn_detached(pool_->executor(), release_later(pool_, session_, gate_, std::move(input_)));
}

Task<Status> SendTicket::admit() {
  auto lock = co_await pool_->lock();
  Status admitted = pool_->manager().admit_session_work(session_);
  // The gate is noted only when admission succeeded, so a refused ticket does not release a gate
  // it never got.
  if (admitted) gate_ = true;
  co_return admitted;
}

// Admits an input that already has a reservation. Without one it succeeds with an empty value and
// leaves the gate flag untouched, which the caller must tell apart from an admission.
Task<Result<std::optional<services::run_store::RunAdmission>>> SendTicket::admit_reserved_input(
    std::string input_id, AcceptReservation accept) {
  using Reservation = std::optional<services::run_store::RunAdmission>;
  auto lock = co_await pool_->lock();
  Reservation reservation = pool_->input_reservation(session_, input_id);
  if (!reservation) co_return Reservation();
  // The callback runs while the pool lock is held, and its refusal ends the call before the
  // admission check and before the gate is noted.
  if (Status st = accept(*reservation); !st) co_return std::move(st).error();
  if (Status st = pool_->manager().check_input_admission(session_); !st) co_return std::move(st).error();
  gate_ = true;
  co_return reservation;
}

Task<void> SendTicket::release_input(std::string input_id) {
  auto lock = co_await pool_->lock();
  pool_->manager().release_input_admission(session_, input_id);
}

// Opens a preparation for a reserved input, or for any input when always is set. The guard goes to
// the caller as a shared pointer and is not stored in the ticket, unlike that of open_preparation.
Task<Result<std::shared_ptr<PreparationGuard>>> SendTicket::open_input_preparation(
    ProjectPath project, std::optional<std::string> endpoint_id, std::string input_id, bool always) {
  using Shared = std::shared_ptr<PreparationGuard>;
  auto lock = co_await pool_->lock();
  auto& m = pool_->manager();
  const bool reserved_input = m.input_reservation(session_, input_id).has_value();
  // A null guard in a successful result means that no preparation was needed, not that one failed.
  if (!reserved_input && !always) co_return Shared();
  auto claim = m.begin_dispatch_preparation(session_, std::move(project), endpoint_id);
  if (!claim) co_return std::move(claim).error();
  // Only a reserved input is bound to the claim. The lookup, the claim and the binding happen in
  // one hold of the lock, so the reservation cannot change between them.
  if (reserved_input) {
    if (Status st = m.bind_input_preparation(session_, *claim, input_id); !st) co_return std::move(st).error();
  }
  co_return std::make_shared<PreparationGuard>(std::move(*claim));
}

Task<Status> SendTicket::check_preparation(const PreparationGuard& preparation) {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().check_preparation(session_, preparation, nullptr);
}

Task<Status> SendTicket::reserve_run(std::string run_id) {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().check_run_reservation(session_, run_id);
}

// Checks the preparation and the run reservation under the same lock. Calling check_preparation
// and then reserve_run would leave a gap in which the preparation could be overtaken.
Task<Status> SendTicket::reserve_prepared_run(const PreparationGuard& preparation, std::string run_id) {
  auto lock = co_await pool_->lock();
  auto& m = pool_->manager();
  if (Status st = m.check_preparation(session_, preparation, nullptr); !st) co_return st;
  co_return m.check_run_reservation(session_, run_id);
}

Task<void> SendTicket::finish_run(std::string run_id) {
  auto lock = co_await pool_->lock();
  (void)pool_->manager().finish_run(session_, run_id);
}

Task<Status> SendTicket::open_preparation(ProjectPath project, std::optional<std::string> endpoint_id) {
  auto lock = co_await pool_->lock();
  auto claim = pool_->manager().begin_dispatch_preparation(session_, std::move(project), endpoint_id);
  if (!claim) co_return std::move(claim).error();
  // The claim is kept in the ticket for the later steps; opening another one replaces it.
  preparation_.emplace(std::move(*claim));
  co_return Status{};
}

Task<Status> SendTicket::attach_endpoint(std::string endpoint_id) {
  auto lock = co_await pool_->lock();
  // Without a successful open_preparation there is no claim to attach to, and the owner-mismatch
  // error is returned.
  if (!preparation_) co_return Error::from_text(kPreparationOwnerMismatch);
  co_return pool_->manager().attach_preparation_context(session_, *preparation_, endpoint_id, std::nullopt);
}

// Reads all the values in one hold of the lock, so they describe the same moment. They may be out
// of date once the lock is released.
Task<SendTicket::SessionView> SendTicket::view() {
  auto lock = co_await pool_->lock();
  const auto& m = pool_->manager();
  SessionView v;
  v.reload = m.check_reload_state(session_);
  v.endpoint_id = m.session_endpoint(session_);
  v.model_id = m.session_model(session_);
  v.instance_id = m.connection_instance(session_);
  v.has_connection = m.connection(session_) != nullptr;
  v.diagnostics = m.diagnostic_context(session_);
  co_return v;
}

Task<SendTicket::InstanceOwner> SendTicket::instance_owner(std::uint64_t instance_id) {
  auto lock = co_await pool_->lock();
  InstanceOwner out;
  const auto* h = pool_->manager().session_entry(session_);
  // A missing runtime or another instance gives the default answer, without facts about the
  // runtime that is there now.
  if (!h || h->instance_id != instance_id) co_return out;
  out.same_instance = true;
  out.live = h->kind == AcpRuntimeHandle::Kind::live;
  // The process group is filled in only for a live runtime with a command side, and stays empty if
  // the agent has not been spawned.
  if (out.live && h->control) out.group = h->control->process_group();
  co_return out;
}

Task<Result<std::string>> SendTicket::resolve_selection(AcpConnectionManager::SelectionInputs inputs) {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().resolve_session_selection(session_, inputs);
}

// The last check before the runtime is handed over, made in one hold of the lock: preparation
// first, then the connection, then the run. The first refusal is returned and the later checks are
// not made.
Task<Result<AcpRuntimeHandlePtr>> SendTicket::check_hand_off(std::uint64_t instance_id,
                                                             const std::optional<std::string>& run_id,
                                                             ConnectionCheck connection_changed,
                                                             Error recovery_claimed) {
  auto lock = co_await pool_->lock();
  auto& m = pool_->manager();
  if (!preparation_) co_return Error::from_text(kPreparationOwnerMismatch);
  if (Status s = m.check_preparation(session_, *preparation_, nullptr); !s) co_return std::move(s).error();
  // The callback gets the present endpoint and whether the session still holds the expected
  // instance; it decides if a difference is a refusal.
  if (Status s = connection_changed(m.session_endpoint(session_), m.connection_instance(session_) == instance_id); !s)
    co_return std::move(s).error();
  // A send without a run id skips both the recovery claim and the run's binding to an instance.
  if (run_id) {
    if (m.recovery_claim(session_)) co_return recovery_claimed;
    if (Status s = m.require_run_instance(session_, *run_id); !s) co_return std::move(s).error();
  }
  co_return m.connection(session_);
}

Task<void> SendTicket::release() {
  // Returns without waiting for the lock when nothing is held, so a second call costs nothing.
  if (!gate_ && !input_) co_return;
  auto lock = co_await pool_->lock();
  release_locked();
}

// The caller must hold the pool lock. Each holding is cleared as it is given back, so neither a
// repeated call nor the destructor releases it twice.
void SendTicket::release_locked() {
  if (std::exchange(gate_, false)) pool_->manager().release_session_gate(session_);
  if (input_) pool_->manager().release_input_admission(session_, *std::exchange(input_, std::nullopt));
}

}  // namespace corvane::acp
