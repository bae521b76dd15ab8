/*
 * Buffers the event texts of a running turn in memory, bounded by size, and mirrors them at
 * intervals into one database row per run. Once keep_in has set a database, append arms a delayed
 * write; write_later sleeps, then queues a job that copies the buffer and replaces the row through
 * store_turn_events. The counters appended_ and written_ tell whether there is anything new to
 * store, and write_armed_ keeps at most one timer waiting. A separate process-wide map leads from
 * a run id to its open log.
 */
#include "services/run_store/turn_event_log.h"

#include <unordered_map>
#include <utility>

#include "core/json_strict.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"

namespace corvane::services::run_store {
namespace {

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct OpenLogs {
  std::mutex mutex;
  // Weak pointers, so a listed log can still die with its owner; an entry may be expired and has
  // to be locked before use.
  std::unordered_map<std::string, std::weak_ptr<TurnEventLog>> by_run;
};

OpenLogs& open_logs() {
  static OpenLogs logs;
  return logs;
}

// The stored form is the events as one JSON array of the envelopes: the texts are already JSON
// objects, so they are joined, not parsed again.
std::string events_array_text(const std::vector<std::string>& events) {
  // Two brackets plus one separator per event, one byte more than needed unless the list is empty:
  // texts of 10 and 20 bytes reserve 34 and fill 33.
  std::size_t size = 2;
  for (const std::string& e : events) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += events[i];
  }
  out += ']';
  return out;
}

}  // namespace

std::shared_ptr<TurnEventLog> TurnEventLog::create(std::string run_id, std::size_t limit_bytes) {
  return std::shared_ptr<TurnEventLog>(new TurnEventLog(std::move(run_id), limit_bytes));
}

TurnEventLog::TurnEventLog(std::string run_id, std::size_t limit_bytes)
    : run_id_(std::move(run_id)), limit_(limit_bytes), started_at_ms_(unix_millis_now()) {}

void TurnEventLog::append(std::string text) {
  bool arm = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    bytes_ += text.size();
    events_.push_back(std::move(text));
    // Whole events go from the front until the rest fits: with a limit of 100, sizes 60, 30 and
    // then 50 make 140, and dropping the 60 leaves 80. An event larger than the limit by itself
    // empties the log, itself included.
    while (bytes_ > limit_ && !events_.empty()) {
      bytes_ -= events_.front().size();
      events_.pop_front();
      dropped_ = true;
    }
    ++appended_;
    if (db_ && !write_armed_) {
      write_armed_ = true;
      arm = true;
    }
  }
  // Called after the lock is released, since arm_write takes the same non-recursive mutex.
  if (arm) arm_write();
}

bool TurnEventLog::empty() const {
  std::lock_guard lock(mutex_);
  // Counts appends rather than held events, so it stays false after an overflow or close() has
  // emptied the deque.
  return appended_ == 0;
}

TurnEvents TurnEventLog::snapshot() const {
  std::lock_guard lock(mutex_);
  TurnEvents out;
  out.events.assign(events_.begin(), events_.end());
  out.complete = !dropped_;
  out.started_at_ms = started_at_ms_;
  return out;
}

void TurnEventLog::keep_in(std::shared_ptr<Database> db, Executor executor,
                           std::chrono::milliseconds period) {
  bool arm = false;
  {
    std::lock_guard lock(mutex_);
    db_ = std::move(db);
    executor_ = std::move(executor);
    period_ = period;
    // Events that came before the keeping started are written like later ones.
    if (db_ && appended_ != written_ && !write_armed_ && !closed_) {
      write_armed_ = true;
      arm = true;
    }
  }
  if (arm) arm_write();
}

// closed_ stays set for good: later appends are ignored, and a write job that has yet to take its
// copy returns without storing.
void TurnEventLog::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
  events_.shrink_to_fit();
  bytes_ = 0;
}

void TurnEventLog::arm_write() {
  // executor_ has a value here, because both callers arm only with db_ set and keep_in sets the
  // two together.
  Executor ex = [&] {
    std::lock_guard lock(mutex_);
    return *executor_;
  }();
  spawn_detached(ex, write_later());
}

