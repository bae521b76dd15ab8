/*
 * Starts queued inputs in the background: a wake-up signals the pool's queue notification, the
 * loop answers with a pass over the dispatchable sessions, and each session's head input is
 * claimed and handed to chat dispatch. A send ticket is held around each session's start and the
 * publishing of its queue state. Errors travel up as a Status to dispatch_session, which records
 * and emits them, while a queue with nothing to start counts as success.
 */
#include "chat/queue/queue_dispatch.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "acp/ledger/admission.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/send_ticket.h"
#include "core/event_sink.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "services/chat_dispatch/input_blocks.h"
#include "chat/dispatch/input_dispatch.h"
#include "services/db/database.h"
#include "services/diagnostics/operation_records.h"
#include "services/run_store/admission.h"
#include "services/session_queue/queue_capture.h"
#include "services/session_inputs/queue_publish.h"
#include "services/session_queue/queue_review.h"
#include "services/session_queue/queue_store.h"
#include "services/trace_store/input_trace.h"

namespace corvane::chat::queue {
namespace cd = services::chat_dispatch;
namespace sq = services::session_queue;
namespace {

using nlohmann::json;

constexpr std::string_view kSelectionFailed = "QUEUE_READ_FAILED: 无法读取待发队列，请核对后继续";
constexpr std::string_view kReadFailed = "QUEUE_READ_FAILED";

// The "sessionId" key is present even without a session, as null, so listeners meet one payload
// shape.
void emit_queue_error(const QueueDispatchServices& s, std::optional<std::string> session_id, std::string_view error) {
  if (!s.events) return;
  s.events->emit(sq::kQueueErrorEventName, json{{"error", error}, {"sessionId", session_id ? json(*session_id) : json()}});
}

// chat://queue without a trace record: the dispatcher's own intermediate states.
void emit_plain(const QueueDispatchServices& s, const services::QueueSnapshot& snapshot) {
  sq::emit_queue_snapshot(s.events, nullptr, snapshot);
}

// Copies what a capture takes as input from the stored draft, so the configuration is captured
// again for the same choices as at enqueue time.
services::QueueRequest request_of(const services::QueueDraft& d) {
  services::QueueRequest r;
  r.session_id = d.session_id;
  r.input_id = d.input_id;
  r.project_path = d.config.project_path;
  r.content = d.content;
  r.blocks = d.blocks;
  r.endpoint_id = d.config.endpoint_id;
  r.model_id = d.config.model_id;
  r.auto_model = d.config.auto_model;
  return r;
}

// A claimed run that is not going to be sent: closed as not sent (its input follows, failed)
// and its reservation given back, so the session can send again.
Task<Status> close_unsent(const QueueDispatchServices& s, const services::run_store::RunCheckpoint& run) {
  // The store comes first: if settling fails, the function returns before finish_run and the
  // reservation is kept, so a run still open in the store is not given up by the pool. The
  // revision must be the one the claim returned.
  auto closed = co_await services::run_store::settle_run_inputs(s.db, run.run_id, run.revision);
  if (!closed) co_return std::move(closed).error();
  co_await acp::SendTicket(s.pool, run.session_id).finish_run(run.run_id);
  co_return Status{};
}

Task<void> dispatch_session(const QueueDispatchServices& s, std::string session_id) {
  acp::SendTicket ticket(s.pool, session_id);
  // A refused ticket ends this session's part of the pass quietly, with no record and no event.
  if (!co_await ticket.admit()) co_return;
  Status started = co_await dispatch_queue_head(s, session_id);
  // Published after a failed start too, and before the ticket is released. The error itself is
  // reported only after the release.
  if (s.events) co_await services::run_store::publish_queue_state(*s.events, s.db, session_id, s.trace);
  co_await ticket.release();
  if (!started) {
    const std::string text = started.error().text();
    services::record_operation_error({}, "queue", "dispatch_input", text, json{{"sessionId", session_id}});
    emit_queue_error(s, session_id, text);
  }
}

// Takes the services by value because this detached task's frame must own them; the passes hold
// only references into it.
Task<void> dispatch_loop(QueueDispatchServices s, acp::PoolNotificationsPtr notify) {
  for (;;) {
    co_await notify->queue.notified();
    co_await run_queue_pass(s);
  }
}

}  // namespace

QueueDispatcher::QueueDispatcher(QueueDispatchServices services) : services_(std::move(services)) {}

Task<void> QueueDispatcher::wake() {
  if (!services_.pool) co_return;
  auto lock = co_await services_.pool->lock();
  // The flag is tested and set under the pool lock, so two wake-ups at once start one loop.
  // Without a runtime no loop starts, and the call only signals.
  if (!started_ && services_.runtime) {
    started_ = true;
    // Detached: the task lives as long as the process; its handle is dropped at once.
    (void)spawn(services_.runtime->executor(), dispatch_loop(services_, services_.pool->notifications()));
  }
  // Needed on the first call as well: the loop begins by waiting, so starting it alone would not
  // run a pass.
  services_.pool->signal_queue();
}

Task<void> run_queue_pass(const QueueDispatchServices& s) {
  auto select = [](services::db::Connection& c) { return sq::list_dispatchable_sessions(c); };
  auto sessions = co_await s.db->run(std::move(select));
  // If the selection fails there is no session to name, so the error goes out with a null session
  // and the pass ends until the next signal.
  if (!sessions) {
    services::record_operation_error({}, "queue", "read_pending_sessions", sessions.error().text(),
                           json{{"sessionId", nullptr}});
    emit_queue_error(s, std::nullopt, kSelectionFailed);
    co_return;
  }
  // dispatch_session reports its own errors and returns nothing, so one failing session does not
  // keep the later ones from their turn.
  for (std::string& id : *sessions) co_await dispatch_session(s, std::move(id));
}

Task<Status> dispatch_queue_head(const QueueDispatchServices& s, std::string session_id) {
  // 1-3. The head, unless the queue is off, paused, busy delivering or empty.
  if (!s.queue_feature_on) co_return Status{};
  auto queue = co_await sq::load_open_queue(s.db, session_id);
  if (!queue) co_return Error::plain(std::string(kReadFailed));
  const services::QueuedInput* head = nullptr;
  // The loop runs on after finding the head, because an unsettled input past pending anywhere in
  // the list blocks the start. Pending A, pending B picks A; pending A followed by an unsettled
  // input in another state starts nothing.
  for (const services::QueuedInput& in : queue->inputs) {
    if (in.unsettled && in.status != services::InputDelivery::pending) co_return Status{};
    if (!head && in.status == services::InputDelivery::pending) head = &in;
  }
  if (queue->paused || !head) co_return Status{};
  auto draft = services::QueueDraft::read_json(json(head->draft));
  if (!draft) co_return Error::plain("QUEUE_INPUT_INVALID");

  // 4-5. The configuration again; one that cannot be captured pauses the queue.
  auto fresh = co_await capture_queue_config(sq::CaptureServices{s.db, s.runtime}, request_of(*draft));
  // Recorded here with the endpoint and model, then answered as success once the pause is stored,
  // so dispatch_session does not report it a second time. The window sees the paused queue instead
  // of a queue error.
  if (!fresh) {
    services::record_operation_error({}, "queue", "capture_config", fresh.error().text(),
                           json{{"sessionId", session_id},
                                {"inputId", draft->input_id},
                                {"endpointId", draft->config.endpoint_id},
                                {"modelId", draft->config.model_id}});
    auto pause = [session_id, revision = queue->revision](services::db::Connection& c) {
      return sq::pause_queue(c, session_id, sq::kPauseConfigurationUnavailable, revision);
    };
    auto paused = co_await s.db->run(std::move(pause));
    if (!paused) co_return Error::plain(paused.error().text());
    emit_plain(s, *paused);
    co_return Status{};
  }

  // 6. The claim, against the queue as read before the capture.
  auto claim = [session_id, config = *fresh, revision = queue->revision](services::db::Connection& c) {
    return sq::claim_queue_head(c, session_id, config, revision);
  };
  auto claimed = co_await s.db->run(std::move(claim));
  if (!claimed) co_return Error::plain(claimed.error().text());
  // An empty optional means that nothing was claimed, which is not an error. The window gets the
  // queue as it stands now, since the snapshot read above may be out of date.
  if (!*claimed) {
    auto now = co_await sq::load_queue_snapshot(s.db, session_id);
    if (!now) co_return Error::plain(std::string(kReadFailed));
    emit_plain(s, *now);
    co_return Status{};
  }
  sq::QueueClaim c = std::move(**claimed);

  // 7-8. The session's reservation is this run, or the run is closed unsent.
  Status reserved = co_await acp::SendTicket(s.pool, c.run.session_id).reserve_run(c.run.run_id);
  // Unlike close_unsent, this path has no finish_run: the reservation was refused, so this run
  // holds none to give back. If settling fails as well, that error is the one returned.
  if (!reserved) {
    auto closed = co_await services::run_store::settle_run_inputs(s.db, c.run.run_id, c.run.revision);
    if (!closed) co_return Error::plain(closed.error().text());
    co_return Error::plain(reserved.error().text());
  }

  // 9. The input dispatching. A failed read is reported, but the claimed run still goes out:
  // stopping here would leave the session holding a run nobody sends.
  auto now = co_await sq::load_queue_snapshot(s.db, session_id);
  if (now) {
    sq::emit_queue_snapshot(s.events, s.trace.get(), *now);
  } else {
    emit_queue_error(s, session_id, kReadFailed);
  }

  // 10-11. The window learns of the queued turn with its start-of-turn review.
  sq::TurnReviewRequest review_request{draft->config.project_path, c.run.run_id, c.run.session_id, c.run.input_id};
  // A review that cannot be captured goes out as null and does not hold up the turn.
  auto review = co_await capture_turn_review_start(s.runtime, s.git_limits, std::move(review_request));
  if (s.events) {
    json payload = json::object();
    payload["input"] = to_sorted_json(c.input.serialize());
    payload["message"] = c.message.to_json();
    payload["review"] = review ? std::move(*review) : json(nullptr);
    payload["run"] = to_sorted_json(c.run.serialize());
    s.events->emit(sq::kQueueStartedEventName, payload);
  }

  // 12. The prompt; one that cannot be prepared never leaves the run open.
  auto convert = [m = c.message]() mutable { return cd::validate_input_blocks(std::move(m)); };
  auto prompt = s.runtime ? co_await s.runtime->blocking(std::move(convert)) : convert();
  if (!prompt) {
    // If closing the run fails, that error replaces the prompt's, as the run may still be open.
    if (Status closed = co_await close_unsent(s, c.run); !closed) co_return closed;
    co_return Error::plain(prompt.error().text());
  }

  // 13. Chat dispatch's managed road.
  cd::PromptRequest request;
  request.session_id = c.run.session_id;
  request.project_path = draft->config.project_path;
  request.content = std::move(prompt->content);
  request.blocks = std::move(prompt->blocks);
  // The selection comes from the claimed run, not from the stored draft, so the prompt is sent
  // with the endpoint and model the run records.
  request.selection = {c.run.endpoint_id, c.run.model_id, c.run.auto_model};
  request.input_id = c.run.input_id;
  // The run is moved away here, so its fields are copied into the request first. From this call on
  // dispatch_with_retry_policy has charge of the run, and a failure is only passed up, without
  // close_unsent.
  auto sent = co_await chat::dispatch::dispatch_with_retry_policy(s.dispatch, std::move(request), std::move(c.run));
  if (!sent) co_return Error::plain(sent.error().text());
  co_return Status{};
}

}  // namespace corvane::chat::queue
