/*
 * Runs one run-store job per operation on the database and turns the stored result into what the
 * caller needs: a draft to send, a settlement or a plain status. A store error leaves through the
 * early return, so no publishing code is reached without a view. The return to the queue publishes
 * at once, while the acknowledgement hands its publishing to the caller as a closure.
 */
#include "chat/steering/steering_seams.h"

#include <utility>

#include "services/db/database.h"
#include "services/session_queue/steering_store.h"
#include "services/session_inputs/queue_publish.h"
#include "services/trace_store/input_trace.h"
#include "services/trace_store/trace_store.h"

namespace corvane::chat::steering {
namespace rs = services::run_store;

void publish_steering_view(const SteeringServices& s, const rs::SteeringView& view, std::string_view changed) {
  if (s.trace && s.events) services::record_input_trace(*s.trace, *s.events, view, changed);
}

std::string publish_steering_view(const SteeringServices& s, const rs::SteeringView& view, std::string_view changed,
                                  std::string view_text) {
  // Publishing needs both the trace store and the event sink, but the text goes back either way,
  // so the caller has its answer even when nothing was published.
  if (s.trace && s.events) services::record_input_trace(*s.trace, *s.events, view, changed, view_text);
  return view_text;
}

Task<Result<std::optional<nlohmann::json>>> claim_steering(SteeringServices s, rs::RunLease lease,
                                                           std::string input_id) {
  using Answer = std::optional<nlohmann::json>;
  auto claimed = co_await s.db->run([lease = std::move(lease), input_id](services::db::Connection& c) {
    return rs::mark_steering_dispatched(c, lease, input_id);
  });
  if (!claimed) co_return std::move(claimed).error();
  // A refused claim is an empty success, not an error, so the caller must test both layers before
  // reading the draft.
  if (!*claimed) co_return Answer();
  co_return Answer(nlohmann::json((*claimed)->draft));
}

Task<Result<std::optional<acp::events::SteeringSettlement>>> acknowledge_steering(SteeringServices s,
                                                                                  std::string session_id,
                                                                                  rs::RunEventContext context,
                                                                                  std::string input_id) {
  using Answer = std::optional<acp::events::SteeringSettlement>;
  auto view = co_await s.db->run(
      [lease = context.lease, session_id, input_id](services::db::Connection& c) {
        return rs::acknowledge_steering_input(c, lease, session_id, input_id);
      });
  if (!view) co_return std::move(view).error();
  if (!*view) co_return Answer();
  acp::events::SteeringSettlement settled;
  // Taken from the run as the store returned it, not from the context passed in. It must be read
  // before the next statement moves the view away.
  settled.context = (*view)->run.event_context();
  // The closure owns the view and a copy of the services, so it can run after this coroutine has
  // ended. The event sink in it is a bare pointer and must outlive it.
  settled.publish = [s, view = std::move(**view), input_id] { publish_steering_view(s, view, input_id); };
  co_return Answer(std::move(settled));
}

Task<Status> return_steering(SteeringServices s, std::string session_id, rs::RunLease lease, std::string input_id) {
  auto view = co_await s.db->run([lease = std::move(lease), session_id, input_id](services::db::Connection& c) {
    return rs::return_steering_to_queue(c, lease, session_id, input_id);
  });
  if (!view) co_return std::move(view).error();
  publish_steering_view(s, *view, input_id);
  if (s.events) co_await services::session_queue::publish_queue_state(*s.events, s.db, session_id, s.trace);
  co_return Status();
}

}  // namespace corvane::chat::steering
