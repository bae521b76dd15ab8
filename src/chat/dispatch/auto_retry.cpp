/*
 * Answers one pending retry offer: a decline is recorded and settled, while an accepted model
 * leads to a second send of the saved user message. retry_failed_run does the checks first and
 * changes nothing until they pass, then records the decision, removes the failed instance, waits
 * for its scope and process groups to end, and calls dispatch_chat_request with the decided run.
 * The lease ties these steps together, because it names the failed leg and instance throughout,
 * even after a new leg exists. The order matters: a failure before the decision leaves the offer
 * open, and a failed dispatch is closed in the store before its reservation is finished.
 */
#include "chat/dispatch/auto_retry.h"

#include <algorithm>
#include <chrono>

#include "acp/ledger/pool.h"
#include "acp/ledger/send_ticket.h"
#include "acp/ledger/session_ledger.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/chat_dispatch/dispatch_support.h"
#include "services/chat_dispatch/input_blocks.h"
#include "chat/dispatch/input_dispatch.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/run_store/admission.h"
#include "services/run_store/owner_probe.h"
#include "services/run_store/retry.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/trace_store.h"

namespace corvane::chat::dispatch {
namespace cd = services::chat_dispatch;
namespace {

using services::run_store::RunCheckpoint;
using services::run_store::RunLease;
using services::run_store::RunPhase;

// Default for the bound named kRetryScopeCloseName. The bound is spent twice, first on the owner
// scope and then on the process groups, so a retry can wait about 30 seconds before the probe.
constexpr std::chrono::seconds kRetryScopeClose{15};

// Looks the model up inside the one endpoint given, so the same model id under another endpoint
// does not count. A false answer is not an error: retry_failed_run turns it into a decline.
bool acceptable_candidate(const std::vector<services::ApiEndpoint>& endpoints, const std::string& endpoint_id,
                          const std::string& model_id, const std::optional<services::run_store::RunAutoPolicy>& policy) {
  if (!policy) return false;
  auto e = std::find_if(endpoints.begin(), endpoints.end(), [&](const services::ApiEndpoint& x) { return x.id == endpoint_id; });
  if (e == endpoints.end()) return false;
  auto m = std::find_if(e->models.begin(), e->models.end(), [&](const services::ApiModel& x) { return x.id == model_id; });
  if (m == e->models.end() || !m->is_active) return false;
  if (std::find(policy->candidate_ids.begin(), policy->candidate_ids.end(), model_id) == policy->candidate_ids.end())
    return false;
  // The two criteria exclude each other. With requires_images set, a model that takes images
  // passes whatever its routing_role; without it, the role must match and image support is not
  // looked at.
  return policy->requires_images ? m->supports_images : m->routing_role == policy->routing_role;
}

// Until every dispatched leg's owner is gone or `bound` has passed; the probe then decides.
Task<void> wait_for_legs_to_end(Runtime& runtime, const RunCheckpoint& run, Duration bound) {
  // Legs that were not dispatched or have no process group are left out. With no owner collected,
  // the first check succeeds and the wait ends at once.
  std::vector<services::run_store::ExecutionOwner> owners;
  for (const auto& leg : run.legs)
    if (leg.dispatched && leg.unix_process_group) owners.push_back({leg.windows_job_name, leg.unix_process_group});
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The check owns a copy of the owners because it runs through runtime.blocking, and it is
    // built anew each round because it is moved away.
    auto check = [owners]() {
      for (const auto& o : owners)
        if (services::run_store::check_execution_owner(o, false, true)) return false;
      return true;
    };
    if (co_await runtime.blocking(std::move(check))) co_return;
    // Tested after the check, so the owners are looked at once even with a zero bound. The caller
    // cannot tell this exit from success and must probe afterwards.
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    co_await sleep(std::chrono::milliseconds(20));
  }
}

// Records the decision with no model. Settling is requested only once the store has accepted the
// decline; on an error the trace is left alone.
Task<Result<RunCheckpoint>> decline(const DispatchServices& s, const RunCheckpoint& run, const RunLease& lease) {
  auto declined = co_await services::run_store::decide_run_retry(s.db, lease, run.endpoint_id, std::nullopt);
  if (!declined) co_return std::move(declined).error();
  record_auto_retry_settled(s, *declined, lease);
  co_return std::move(*declined);
}

}  // namespace

