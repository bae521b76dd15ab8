// How the window learns of every change of a session's queue: chat://queue carries one
// QueueSnapshot (the same JSON a queue command answers with), chat://queue-error says that a
// session's queue could not be read. Each publication also writes the snapshot into the
// session's call trace.
//
// Nothing here fails its caller: a failed read becomes one operation-error record (source
// "queue", phase "read_snapshot") and one chat://queue-error {"error": "QUEUE_READ_FAILED:
// 队列状态需要重新读取", "sessionId"}; the underlying failure goes only into the record. A failed
// emit is ignored. Safe from any task; the sinks must outlive the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/task.h"
#include "services/run_records/input_records.h"
#include "services/run_records/run_records.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class Database;
class TraceStore;
}  // namespace corvane::services

namespace corvane::services::session_queue {

inline constexpr const char* kQueueEventName = "chat://queue";
inline constexpr const char* kQueueErrorEventName = "chat://queue-error";
inline constexpr const char* kQueueStartedEventName = "chat://queue-started";
inline constexpr std::string_view kQueueReadFailed = "QUEUE_READ_FAILED: 队列状态需要重新读取";

// The snapshot's trace records (when `trace` is set), then chat://queue (when `events` is).
void emit_queue_snapshot(EventSink* events, TraceStore* trace, const QueueSnapshot& snapshot);

// Reads the session's queue now, after the caller's change, and publishes it.
Task<void> publish_queue_state(EventSink& events, std::shared_ptr<Database> db, std::string session_id,
                               std::shared_ptr<TraceStore> trace = nullptr);

}  // namespace corvane::services::session_queue
