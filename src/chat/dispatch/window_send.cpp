#include "chat/dispatch/window_send.h"

#include "acp/ledger/send_ticket.h"
#include "chat/dispatch/input_dispatch.h"
#include "services/chat_dispatch/dispatch_support.h"
#include "services/db/database.h"
#include "services/run_store/admission.h"
#include "services/run_store/run_store.h"

namespace corvane::chat::dispatch {
namespace cd = services::chat_dispatch;
namespace {

using acp::SendTicket;
using services::run_store::RunCheckpoint;
using MaybeRun = std::optional<RunCheckpoint>;

// Without a run record: the window's automatic re-send of an Auto turn.
Task<Result<MaybeRun>> send_unmanaged(const DispatchServices& s, const cd::PromptRequest& a, SendTicket& ticket) {
  auto work = [&]() -> Task<Status> {
    if (a.input_id) {
      auto job = [id = *a.input_id, session = a.session_id](services::db::Connection& c) {
        return services::run_store::user_message_saved(c, id, session);
      };
      auto saved = co_await s.db->run(std::move(job));
      if (!saved) co_return cd::text_error(kUnmanagedLookupFailed);
      if (*saved) co_return cd::text_error(kSavedInputUnmanaged);
    }
    if (Status st = co_await services::run_store::check_prompt_admission(s.db, a.session_id, s.queue_feature_on); !st)
      co_return st;
    co_return co_await dispatch_chat_request(s, a);
  };
  Status sent = co_await work();
  co_await ticket.release();
  if (!sent) co_return std::move(sent).error();
  co_return MaybeRun();
}

// A managed repeat that a runtime reload kept from going out: recorded as a closed, not-sent
// run, so the input's fate is durable and a later repeat answers that run.
Task<Result<MaybeRun>> record_reload_refusal(const DispatchServices& s, const cd::PromptRequest& a,
                                             const Error& refusal) {
  const std::string& input = *a.input_id;
  SendTicket ticket(s.pool, a.session_id);
  auto same_selection = [&](const services::run_store::RunAdmission& r) -> Status {
    if (r.model_id != a.selection.model_id || r.endpoint_id != a.selection.endpoint_id ||
        r.auto_model != a.selection.auto_model)
      return cd::text_error(kReservationOtherSelection);
    return {};
  };
  auto reservation = co_await ticket.admit_reserved_input(input, same_selection);
  if (!reservation) co_return std::move(reservation).error();
  if (!*reservation) co_return refusal;
  auto ensured = co_await services::run_store::ensure_run_for_input(s.db, **reservation, s.queue_feature_on);
  if (ensured) ticket.give_back_input(input);
  co_await ticket.release();
  if (!ensured) co_return cd::text_error(kInputRecordFailed);
  if (ensured->created) co_return Error::plain(std::string(kNotSentPrefix) + refusal.text());
  co_return MaybeRun(std::move(ensured->run));
}

Task<Result<MaybeRun>> send_managed(const DispatchServices& s, const cd::PromptRequest& a, SendTicket& ticket,
                                    Status gate) {
  const std::string input = *a.input_id;
  if (gate) {
    auto dispatched = co_await dispatch_chat_input(s, a);
    bool has_run = false;
    if (!dispatched) {
      auto found = co_await services::run_store::resolve_run_for_input(s.db, input, a.session_id);
      has_run = found && found->has_value();
    }
    if (dispatched || has_run) ticket.give_back_input(input);
    co_await ticket.release();
    co_return dispatched;
  }

  // The gate is held by someone else, typically the first send of this same input.
  auto existing = co_await load_dispatch_state(s.db, a.session_id, input, a.selection.model_id,
                                               a.selection.endpoint_id, a.selection.auto_model);
  if (!existing) co_return std::move(existing).error();
  if (*existing) {
    co_await ticket.release_input(input);
    co_return existing;
  }
  if (SendTicket::held_back_by_reload(gate.error())) co_return co_await record_reload_refusal(s, a, gate.error());
  co_return std::move(gate).error();
}

}  // namespace

Task<Result<MaybeRun>> send_window_input(DispatchServices s, cd::PromptRequest request, bool managed) {
  SendTicket ticket(s.pool, request.session_id);
  Status gate = co_await ticket.admit();
  if (!managed) {
    if (!gate) co_return std::move(gate).error();
    co_return co_await send_unmanaged(s, request, ticket);
  }
  co_return co_await send_managed(s, request, ticket, std::move(gate));
}

}  // namespace corvane::chat::dispatch
