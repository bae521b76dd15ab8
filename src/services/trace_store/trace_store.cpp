/*
 * Moves trace messages from any thread through a locked inbox to one recorder coroutine, which
 * batches them into database jobs and emits the rows that were written. TraceStore is only the
 * sending side: its calls push a command into Core, and the Recorder pops it in run() and acts on
 * it in handle(). Records collect in a buffer; each other command first writes that buffer and
 * waits for all writes under way. After close() the inbox takes nothing more, and the recorder
 * empties it, settles its writes and returns.
 */
#include "services/trace_store/trace_store.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <variant>

#include "core/channel.h"
#include "core/json_write.h"
#include "core/sync.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/diagnostics/operation_records.h"
#include "services/trace_store/trace_db.h"
#include "services/redaction/redactor.h"
#include "services/trace_store/trace_prepare.h"

namespace corvane::services {
namespace {

using nlohmann::json;

// The only message that counts against max_queued_records and can be shed.
struct RecordMsg {
  TraceRecord record;
  bool flush_now = false;
};
// Owns the sending end of the reply, so dropping the message also ends the wait in flush().
struct FlushMsg {
  OneshotSender<bool> reply;
};
struct StartMsg {};
struct RepairMsg {
  TraceRepairRequest request;
};
struct ClosedRunMsg {
  std::string session_id;
  std::string run_id;
};
using TraceCommand = std::variant<RecordMsg, FlushMsg, StartMsg, RepairMsg, ClosedRunMsg>;

// Sessions named in one shed report, at most this many.
constexpr std::size_t kShedSessionNames = 64;

}  // namespace

// State shared by the store and the recorder. The recorder holds Core and not the TraceStore;
// otherwise its own reference would keep the store alive and the destructor that closes the inbox
// would not run.
struct TraceStore::Core {
  Core(std::shared_ptr<Database> d, EventSink& e, TraceStoreOptions o)
      : db(std::move(d)), events(e), options(std::move(o)) {}

  std::shared_ptr<Database> db;
  EventSink& events;
  const TraceStoreOptions options;
  JoinHandle<void> task;

  // The inbox: filled by any thread, drained by the recorder.
  std::mutex mu;
  std::deque<TraceCommand> inbox;
  // Number of RecordMsg entries in `inbox`, not its size. Every push or pop of a record must
  // adjust it under `mu`, or the limit drifts.
  std::size_t queued_records = 0;
  bool closed = false;
  // Reset by each report, together with shed_sessions; shed_total below keeps growing and is
  // atomic so that shed_records() needs no lock.
  std::uint64_t shed_since_report = 0;
  std::set<std::string> shed_sessions;
  std::atomic<std::uint64_t> shed_total{0};
  Notify wake;

  void push(TraceCommand c) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      if (auto* r = std::get_if<RecordMsg>(&c)) {
        // With a limit of 65536, the record that arrives while 65536 wait is dropped. The new
        // record goes, not the oldest, so what is queued keeps its order.
        if (queued_records >= options.max_queued_records) {
          ++shed_since_report;
          shed_total.fetch_add(1, std::memory_order_relaxed);
          // The size is tested before the insert, so the set ends at 64 names; records of further
          // sessions are still counted.
          if (shed_sessions.size() < kShedSessionNames) shed_sessions.insert(r->record.session_id);
          return;
        }
        ++queued_records;
      }
      inbox.push_back(std::move(c));
    }
    // Notified after the lock is released, so the woken recorder does not run straight into a held
    // mutex.
    wake.notify_one();
  }

  std::optional<TraceCommand> pop() {
    std::lock_guard lk(mu);
    if (inbox.empty()) return std::nullopt;
    TraceCommand c = std::move(inbox.front());
    inbox.pop_front();
    if (std::holds_alternative<RecordMsg>(c)) --queued_records;
    return c;
  }

  // The front message when it is a record without flush_now.
  std::optional<TraceRecord> pop_plain_record() {
    std::lock_guard lk(mu);
    if (inbox.empty()) return std::nullopt;
    auto* r = std::get_if<RecordMsg>(&inbox.front());
    // Stops at a control message or an urgent record and leaves it in front, so taking records
    // early never lets one overtake such a message.
    if (!r || r->flush_now) return std::nullopt;
    TraceRecord record = std::move(r->record);
    inbox.pop_front();
    --queued_records;
    return record;
  }

  // Tests both under one lock: messages accepted before close() must still be handled, including
  // one that arrived after the recorder's last empty pop().
  bool is_closed() {
    std::lock_guard lk(mu);
    return closed && inbox.empty();
  }

  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    wake.notify_one();
  }
};

