/*
 * Turns one queue read into either a snapshot event with its trace records or an error record with
 * an error event; a caller already holding a snapshot can use the synchronous emitter directly.
 */
#include "services/session_inputs/queue_publish.h"

#include <nlohmann/json.hpp>

#include "core/event_sink.h"
#include "services/db/database.h"
#include "services/diagnostics/operation_records.h"
#include "services/trace_store/input_trace.h"

namespace corvane::services::session_queue {

void emit_queue_snapshot(EventSink* events, TraceStore* trace, const QueueSnapshot& snapshot) {
  if (trace) record_queue_trace(*trace, snapshot);
  // Written as the record stands: a snapshot keeps its own key order, as in a command answer.
  if (events) (void)events->emit_text(kQueueEventName, snapshot.serialize().dump());
}

Task<void> publish_queue_state(EventSink& events, std::shared_ptr<Database> db, std::string session_id,
                               std::shared_ptr<TraceStore> trace) {
  // `session_id` is copied, not moved, because the failure path below still names the session;
  // `db` has no later use here.
  auto snapshot = co_await load_queue_snapshot(std::move(db), session_id);
  if (snapshot) {
    // The raw trace pointer stays valid because this coroutine's own `trace` parameter holds the
    // store.
    emit_queue_snapshot(&events, trace.get(), *snapshot);
    co_return;
  }
  record_operation_error({}, "queue", "read_snapshot", snapshot.error().text(),
                         nlohmann::json{{"sessionId", session_id}});
  events.emit(kQueueErrorEventName, nlohmann::json{{"error", kQueueReadFailed}, {"sessionId", session_id}});
}

}  // namespace corvane::services::session_queue
