/*
 * Hands queue snapshots to the trace store and to the window's event sink. A snapshot is either
 * read fresh for a session or is the answer of an acknowledgement, and both ways end in
 * emit_queue_snapshot. The acknowledgement runs as a database job that has finished before
 * anything is emitted, so listeners hear of a delivery after it is stored.
 */
#include "services/session_queue/queue_publish.h"

#include <nlohmann/json.hpp>

#include "core/event_sink.h"
#include "services/db/database.h"
#include "services/diagnostics/operation_records.h"
#include "services/session_queue/queue_store.h"
#include "services/trace_store/input_trace.h"

namespace corvane::services::session_queue {

void emit_queue_snapshot(EventSink* events, TraceStore* trace, const QueueSnapshot& snapshot) {
  if (trace) record_queue_trace(*trace, snapshot);
  // Written as the record stands: a snapshot keeps its own key order, as in a command answer.
  if (events) (void)events->emit_text(kQueueEventName, snapshot.serialize().dump());
}

// The error event carries only the fixed text kQueueReadFailed; the actual cause goes to the
// operation record.
Task<void> publish_queue_state(EventSink& events, std::shared_ptr<Database> db, std::string session_id,
                               std::shared_ptr<TraceStore> trace) {
  auto snapshot = co_await load_queue_snapshot(std::move(db), session_id);
  if (snapshot) {
    emit_queue_snapshot(&events, trace.get(), *snapshot);
    co_return;
  }
  record_operation_error({}, "queue", "read_snapshot", snapshot.error().text(),
                         nlohmann::json{{"sessionId", session_id}});
  events.emit(kQueueErrorEventName, nlohmann::json{{"error", kQueueReadFailed}, {"sessionId", session_id}});
}

Task<Result<bool>> acknowledge_and_publish(std::shared_ptr<Database> db, EventSink* events,
                                           std::shared_ptr<TraceStore> trace, std::string session_id,
                                           run_store::RunLease lease, std::string input_id) {
  auto ack = [lease = std::move(lease), session_id, input_id = std::move(input_id)](db::Connection& c) {
    return acknowledge_queue_input(c, lease, session_id, input_id);
  };
  auto settled = co_await db->run(std::move(ack));
  if (!settled) co_return std::move(settled).error();
  // False means the session's queue holds no such input, so nothing is emitted. A repeated
  // acknowledgement still answers true and emits the current snapshot again.
  if (!*settled) co_return false;
  emit_queue_snapshot(events, trace.get(), **settled);
  co_return true;
}

}  // namespace corvane::services::session_queue