namespace {

// One coroutine runs all of this, so buffer_, writes_ and the flags need no lock; only what lives
// in Core is shared with producers.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<TraceStore::Core> core) : core_(std::move(core)) {
    buffer_.reserve(core_->options.batch_rows);
  }

  Task<void> run() {
    while (true) {
      report_shed();
      std::optional<TraceCommand> msg = core_->pop();
      if (!msg) {
        // Final exit: write_batch() hands over the last rows, drain() waits until they are
        // settled. Returning without the drain would leave their events and errors unreported.
        if (core_->is_closed()) {
          co_await write_batch();
          co_await drain();
          co_return;
        }
        // Nothing waits: finish the writes under way first, so their rows are announced now.
        if (!writes_.empty()) {
          co_await settle_oldest();
          continue;
        }
        if (buffer_.empty()) {
          co_await core_->wake.notified();
        } else {
          // Reached only with an empty inbox, no write under way and rows in the buffer. The wait
          // ends at the deadline or on a wake-up; its result is ignored because the next round
          // checks inbox and clock again.
          const auto now = SteadyClock::now();
          if (now >= batch_deadline_) {
            co_await write_batch();
            continue;
          }
          (void)co_await deadline(batch_deadline_, core_->wake.notified());
        }
        continue;
      }
      co_await handle(std::move(*msg));
    }
  }

 private:
  Task<void> handle(TraceCommand msg) {
    if (auto* r = std::get_if<RecordMsg>(&msg)) {
      // The first row in an empty buffer sets the deadline and later ones do not move it: with 50
      // ms, rows at 0 and 30 ms are both due at 50 ms.
      if (buffer_.empty()) batch_deadline_ = SteadyClock::now() + core_->options.batch_interval;
      buffer_.push_back(prepare_trace_row(std::move(r->record)));
      // Only r->record was moved from above; flush_now is still valid.
      if (r->flush_now || buffer_.size() >= core_->options.batch_rows) co_await write_batch();
      co_return;
    }
    // Anything other than a record sees every row recorded before it written.
    co_await write_batch();
    // Needed after write_batch(), which may return with two writes unfinished. Records it pulled
    // into the buffer meanwhile were sent after this message and stay there unwritten until it has
    // been handled.
    co_await drain();
    if (auto* f = std::get_if<FlushMsg>(&msg)) {
      // Answers for all batches settled since the last reply; clearing the flag afterwards means
      // one failure turns one reply false, not all later ones.
      f->reply.send(!failed_since_reply_);
      failed_since_reply_ = false;
    } else if (std::holds_alternative<StartMsg>(msg)) {
      co_await startup_repair();
    } else if (auto* q = std::get_if<RepairMsg>(&msg)) {
      (void)co_await repair(std::move(q->request), "runtime_repair");
    } else if (auto* c = std::get_if<ClosedRunMsg>(&msg)) {
      co_await closed_run(c->session_id, c->run_id);
    }
  }

  // One (session, instance) per database job: other work gets the database in between.
  Task<void> startup_repair() {
    auto pairs = co_await core_->db->run(
        [](db::Connection& c) { return startup_repair_requests(c); });
    if (!pairs) {
      record_operation_error({}, "trace_recorder", "startup_repair", pairs.error().text());
      co_return;
    }
    // The first failed repair ends the start-up repair; pairs already done keep their rows.
    for (TraceRepairRequest& request : *pairs)
      if (!co_await repair(std::move(request), "startup_repair")) co_return;
  }

  // One repair as one database job; its new rows are announced, a failure recorded under
  // `phase`. False when it failed.
  Task<bool> repair(TraceRepairRequest request, const char* phase) {
    // The job owns its request and a copy of the lookup, because it runs on the database thread.
    auto job = [request = std::move(request),
                lookup = core_->options.turn_outcome](db::Connection& c) {
      return repair_open_trace_records(c, request, lookup);
    };
    auto rows = co_await core_->db->run(std::move(job));
    if (!rows) {
      record_operation_error({}, "trace_recorder", phase, rows.error().text());
      co_return false;
    }
    emit_all(*rows);
    co_return true;
  }

  // The references point into the message that handle() keeps while it awaits this coroutine; the
  // job gets its own copies.
  Task<void> closed_run(const std::string& session_id, const std::string& run_id) {
    if (!core_->options.closed_run) co_return;
    auto projector = core_->options.closed_run;
    auto job = [projector, session_id, run_id](db::Connection& c) {
      return projector(c, session_id, run_id);
    };
    auto rows = co_await core_->db->run(std::move(job));
    if (rows) {
      emit_all(*rows);
      co_return;
    }
    const std::string error = rows.error().text();
    record_operation_error({}, "trace_recorder", "closed_run_projection", error,
                           {{"sessionId", session_id}});
    spdlog::warn("Recovery trace projection failed; run remains closed: error={}",
                 redact_error(error));
    core_->events.emit(kTraceDegradedEventName,
                       {{"sessionIds", {session_id}}, {"message", kClosedRunDegradedMessage}});
  }

  // Hands the buffer to the database thread. Up to kWritesInFlight batches are under way at
  // once: the database thread finds the next batch queued when it finishes one, instead of
  // waiting for this task to be scheduled again. Batches commit, and are settled (announced
  // or reported), in the order they were handed over.
  Task<void> write_batch() {
    // With an empty buffer no job is started, but the limit on writes under way is still applied
    // at the end.
    if (!buffer_.empty()) {
      PendingWrite w;
      // Collected before the rows move into the job, since a failure report needs the sessions and
      // the rows are gone by then.
      for (const auto& r : buffer_) w.session_ids.insert(r.session_id);
      std::vector<PreparedTraceRow> rows;
      // Leaves buffer_ empty at once, so prepare_waiting_records() can fill it while this batch is
      // being written.
      rows.swap(buffer_);
      buffer_.reserve(core_->options.batch_rows);
      auto job = [rows = std::move(rows)](db::Connection& c) mutable {
        return insert_trace_rows(c, std::move(rows));
      };
      w.job = core_->db->start(std::move(job));
      writes_.push_back(std::move(w));
      // While the database writes (and syncs), prepare the records already waiting, so
      // redaction and summaries overlap the disk. Only plain records are taken early.
      prepare_waiting_records();
    }
    while (writes_.size() > kWritesInFlight) co_await settle_oldest();
  }

  Task<void> drain() {
    while (!writes_.empty()) co_await settle_oldest();
  }

  // Takes the front entry, the oldest batch, which keeps events in the order of the writes. A
  // failure is reported here and not passed on, so the recorder continues with the next batch.
  Task<void> settle_oldest() {
    PendingWrite w = std::move(writes_.front());
    writes_.pop_front();
    Result<TraceInsertOutcome> outcome = co_await w.job.take();
    if (!outcome) {
      failed_since_reply_ = true;
      const std::string error = outcome.error().text();
      // Parentheses, because braces could wrap the list in a second array.
      const json session_ids(std::vector<std::string>(w.session_ids.begin(), w.session_ids.end()));
      record_connection_diagnostic(
          "trace_write_failed",
          {{"source", "trace_recorder"}, {"error", error}, {"sessionIds", session_ids}});
      spdlog::warn("Trace recorder batch failed; chat flow continues: error={}",
                   redact_error(error));
      core_->events.emit(kTraceDegradedEventName,
                         {{"sessionIds", session_ids}, {"message", kTraceWriteDegradedMessage}});
      co_return;
    }
    // The batch itself succeeded, so failed_since_reply_ stays unset and a flush can still answer
    // true.
    if (!outcome->missing_sessions.empty())
      record_connection_diagnostic("trace_rows_dropped",
                                   {{"source", "trace_recorder"},
                                    {"reason", "session_missing"},
                                    {"rows", outcome->skipped_rows},
                                    {"sessionIds", outcome->missing_sessions}});
    emit_all(outcome->written);
  }

  void prepare_waiting_records() {
    // Stops one row short of a full batch, because only handle() checks for a full one. With
    // batch_rows 32 this fills up to 31 rows; the next record passes through handle(), makes 32
    // and triggers the write.
    while (buffer_.size() + 1 < core_->options.batch_rows) {
      std::optional<TraceRecord> r = core_->pop_plain_record();
      if (!r) return;
      if (buffer_.empty()) batch_deadline_ = SteadyClock::now() + core_->options.batch_interval;
      buffer_.push_back(prepare_trace_row(std::move(*r)));
    }
  }

  void emit_all(std::vector<TraceEvent>& rows) {
    for (TraceEvent& e : rows) emit_trace_event(e);
  }

  void emit_trace_event(TraceEvent& e) {
    try {
      // The catch block below may still read the ids and seq of `e`, as to_event_json() leaves
      // those in place. A throwing sink costs this one event; the row is already stored and the
      // loop in emit_all() goes on.
      core_->events.emit(kTraceEventName, std::move(e).to_event_json());
    } catch (const std::exception& ex) {
      auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
      record_connection_diagnostic("trace_projection_failed",
                                   {{"source", "trace_projection"},
                                    {"phase", "event_emit"},
                                    {"sessionId", e.session_id},
                                    {"runId", or_null(e.turn_id)},
                                    {"callId", or_null(e.call_id)},
                                    {"instanceId", or_null(e.runtime_instance_id)},
                                    {"seq", e.seq},
                                    {"error", ex.what()}});
    }
  }

  // Takes count and names out under the lock and reports after releasing it, so producers do not
  // wait for diagnostics or the sink. Everything shed between two rounds of run() becomes one
  // report.
  void report_shed() {
    std::uint64_t shed = 0;
    std::set<std::string> sessions;
    {
      std::lock_guard lk(core_->mu);
      if (core_->shed_since_report == 0) return;
      shed = std::exchange(core_->shed_since_report, 0);
      sessions.swap(core_->shed_sessions);
    }
    const json ids(std::vector<std::string>(sessions.begin(), sessions.end()));
    record_connection_diagnostic("trace_records_shed", {{"source", "trace_recorder"},
                                                        {"droppedRecords", shed},
                                                        {"sessionIds", ids}});
    spdlog::warn("Trace recorder inbox full; {} records dropped", shed);
    core_->events.emit(kTraceDegradedEventName, {{"sessionIds", ids},
                                                 {"message", kTraceShedDegradedMessage},
                                                 {"droppedRecords", shed}});
  }

  static std::string redact_error(const std::string& e) { return redact_diagnostic_text(e); }

  // A batch handed to the database and the sessions to name if it fails.
  struct PendingWrite {
    StartedJob<Result<TraceInsertOutcome>> job;
    std::set<std::string> session_ids;
  };
  // With 2, handing over a third batch makes write_batch() settle the oldest before it returns,
  // which also bounds the rows held in memory by unfinished jobs.
  static constexpr std::size_t kWritesInFlight = 2;

  std::shared_ptr<TraceStore::Core> core_;
  std::vector<PreparedTraceRow> buffer_;
  std::deque<PendingWrite> writes_;
  TimePoint batch_deadline_{};
  bool failed_since_reply_ = false;
};

}  // namespace

