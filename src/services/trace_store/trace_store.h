// The trace store: where every subsystem hands in the facts of a turn (TraceRecord), and the
// one recorder task that prepares, batches, writes, repairs and announces them.
//
// What it promises
// - Handing in never blocks and never fails visibly: record() and the request_*() calls put a
//   message into the store's inbox and return. The inbox is bounded: when
//   TraceStoreOptions::max_queued_records records already wait, a new record is shed and
//   counted; the recorder then reports the count through `trace://degraded` (with the
//   sessions concerned) and a "trace_records_shed" diagnostic. Control messages (flush, start,
//   repair, closed run) are never shed.
// - Rows are written in batches of up to 32 in one transaction, a row waiting at most 50 ms
//   (both in TraceStoreOptions), or at once for a record with flush_now. Each new row is
//   emitted as `trace://event` after its transaction committed; duplicates of a source key
//   write and emit nothing.
// - A row whose session was deleted is skipped; the rest of its batch is written. Any other
//   failed batch is lost whole: "trace_write_failed" diagnostic, a warning log and
//   `trace://degraded`; the chat goes on.
// - start() runs the start-up repair once, one (session, runtime instance) per database job,
//   so it never holds the database for the whole history.
// - Messages are handled in the order they were sent: a repair sees every row recorded before
//   it (unless its batch failed).
// - When the last reference to the store goes, or close() is called, the recorder writes what
//   it buffered and ends. Whoever stops the runtime, the event sink or the database closes the
//   store and joins the recorder first: other holders (an agent connection's services, a turn
//   still finishing) may keep the store itself alive for longer, and the recorder's last batch
//   completes on the runtime and emits into the sink.
//
// Thread safety: every member may be called from any thread or task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/task.h"
#include "services/trace_store/closed_run_projection.h"
#include "services/trace_store/trace_record.h"
#include "services/trace_store/trace_repair.h"

namespace corvane::services {

class Database;

inline constexpr const char* kTraceEventName = "trace://event";
inline constexpr const char* kTraceDegradedEventName = "trace://degraded";
inline constexpr const char* kTraceWriteDegradedMessage = "调用轨迹记录中断，部分事件可能缺失";
inline constexpr const char* kTraceShedDegradedMessage = "调用轨迹记录过载，部分事件已丢弃";
inline constexpr const char* kClosedRunDegradedMessage = "恢复状态已保存，调用轨迹收尾记录暂未更新";

// The rows a closed run projects into the trace; it runs on the database thread and returns
// the rows it wrote.
using ClosedRunProjector = std::function<Result<std::vector<TraceEvent>>(
    db::Connection&, const std::string& session_id, const std::string& run_id)>;

struct TraceStoreOptions {
  std::size_t batch_rows = 32;
  std::chrono::milliseconds batch_interval{50};
  std::size_t max_queued_records = 65536;
  std::chrono::milliseconds flush_timeout{500};
  // What the run store says of an open turn's run (empty: open turns close as "interrupted").
  TurnOutcomeLookup turn_outcome = turn_outcome_of_run;
  // The closing rows of a run closed by recovery (empty: closed-run requests only write the
  // buffer).
  ClosedRunProjector closed_run = project_closed_run_now;
};

class TraceStore {
 public:
  // Starts the recorder on `executor`. `events` must outlive the recorder (join() tells when
  // it ended); `db` is shared.
  static std::shared_ptr<TraceStore> create(Executor executor, std::shared_ptr<Database> db,
                                            EventSink& events, TraceStoreOptions options = {});
  ~TraceStore();  // close()
  TraceStore(const TraceStore&) = delete;
  TraceStore& operator=(const TraceStore&) = delete;

  void record(TraceRecord record, bool flush_now = false);
  // Writes the buffer; true when every batch since the previous flush reply succeeded. Waits
  // at most options.flush_timeout (false then).
  Task<bool> flush();
  void request_runtime_repair(std::string session_id, std::string runtime_instance_id,
                              std::string reason, std::int64_t occurred_at_ms);
  void start();  // once per process, after AppState exists
  void request_closed_run(std::string session_id, std::string run_id);

  // Closes the inbox, whoever still holds the store: what is handed in later is dropped (a
  // flush then answers false at once); the recorder writes what it holds and ends. Idempotent.
  void close();

  std::uint64_t shed_records() const;  // records dropped by the bounded inbox so far
  // The recorder task; join it after close() (or after the last reference went away) to know
  // it has ended.
  JoinHandle<void> recorder() const;

  struct Core;

 private:
  explicit TraceStore(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::services