// Reads session, message and endpoints in one database job, which captures copies so that it does
// not depend on this frame's parameters. The first failed check decides the error: a missing or
// archived session is reported before an unsaved message, and that before a missing project.
Task<Result<RetryInput>> load_retry_input(std::shared_ptr<services::Database> db, std::string session_id,
                                          std::string user_message_id, std::string endpoint_id, std::string model_id,
                                          std::optional<services::run_store::RunAutoPolicy> policy) {
  auto job = [=](services::db::Connection& c) -> Result<RetryInput> {
    auto session = services::db::query_session(c, session_id);
    if (!session) return std::move(session).error();
    if (!*session || (*session)->archived_at) return cd::text_error(kRetrySessionUnavailable);
    auto m = services::db::query_message_by_id(c, session_id, user_message_id);
    if (!m) return std::move(m).error();
    if (!*m || (*m)->role != "user") return cd::text_error(kRetryUserNotSaved);
    auto endpoints = services::db::query_api_endpoints(c);
    if (!endpoints) return std::move(endpoints).error();
    if (!(*session)->project_path || (*session)->project_path->empty()) return cd::text_error(kRetryProjectRequired);
    RetryInput out;
    out.message = std::move(**m);
    out.project_path = *(*session)->project_path;
    out.acceptable = acceptable_candidate(*endpoints, endpoint_id, model_id, policy);
    return out;
  };
  co_return co_await db->run(std::move(job));
}

// Names the lease's instance, which is the failed one, and not the run's last leg: after a failed
// second dispatch the run may already have a newer leg.
void record_auto_retry_settled(const DispatchServices& s, const RunCheckpoint& run, const RunLease& lease) {
  if (!s.trace) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  s.trace->request_runtime_repair(run.session_id, lease.instance_id, std::string(kRetrySettledReason), now.count());
}

