#include "chat/dispatch/input_dispatch.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/send_ticket.h"
#include "chat/context_transition/transition_start.h"
#include "core/runtime.h"
#include "services/chat_dispatch/dispatch_support.h"
#include "services/chat_dispatch/input_blocks.h"
#include "services/db/database.h"
#include "services/experts/expert_store.h"
#include "services/db/session_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/run_store/admission.h"
#include "services/run_store/legacy.h"
#include "services/run_store/owner_probe.h"
#include "services/run_store/retry.h"
#include "services/run_store/run_store.h"

namespace corvane::chat::dispatch {
namespace cd = services::chat_dispatch;
namespace {

using services::run_store::RunCheckpoint;
using services::run_store::RunPhase;
using MaybeRun = std::optional<RunCheckpoint>;

// The saved user message of the input, or none.
Task<Result<std::optional<services::Message>>> saved_user_message(std::shared_ptr<services::Database> db, std::string session_id,
                                                        std::string input_id) {
  auto job = [session_id = std::move(session_id),
              input_id = std::move(input_id)](services::db::Connection& c) -> Result<std::optional<services::Message>> {
    auto m = services::db::query_message_by_id(c, session_id, input_id);
    if (!m) return std::move(m).error();
    if (*m && (*m)->role == "user") return std::move(*m);
    return std::optional<services::Message>();
  };
  co_return co_await db->run(std::move(job));
}

// 5. of the retry policy: the run did not go out. Closed as not sent and released, so the
// session never sticks ("RUN_NOT_SENT: " + the failure); left as it is when someone else moved
// it on (the failure unchanged).
Task<Result<MaybeRun>> close_unsent(const DispatchServices& s, std::string session_id, std::string run_id,
                                    std::string failure) {
  auto current = co_await s.runs->load(run_id);
  if (!current) co_return cd::text_error(kCheckpointUnreadable);
  RunCheckpoint run = std::move(*current);
  const bool closed_unsent = run.phase == RunPhase::closed && run.terminal &&
                             run.terminal->reason == services::run_store::RunTerminalReason::not_sent;
  if (!closed_unsent) {
    auto settled = co_await services::run_store::settle_run_inputs(s.db, run_id, run.revision);
    if (!settled) co_return cd::text_error(kSettlementFailed);
    run = std::move(*settled);
  }
  if (run.phase != RunPhase::closed) co_return Error::plain(failure);
  co_await acp::SendTicket(s.pool, session_id).finish_run(run_id);
  co_return Error::plain(std::string(kNotSentPrefix) + failure);
}

// The admission request of a window input: its saved user message is the input itself.
services::run_store::RunAdmission window_admission(const cd::PromptRequest& r) {
  services::run_store::RunAdmission a;
  a.session_id = r.session_id;
  a.input_id = r.input_id.value_or(std::string());
  a.endpoint_id = r.selection.endpoint_id;
  a.model_id = r.selection.model_id;
  a.user_message_id = a.input_id;
  a.origin = services::run_store::RunOrigin::local_ui;
  a.auto_model = r.selection.auto_model;
  return a;
}

// 10. A dispatched run is answered as it stands now (the window keeps its view as the receipt
// of the input), not as nothing.
Task<Result<MaybeRun>> dispatch_admitted(DispatchServices s, std::string project_path, cd::PromptInput prompt,
                                         RunCheckpoint run, bool auto_model) {
  const std::string run_id = run.run_id;
  cd::PromptRequest next;
  next.session_id = run.session_id;
  next.project_path = std::move(project_path);
  next.content = std::move(prompt.content);
  next.blocks = std::move(prompt.blocks);
  next.selection.auto_model = auto_model;
  auto runs = s.runs;
  auto sent = co_await dispatch_with_retry_policy(std::move(s), std::move(next), std::move(run));
  if (!sent || *sent) co_return sent;
  auto current = co_await runs->load(run_id);
  if (!current) co_return std::move(current).error();
  co_return MaybeRun(std::move(*current));
}

}  // namespace

Task<Result<MaybeRun>> load_dispatch_state(std::shared_ptr<services::Database> db, std::string session_id, std::string input_id,
                                           std::string model_id, std::string endpoint_id, bool auto_model) {
  auto found = co_await services::run_store::resolve_run_for_input(std::move(db), input_id, std::move(session_id));
  if (!found) co_return cd::text_error(kInputLookupFailed);
  if (!*found) co_return MaybeRun();
  const RunCheckpoint& run = **found;
  if (run.user_message_id != input_id || run.admission_model_id != model_id || run.endpoint_id != endpoint_id ||
      run.auto_model != auto_model)
    co_return cd::text_error(kInputBoundElsewhere);
  co_return std::move(*found);
}

Task<Result<MaybeRun>> dispatch_chat_input(DispatchServices s, cd::PromptRequest r,
                                           std::optional<services::run_store::LegacyQuestionRef> question) {
  const std::string input_id = r.input_id.value_or(std::string());
  const cd::PromptSelection& sel = r.selection;
  // The send's marks in the ledger; the gate and the input are its caller's to give back.
  acp::SendTicket ticket(s.pool, r.session_id);
  // 1-2. A repeated input answers its run; nothing goes to the agent again.
  auto state = co_await load_dispatch_state(s.db, r.session_id, input_id, sel.model_id, sel.endpoint_id,
                                            sel.auto_model);
  if (!state) co_return std::move(state).error();
  if (*state) {
    RunCheckpoint run = std::move(**state);
    if (run.legacy_parent != question) co_return Error::plain(std::string(kLegacyAnswerConflict));
    if (run.phase == RunPhase::closed) co_return MaybeRun(std::move(run));
    if (Status st = co_await ticket.reserve_run(run.run_id); !st) co_return std::move(st).error();
    co_return MaybeRun(std::move(run));
  }

  // 3. The prompt is the saved message, never the send's own arguments.
  auto message = co_await saved_user_message(s.db, r.session_id, input_id);
  if (!message) co_return std::move(message).error();
  if (!*message) co_return cd::text_error(kUserNotSaved);
  auto convert = [m = std::move(**message)]() mutable { return cd::validate_input_blocks(std::move(m)); };
  auto prompt = s.runtime ? co_await s.runtime->blocking(std::move(convert)) : convert();
  if (!prompt) co_return Error::plain(std::string(kNotSentPrefix) + prompt.error().text());

  // 4. A legacy answer is admitted by claiming its question: no expert, selection or
  // preparation step, since the answer keeps the session's endpoint and model.
  if (question) {
    auto claimed = co_await services::run_store::claim_legacy_answer(s.db, window_admission(r), *question);
    if (!claimed) co_return std::move(claimed).error();
    if (!claimed->created) co_return MaybeRun(std::move(claimed->run));
    co_return co_await dispatch_admitted(std::move(s), r.project_path, std::move(*prompt), std::move(claimed->run),
                                         false);
  }

  // 5. The session's binding, and whether the requested selection means moving the session's
  // context to a smaller window first (the selection road). An Auto input chooses its model
  // within the session's endpoint at each run and never moves the session's context.
  auto binding = co_await resolve_session_expert(s, r.session_id, r.project_path);
  if (!binding) co_return std::move(binding).error();
  bool selection_road = false;
  if (binding->stored && !sel.auto_model) {
    auto needed = co_await context_transition::begin_context_transition(s, *binding->stored, sel.endpoint_id,
                                                                        sel.model_id);
    if (!needed) co_return std::move(needed).error();
    selection_road = *needed;
  }
  // 6.
  if (selection_road) {
    if (Status st = co_await services::experts::ensure_expert_endpoint_model(*s.db, sel.endpoint_id, sel.model_id); !st)
      co_return std::move(st).error();
  }

  // 7. The input's preparation: claimed and bound to this input, so that a stop of the input
  // while it is still being prepared finds it (and cancels it), and anything that asks which
  // input the session is preparing gets this one. An input saved without its selection has no
  // reservation to bind to and goes on unbound, unprepared unless its context has to move.
  std::optional<std::string> endpoint;
  if (!sel.endpoint_id.empty()) endpoint = sel.endpoint_id;
  auto opened = co_await ticket.open_input_preparation(acp::ProjectPath{r.project_path, false}, std::move(endpoint),
                                                       input_id, selection_road);
  if (!opened) co_return std::move(opened).error();
  std::shared_ptr<acp::PreparationGuard> preparation = std::move(*opened);  // shared with a context transition

  // 8. The context moved under the preparation; the input goes out only once the session uses
  // the requested selection.
  if (selection_road) {
    auto moved = co_await context_transition::context_transition_boxed(s, r.session_id, *binding->stored,
                                                                       sel.endpoint_id, sel.model_id, preparation);
    if (!moved) co_return std::move(moved).error();
    if (!*moved) {
      const Timeouts& t = s.timeouts ? *s.timeouts : s.pool->timeouts();
      auto applied = co_await services::endpoints::apply_model_selection(
          *s.pool->selection_pool(), *s.db, r.session_id, *binding->stored, sel.endpoint_id, sel.model_id, t);
      if (!applied) co_return std::move(applied).error();
      if (*applied) co_await (*applied)->dispose();
    }
  }

  // 9. The run, admitted in one transaction with the session's other checks. The transaction
  // runs without the pool's lock (every other session would wait for the database with it); a
  // prepared input's preparation is confirmed before and again after it, so a stop that
  // cancelled it meanwhile wins: the run it stored is closed as not sent.
  services::run_store::RunAdmission admission = window_admission(r);
  Result<RunCheckpoint> admitted = cd::text_error(kInputLookupFailed);
  Status reserved;
  if (preparation) {
    if (Status st = co_await ticket.check_preparation(*preparation); !st) co_return std::move(st).error();
  }
  admitted = co_await services::run_store::admit_run(s.db, std::move(admission), s.queue_feature_on);
  if (preparation && admitted) reserved = co_await ticket.reserve_prepared_run(*preparation, admitted->run_id);
  if (!admitted) co_return std::move(admitted).error();
  preparation.reset();
  // A run that cannot hold the session's reservation is closed as not sent, never left open.
  if (!reserved) co_return co_await close_unsent(s, r.session_id, admitted->run_id, reserved.error().text());

  co_return co_await dispatch_admitted(std::move(s), r.project_path, std::move(*prompt), std::move(*admitted),
                                       sel.auto_model);
}

Task<Result<MaybeRun>> dispatch_with_retry_policy(DispatchServices s, cd::PromptRequest r, RunCheckpoint run) {
  // 1. Handed over twice: the second finds it under way and does nothing.
  if (run.phase != RunPhase::preparing) co_return MaybeRun(std::move(run));
  const std::string session_id = run.session_id;
  const std::string run_id = run.run_id;

  auto attempt = [&]() -> Task<Status> {
    // 2. An Auto run's policy is fixed before its first dispatch.
    if (run.auto_model) {
      const bool images = r.blocks && services::run_store::input_requires_images(*r.blocks);
      auto policy = co_await services::run_store::resolve_auto_candidates(s.db, run.endpoint_id, run.admission_model_id,
                                                                images);
      if (!policy) co_return std::move(policy).error();
      auto sealed = co_await services::run_store::set_run_auto_policy(s.db, run_id, std::move(*policy));
      if (!sealed) co_return std::move(sealed).error();
      run = std::move(*sealed);
    }
    // 3. The session's run reservation is this run.
    if (Status st = co_await acp::SendTicket(s.pool, session_id).reserve_run(run_id); !st) co_return st;
    // 4. On the run's own session, endpoint and model.
    cd::PromptRequest request = r;
    request.session_id = session_id;
    request.selection.endpoint_id = run.endpoint_id;
    request.selection.model_id = run.model_id;
    co_return co_await dispatch_chat_request(s, std::move(request), run);
  };
  Status sent = co_await attempt();
  if (sent) co_return MaybeRun();
  co_return co_await close_unsent(s, session_id, run_id, sent.error().text());
}

Task<Status> probe_run_execution_owner(Runtime& runtime, RunCheckpoint run, bool terminate, bool accept_missing) {
  for (const auto& leg : run.legs) {
    if (!leg.dispatched) continue;
    services::run_store::ExecutionOwner owner{leg.windows_job_name, leg.unix_process_group};
    auto check = [owner, terminate, accept_missing]() {
      return services::run_store::check_execution_owner(owner, terminate, accept_missing);
    };
    std::optional<std::string> refused = co_await runtime.blocking(std::move(check));
    nlohmann::json fields = {{"runId", run.run_id},
                             {"legId", leg.leg_id},
                             {"instanceId", leg.instance_id},
                             {"platform", "linux"},
                             {"exitVerified", !refused.has_value()},
                             {"error", refused ? nlohmann::json(*refused) : nlohmann::json(nullptr)}};
    services::record_connection_diagnostic(kOwnerProbeKind, fields);
    if (refused) co_return Error::plain(*refused);
  }
  co_return Status{};
}

}  // namespace corvane::chat::dispatch