std::shared_ptr<TraceStore> TraceStore::create(Executor executor, std::shared_ptr<Database> db,
                                               EventSink& events, TraceStoreOptions options) {
  auto core = std::make_shared<Core>(std::move(db), events, std::move(options));
  // Core is a parameter and not a capture: parameters are copied into the coroutine frame, while
  // captures live in the lambda object, which is gone once create() returns.
  auto body = [](std::shared_ptr<Core> c) -> Task<void> {
    Recorder recorder(std::move(c));
    co_await recorder.run();
  };
  core->task = spawn(executor, body(core));
  // Uses `new` because std::make_shared cannot reach the private constructor.
  return std::shared_ptr<TraceStore>(new TraceStore(core));
}

TraceStore::TraceStore(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Only closes the inbox and does not wait; the recorder keeps Core alive until it ends.
TraceStore::~TraceStore() { close(); }

void TraceStore::close() { core_->close(); }

void TraceStore::record(TraceRecord record, bool flush_now) {
  core_->push(RecordMsg{std::move(record), flush_now});
}

Task<bool> TraceStore::flush() {
  auto [tx, rx] = make_oneshot<bool>();
  // After close() push() discards the message and its sender with it, so the wait below ends
  // without running to the timeout.
  core_->push(FlushMsg{std::move(tx)});
  auto answer = co_await timeout(core_->options.flush_timeout, rx.recv());
  co_return answer && *answer;
}

void TraceStore::request_runtime_repair(std::string session_id, std::string runtime_instance_id,
                                        std::string reason, std::int64_t occurred_at_ms) {
  TraceRepairRequest q;
  q.session_id = std::move(session_id);
  q.runtime_instance_id = std::move(runtime_instance_id);
  q.reason = std::move(reason);
  q.occurred_at_ms = occurred_at_ms;
  // The caller supplies the time at which it saw the runtime go, unlike the start-up repair, which
  // has only stored times.
  q.time_source = kTimeNativeObserved;
  core_->push(RepairMsg{std::move(q)});
}

void TraceStore::start() { core_->push(StartMsg{}); }

void TraceStore::request_closed_run(std::string session_id, std::string run_id) {
  core_->push(ClosedRunMsg{std::move(session_id), std::move(run_id)});
}

std::uint64_t TraceStore::shed_records() const {
  return core_->shed_total.load(std::memory_order_relaxed);
}

JoinHandle<void> TraceStore::recorder() const { return core_->task; }

}  // namespace corvane::services