Task<Result<RunCheckpoint>> retry_failed_run(DispatchServices s, std::string session_id, RunLease lease,
                                             std::optional<std::string> model_id) {
  // 1-4. The offer this lease answers.
  auto loaded = co_await s.runs->load(lease.run_id);
  if (!loaded) co_return std::move(loaded).error();
  RunCheckpoint run = std::move(*loaded);
  if (run.session_id != session_id || run.origin != services::run_store::RunOrigin::local_ui)
    co_return cd::text_error(kRunSessionMismatch);
  // Tested before the pending check, so a repeat is answered even when the run has moved on. If
  // model A was recorded for this lease, asking for A again returns the stored run, while asking
  // for B or declining is a conflict.
  if (run.retry_decision) {
    if (*run.retry_decision == services::run_store::RunRetryDecision{lease, model_id}) co_return run;
    co_return cd::text_error(kRetryDecisionConflict);
  }
  // The lease must be the run's latest leg. An answer to leg 1 is refused once leg 2 exists, as is
  // one for a run that is closed or waiting for recovery.
  if (run.last_leg_identity() != lease || !run.retry_offer || run.phase != RunPhase::running || run.recovery_pending)
    co_return cd::text_error(kRetryNotPending);

  // 5-7. A decline, or a model that is no longer acceptable.
  if (!model_id) co_return co_await decline(s, run, lease);
  // Needed only for a resend, so a run without a saved message can still be declined above.
  if (!run.user_message_id) co_return cd::text_error(kRetryUserNotSaved);
  // The fallback stays on the run's own endpoint; only the model changes.
  auto input = co_await load_retry_input(s.db, session_id, *run.user_message_id, run.endpoint_id, *model_id,
                                         run.auto_policy);
  if (!input) co_return std::move(input).error();
  if (!input->acceptable) {
    log_target("corvane::chat_dispatch")
        ->warn("Auto retry declined: model not acceptable run_id={} model={}", run.run_id, *model_id);
    co_return co_await decline(s, run, lease);
  }

  // 8. The decision, recorded before anything is sent: a repeat then dispatches nothing.
  auto convert = [m = input->message]() mutable { return cd::validate_input_blocks(std::move(m)); };
  // Done before the decision is recorded, so a message whose blocks do not validate returns an
  // error and leaves the offer unanswered.
  auto prompt = s.runtime ? co_await s.runtime->blocking(std::move(convert)) : convert();
  if (!prompt) co_return std::move(prompt).error();
  auto decided = co_await services::run_store::decide_run_retry(s.db, lease, run.endpoint_id, *model_id);
  if (!decided) co_return std::move(decided).error();
  // Only a decision that moved the revision on may dispatch. If revision 7 was loaded and 7 comes
  // back, nothing new was recorded and the stored run is the answer.
  if (decided->revision == run.revision) co_return std::move(*decided);

  // 9. The session's live instance must be the failed one.
  std::optional<std::uint64_t> matching;
  std::shared_ptr<services::run_store::OwnerScope> owner;
  {
    // The instance is compared before the owner's error is looked at, so a replaced instance is
    // reported as stale. When the pool holds none, matching stays empty and nothing is removed,
    // but an owner scope is still awaited.
    auto read = co_await acp::SessionLedger(s.pool, session_id).recovery_owner(run.run_id);
    if (read.instance_id) {
      if (std::to_string(*read.instance_id) != lease.instance_id) co_return cd::text_error(kRetryStaleInstance);
      matching = *read.instance_id;
    }
    if (!read.owner) co_return std::move(read.owner).error();
    owner = std::move(*read.owner);
  }

  // 10-12. The failed instance is taken out and disposed first: while it stays in the pool its
  // scope never closes and its agent's group stays alive.
  if (matching) co_await s.pool->remove_instance_and_dispose(session_id, *matching);
  static const Timeouts kDefaults;
  const Duration bound = (s.timeouts ? *s.timeouts : kDefaults).get(kRetryScopeCloseName, kRetryScopeClose);
  if (owner) {
    // A wait that runs out and one that answers negatively end the same way: nothing is sent while
    // the previous instance may still be running.
    auto closed = co_await timeout(bound, owner->wait_closed());
    if (!closed || !*closed) co_return cd::text_error(kRetryPreviousNotEnded);
  }
  if (s.runtime) {
    // A failed instance that already left the pool is being disposed by its own clean-up:
    // its group is given that long to end before the probe decides.
    co_await wait_for_legs_to_end(*s.runtime, *decided, bound);
    Status probed = co_await probe_run_execution_owner(*s.runtime, *decided, false, owner != nullptr);
    if (!probed) co_return std::move(probed).error();
  }

  // 13. The saved message again, on the chosen model.
  cd::PromptRequest request;
  request.session_id = session_id;
  request.project_path = input->project_path;
  request.content = std::move(prompt->content);
  request.blocks = std::move(prompt->blocks);
  // Endpoint and model are both named, so select_endpoint and select_model take these and do not
  // fall back to the session's current selection.
  request.selection = {run.endpoint_id, *model_id, true};
  Status sent = co_await dispatch_chat_request(s, std::move(request), *decided);
  if (sent) {
    // Loaded again because the dispatch added a leg, which makes the decided checkpoint outdated.
    auto after = co_await s.runs->load(lease.run_id);
    if (!after) co_return cd::text_error(kRetryUnreadableAfterDispatch);
    co_return std::move(*after);
  }

  // 15. Not sent: closed as not sent, released and settled, and the window is told so.
  const std::string failure = sent.error().text();
  // The dispatch may have failed before or after binding a new leg, so the current revision is
  // read from the store before the inputs are settled.
  auto current = co_await s.runs->load(lease.run_id);
  if (!current) co_return cd::text_error(kRetryUnreadableAfterFailure);
  RunCheckpoint closed = std::move(*current);
  if (closed.phase != RunPhase::closed) {
    auto settled = co_await services::run_store::settle_run_inputs(s.db, closed.run_id, closed.revision);
    if (!settled) co_return cd::text_error(kRetryCloseFailed);
    closed = std::move(*settled);
  }
  // Reached only when the stored run is closed. A failed settlement returns above and leaves the
  // run's reservation in place.
  co_await acp::SendTicket(s.pool, session_id).finish_run(closed.run_id);
  record_auto_retry_settled(s, closed, lease);
  log_target("corvane::chat_dispatch")->warn("Auto retry preparation failed before dispatch run_id={}", closed.run_id);
  co_return Error::plain(std::string(kNotSentPrefix) + failure);
}

}  // namespace corvane::chat::dispatch
