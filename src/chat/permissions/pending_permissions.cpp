/*
 * Carries a waiting request from registration to its single settlement. register_request puts the
 * entry in a map and writes the run's blockers; respond or cancel_all later takes it out, answers
 * the agent through settle, then runs settlement_tail to update the checkpoint, the window and the
 * trace. These three hold one asynchronous mutex from the map change to the end of those writes.
 * Blockers are recomputed from the map each time, so an entry must be gone before its tail runs.
 */
#include "chat/permissions/pending_permissions.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "acp/events/emission.h"
#include "core/json_strict.h"
#include "core/time_util.h"
#include "core/timer.h"
#include "chat/permissions/question_permission.h"
#include "services/run_store/managed_run.h"
#include "services/run_store/recovery_marks.h"
#include "services/trace_store/trace_store.h"

namespace corvane::chat::permissions {

using acp::events::AcpEvent;
using nlohmann::json;
using nlohmann::ordered_json;
using services::run_store::ManagedRun;

std::shared_ptr<PendingPermissions> PendingPermissions::create(PermissionConnection connection) {
  return std::shared_ptr<PendingPermissions>(new PendingPermissions(std::move(connection)));
}

Duration PendingPermissions::timeout_of(bool is_question) const {
  static const Timeouts kDefaults;
  const Timeouts& t = connection_.timeouts ? *connection_.timeouts : kDefaults;
  return is_question ? t.get(kQuestionTimeoutName, kQuestionTimeout)
                     : t.get(kPermissionTimeoutName, kPermissionTimeout);
}

void PendingPermissions::emit(const AcpEventRoute& route, AcpEvent event) const {
  if (!connection_.events) return;
  acp::events::emit_next_acp_event(*connection_.events, route, connection_.session_id,
                                   std::move(event));
}

// Derives the blockers from what is left in the map. Example: a run has a question and a tool
// permission open; once the question is erased, the result is question false, permission true.
// Without a run both flags stay false and there is nothing to write.
PermissionBlockerUpdate PendingPermissions::request_context(const AcpEventRoute& route) const {
  PermissionBlockerUpdate update;
  update.run = route.managed_run;
  if (!update.run) return update;
  const services::run_store::RunLease lease = update.run->event_context().lease;
  for (const auto& [id, entry] : entries_) {
    if (!entry.route.managed_run) continue;
    // The entry's run as it is now, not as it was at registration.
    if (entry.route.managed_run->event_context().lease != lease) continue;
    if (entry.is_question) {
      update.question_pending = true;
    } else {
      update.permission_pending = true;
    }
  }
  return update;
}

// An empty result means success or nothing to write; a text is an error. The recovery check comes
// before the store check, so a flagged run reports an error even without a store.
Task<std::optional<std::string>> PendingPermissions::sync_pending_blockers(
    const PermissionBlockerUpdate& update) {
  if (!update.run) co_return std::nullopt;
  if (update.run->recovery_required()) co_return std::string(kEarlierSettlementUnchecked);
  if (!connection_.runs) co_return std::nullopt;
  auto written = co_await services::run_store::set_run_pending_responses(
      *connection_.runs, update.run->event_context().lease, update.question_pending,
      update.permission_pending);
  if (!written) {
    // Later calls for this run then stop at the recovery check above instead of writing over a
    // checkpoint in an uncertain state.
    update.run->mark_recovery_required();
    co_return written.error().text();
  }
  co_return std::nullopt;
}

Task<std::optional<std::string>> PendingPermissions::mark_answer_uncertain(
    const std::shared_ptr<ManagedRun>& run) {
  if (!run) co_return std::nullopt;
  // Without a store the flag in memory is the only record, and setting it counts as success.
  if (!connection_.runs) {
    run->mark_recovery_required();
    co_return std::nullopt;
  }
  Status marked = co_await run->update_pending_response(*connection_.runs);
  if (!marked) co_return marked.error().text();
  co_return std::nullopt;
}

// A lost reply must not clear its blocker, so the run is marked instead of synchronised, although
// the entry has left the map. Without a run the sync path returns at once.
Task<std::optional<std::string>> PendingPermissions::settle_pending_response(
    const PermissionBlockerUpdate& update, bool delivery_failed) {
  if (delivery_failed && update.run) co_return co_await mark_answer_uncertain(update.run);
  co_return co_await sync_pending_blockers(update);
}

// The status is part of the record's key: for instance 7, request abc and a timeout it is
// native:7:permission:abc:timed_out, so different statuses of one request get different keys.
void PendingPermissions::record_permission_trace(const AcpEventRoute& route,
                                                 const std::optional<PendingTurn>& turn,
                                                 const std::string& request_id,
                                                 const std::optional<std::string>& tool_call_id,
                                                 std::string_view status, json detail) const {
  if (!connection_.trace) return;
  const std::string instance = std::to_string(route.instance_id);
  services::TraceRecord r = services::TraceRecord::native_observed(
      connection_.session_id,
      "native:" + instance + ":permission:" + request_id + ":" + std::string(status), "permission",
      now_epoch_millis());
  r.runtime_instance_id = instance;
  if (turn) {
    r.turn_id = turn->turn_id;
    r.turn_no = static_cast<std::int64_t>(turn->turn_no);
    if (turn->step) r.step_no = turn->step->load();
  }
  r.call_id = tool_call_id;
  r.status = std::string(status);
  r.summary = json{{"requestId", request_id},
                   {"status", std::string(status)},
                   {"source", kPermissionTraceSource}};
  // The user's own refusal: the tool the agent then reports failed was turned down, not broken.
  if (auto decision = detail.find("decision"); detail.is_object() && decision != detail.end())
    r.summary["decision"] = *decision;
  r.payload = std::move(detail);
  connection_.trace->record(std::move(r));
}

// Touches neither the map nor the checkpoint: the caller takes the entry out of the map first and
// runs settlement_tail afterwards.
PendingPermissions::Settled PendingPermissions::settle(std::string request_id,
                                                       PendingPermission entry,
                                                       const ordered_json& response,
                                                       bool abort_deadline) {
  // Skipped when the deadline task itself is settling, as it would abort the task that still has
  // to run the tail.
  if (abort_deadline) entry.deadline.abort();
  Settled s;
  s.request_id = std::move(request_id);
  // The library's own error is not kept: the agent's reply channel is gone, which is all that
  // matters here.
  s.delivery_failed = !entry.responder.respond(response).ok();
  s.turn = std::move(entry.turn);
  s.tool_call_id = std::move(entry.tool_call_id);
  s.route = std::move(entry.route);
  return s;
}

// The arguments refer to the caller's data, so the task must be awaited while that lives. When
// both the save and the delivery fail, the window gets both errors but the result is
// kStateSaveFailed.
Task<Status> PendingPermissions::settlement_tail(const Settled& settled, std::string_view status,
                                                 const json& detail) {
  const PermissionBlockerUpdate update = request_context(settled.route);
  const std::optional<std::string> failure =
      co_await settle_pending_response(update, settled.delivery_failed);
  if (failure) emit(settled.route, AcpEvent::error(kCheckpointSaveFailed));
  if (settled.delivery_failed) emit(settled.route, AcpEvent::error(kAnswerRecoveryRequired));
  record_permission_trace(settled.route, settled.turn, settled.request_id, settled.tool_call_id,
                          settled.delivery_failed ? std::string_view("delivery_unknown") : status,
                          detail);
  emit(settled.route, AcpEvent{AcpEvent::PermissionResolved{settled.request_id}});
  if (failure) co_return Error::from_text(kStateSaveFailed);
  if (settled.delivery_failed) co_return Error::from_text(kDeliveryUnknown);
  co_return Status();
}

Task<bool> PendingPermissions::register_request(std::string request_id, PendingPermission entry) {
  auto guard = co_await mu_.lock();
  // Copied before the entry is moved into the map; the blockers and the error event still need it.
  const AcpEventRoute route = entry.route;
  auto [it, inserted] = entries_.emplace(request_id, std::move(entry));
  if (!inserted) co_return false;  // ids are fresh UUIDs; a clash is never registered
  count_.store(entries_.size());
  const PermissionBlockerUpdate update = request_context(route);
  if (!update.run) co_return true;
  // The iterator stays valid across this wait because the lock keeps other tasks from changing the
  // map.
  if (!(co_await sync_pending_blockers(update))) co_return true;
  // The blockers could not be written: the request is never shown.
  PendingPermission removed = std::move(it->second);
  entries_.erase(it);
  count_.store(entries_.size());
  removed.deadline.abort();
  (void)removed.responder.respond(cancelled_outcome());
  emit(route, AcpEvent::error(kCheckpointSaveFailed));
  co_return false;
}

Task<PendingPermissions::PendingKinds> PendingPermissions::pending_kinds() {
  auto guard = co_await mu_.lock();
  PendingKinds kinds;
  for (const auto& [id, entry] : entries_) {
    const std::string run =
        entry.route.managed_run ? entry.route.managed_run->event_context().lease.run_id : "";
    // Picks the map by kind, then counts; a new run id starts at zero, so two questions of run r1
    // give a count of 2 under r1.
    ++(entry.is_question ? kinds.questions : kinds.permissions)[run];
  }
  co_return kinds;
}

// A later caller for the same id finds no entry and gets kNotPending, without a second reply to
// the agent.
Task<Status> PendingPermissions::respond(std::string request_id, ordered_json response,
                                         json detail, std::string status, bool abort_deadline) {
  auto guard = co_await mu_.lock();
  auto it = entries_.find(request_id);
  if (it == entries_.end()) co_return Error::from_text(kNotPending);
  PendingPermission entry = std::move(it->second);
  entries_.erase(it);
  count_.store(entries_.size());
  // Must run before settle consumes the entry. If "no" is a reject option, answering "no" adds the
  // decision "rejected", which the trace summary copies; the status stays "resolved". A timeout's
  // detail has no optionId and skips this.
  if (auto chosen = detail.find("optionId"); chosen != detail.end() && chosen->is_string() &&
      std::find(entry.reject_option_ids.begin(), entry.reject_option_ids.end(),
                chosen->get_ref<const std::string&>()) != entry.reject_option_ids.end())
    detail["decision"] = "rejected";
  const Settled settled = settle(std::move(request_id), std::move(entry), response, abort_deadline);
  // Awaited here rather than handed back, so the lock and the locals the tail refers to last until
  // it ends.
  co_return co_await settlement_tail(settled, status, detail);
}

Task<Status> PendingPermissions::answer(std::string request_id, std::string option_id,
                                        std::optional<json> answers) {
  // The command layer has checked that every answer is a text.
  json detail{{"optionId", option_id}};
  ordered_json response =
      question_answer_outcome(std::move(option_id), answers ? &*answers : nullptr);
  co_return co_await respond(std::move(request_id), std::move(response), std::move(detail),
                             "resolved", true);
}

Task<void> PendingPermissions::cancel_all() {
  auto guard = co_await mu_.lock();
  if (entries_.empty()) co_return;
  std::map<std::string, PendingPermission, std::less<>> taken = std::move(entries_);
  // A moved-from map has no guaranteed content, and the tails below must see it empty so that both
  // blocker flags come out false.
  entries_.clear();
  count_.store(0);
  const ordered_json response = cancelled_outcome();
  // Replies go out before the first checkpoint write, so none of them waits for the store.
  std::vector<Settled> settled;
  settled.reserve(taken.size());
  for (auto& [id, entry] : taken) settled.push_back(settle(id, std::move(entry), response, true));

  // First every run that lost an answer is marked, so that the second pass never clears the
  // blockers of such a run.
  for (const Settled& s : settled) {
    if (!s.delivery_failed || !s.route.managed_run) continue;
    if (co_await mark_answer_uncertain(s.route.managed_run)) {
      emit(s.route, AcpEvent::error(kCheckpointSaveFailed));
    }
  }
  const json detail{{"reason", "pending_cancelled"}};
  for (const Settled& s : settled) (void)co_await settlement_tail(s, "cancelled", detail);
}

// The task's own shared_ptr keeps the registry alive while it sleeps.
Task<void> expire_permission_request(std::shared_ptr<PendingPermissions> registry,
                                     std::string request_id, Duration timeout, bool is_question) {
  // Aborted when the request is settled first: then it just ends.
  if (!co_await sleep_unless_cancelled(timeout)) co_return;
  // Settled first, or a failure of this settlement: nothing more to do either way.
  (void)co_await registry->respond(std::move(request_id), timeout_outcome(is_question),
                                   json{{"reason", "permission_timeout"}}, "timed_out", false);
}

}  // namespace corvane::chat::permissions
