#include "acp/ledger/send_ticket.h"

#include <utility>

#include "acp/ledger/pool.h"

namespace corvane::acp {
namespace {

Task<void> release_later(std::shared_ptr<AcpPool> pool, std::string session, bool gate,
                         std::optional<std::string> input) {
  auto lock = co_await pool->lock();
  if (gate) pool->manager().release_session_gate(session);
  if (input) pool->manager().release_input_admission(session, *input);
}

}  // namespace

SendTicket::SendTicket(std::shared_ptr<AcpPool> pool, std::string session_id)
    : pool_(std::move(pool)), session_(std::move(session_id)) {}

SendTicket::~SendTicket() {
  if (!gate_ && !input_) return;
  // The owner left without release(): a refusal's early return, its task destroyed, or an
  // exception. The lock cannot be waited for here.
  spawn_detached(pool_->executor(), release_later(pool_, session_, gate_, std::move(input_)));
}

Task<Status> SendTicket::admit() {
  auto lock = co_await pool_->lock();
  Status admitted = pool_->manager().admit_session_work(session_);
  if (admitted) gate_ = true;
  co_return admitted;
}

Task<Result<std::optional<services::run_store::RunAdmission>>> SendTicket::admit_reserved_input(
    std::string input_id, AcceptReservation accept) {
  using Reservation = std::optional<services::run_store::RunAdmission>;
  auto lock = co_await pool_->lock();
  Reservation reservation = pool_->input_reservation(session_, input_id);
  if (!reservation) co_return Reservation();
  if (Status st = accept(*reservation); !st) co_return std::move(st).error();
  if (Status st = pool_->manager().check_input_admission(session_); !st) co_return std::move(st).error();
  gate_ = true;
  co_return reservation;
}

Task<void> SendTicket::release_input(std::string input_id) {
  auto lock = co_await pool_->lock();
  pool_->manager().release_input_admission(session_, input_id);
}

Task<Result<std::shared_ptr<PreparationGuard>>> SendTicket::open_input_preparation(
    ProjectPath project, std::optional<std::string> endpoint_id, std::string input_id, bool always) {
  using Shared = std::shared_ptr<PreparationGuard>;
  auto lock = co_await pool_->lock();
  auto& m = pool_->manager();
  const bool reserved_input = m.input_reservation(session_, input_id).has_value();
  if (!reserved_input && !always) co_return Shared();
  auto claim = m.begin_dispatch_preparation(session_, std::move(project), endpoint_id);
  if (!claim) co_return std::move(claim).error();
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

Task<void> SendTicket::release() {
  if (!gate_ && !input_) co_return;
  auto lock = co_await pool_->lock();
  release_locked();
}

void SendTicket::release_locked() {
  if (std::exchange(gate_, false)) pool_->manager().release_session_gate(session_);
  if (input_) pool_->manager().release_input_admission(session_, *std::exchange(input_, std::nullopt));
}

}  // namespace corvane::acp