Task<void> TurnEventLog::write_later() {
  std::shared_ptr<TurnEventLog> self = shared_from_this();
  co_await sleep(period_);
  std::shared_ptr<Database> db;
  {
    std::lock_guard lock(mutex_);
    // From here on a new event arms the next write.
    write_armed_ = false;
    db = db_;
  }
  if (!db) co_return;
  // The copy is taken on the database thread, so the io thread never pays for it.
  auto job = [self](db::Connection& conn) -> Status {
    TurnEvents events;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(self->mutex_);
      // An event may arm another timer before this job takes its copy; the later job then finds
      // the counters equal and stores nothing.
      if (self->closed_ || self->appended_ == self->written_) return {};
      events.events.assign(self->events_.begin(), self->events_.end());
      events.complete = !self->dropped_;
      events.started_at_ms = self->started_at_ms_;
      seen = self->appended_;
    }
    if (Status s = store_turn_events(conn, self->run_id_, events); !s) return s;
    std::lock_guard lock(self->mutex_);
    // Only what the copy held counts as stored: if it had 5 events and 2 more came during the SQL,
    // written_ becomes 5 against 7 appended, so the next job writes again.
    if (seen > self->written_) self->written_ = seen;
    return {};
  };
  // A failed write is repeated with the next event: the row is a best-effort copy for a crash.
  (void)co_await db->run(std::move(job));
}

void list_turn_event_log(const std::shared_ptr<TurnEventLog>& log) {
  OpenLogs& logs = open_logs();
  std::lock_guard lock(logs.mutex);
  logs.by_run[log->run_id()] = log;
}

void unlist_turn_event_log(const TurnEventLog& log) {
  OpenLogs& logs = open_logs();
  std::lock_guard lock(logs.mutex);
  auto it = logs.by_run.find(log.run_id());
  if (it == logs.by_run.end()) return;
  // A later leg of the same run may have listed its own log since.
  std::shared_ptr<TurnEventLog> held = it->second.lock();
  if (!held || held.get() == &log) logs.by_run.erase(it);
}

std::shared_ptr<TurnEventLog> find_turn_event_log(const std::string& run_id) {
  OpenLogs& logs = open_logs();
  std::lock_guard lock(logs.mutex);
  auto it = logs.by_run.find(run_id);
  return it == logs.by_run.end() ? nullptr : it->second.lock();
}

Status store_turn_events(db::Connection& conn, const std::string& run_id,
                         const TurnEvents& events) {
  const std::string text = events_array_text(events.events);
  // Only a run that is still open keeps its events: a row written for a closed run would
  // outlive the run's own clean-up.
  auto written = conn.execute(
      "INSERT INTO session_run_turn_events (run_id, events_json, complete, started_at_ms) "
      "SELECT ?1, ?2, ?3, ?4 FROM session_run_checkpoints WHERE run_id = ?1 AND phase <> 'closed' "
      "ON CONFLICT(run_id) DO UPDATE SET events_json = excluded.events_json, "
      "complete = excluded.complete, started_at_ms = excluded.started_at_ms, "
      "updated_at = datetime('now')",
      {run_id, text, static_cast<std::int64_t>(events.complete ? 1 : 0), events.started_at_ms});
  // A run that is closed or has no checkpoint selects no row, so nothing is inserted and the call
  // still succeeds.
  if (!written) return std::move(written).error();
  return {};
}

Result<std::optional<TurnEvents>> load_stored_turn_events(db::Connection& conn,
                                                          const std::string& run_id) {
  struct Stored {
    std::string text;
    bool complete = false;
    std::int64_t started_at_ms = 0;
  };
  auto row = conn.query_row<Stored>(
      "SELECT events_json, complete, started_at_ms FROM session_run_turn_events WHERE run_id = ?1",
      {run_id}, [](const db::Row& row) -> Result<Stored> {
        db::RowReader r(row);
        Stored s;
        s.text = r.text(0);
        s.complete = r.flag(1);
        s.started_at_ms = r.i64(2);
        return r.finish(std::move(s));
      });
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<TurnEvents>();
  auto parsed = parse_json_strict((*row)->text);
  if (!parsed || !parsed->is_array()) return Error::plain("stored turn events are not a JSON array");
  TurnEvents events;
  events.complete = (*row)->complete;
  events.started_at_ms = (*row)->started_at_ms;
  // dump() writes each envelope anew, so the text equals the appended one as JSON but perhaps not
  // byte for byte.
  for (const nlohmann::json& e : *parsed) events.events.push_back(e.dump());
  return std::optional<TurnEvents>(std::move(events));
}

Status delete_stored_turn_events(db::Connection& conn, const std::string& run_id) {
  auto done = conn.execute("DELETE FROM session_run_turn_events WHERE run_id = ?1", {run_id});
  if (!done) return std::move(done).error();
  return {};
}

}  // namespace corvane::services::run_store
