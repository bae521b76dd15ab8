// The events of one running turn, kept for a window that joins late, and the copy of them kept
// with the run so that a crash does not take the streamed answer with it.
//
// Every event the window is sent for a managed run (the envelope text of "acp://event") is
// appended to the run's TurnEventLog. A page that loads or reloads while the turn runs reads
// the log back (chat_execution_state with with_events) and folds the turn from it as if it had
// been there from the start. The log is bounded (kTurnEventLogLimit bytes of event text): when
// it overflows, the oldest events go and the log no longer holds the turn from its first event
// (complete is false), so a page that reads it can show the rest but must not save it as the
// whole answer.
//
// Kept with the run: while a log is kept (keep_in), the first event after a write arms one
// write `period` later. The write runs as a Database job (the serial database thread), copies
// the log there and replaces the run's row of session_run_turn_events; the io thread that
// appends does nothing beyond the append and, at most once per period, the queueing of the
// timer. A log that saw nothing new since its last write writes nothing. After a restart the
// stored row is what a recovery can offer as the partial answer (load_stored_turn_events).
//
// Lifetime: the log is owned by the managed run of the turn and listed by run id while it is
// open; close() empties it and ends its writes (the run closed), and its row is deleted with
// delete_stored_turn_events. A managed run that goes away takes its log off the list.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::run_store {

inline constexpr std::size_t kTurnEventLogLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kTurnEventWritePeriod{1000};

// What a log holds, or what was stored of it: the envelope texts in push order, whether they
// reach back to the turn's first event, and when the turn started (Unix milliseconds).
struct TurnEvents {
  std::vector<std::string> events;
  bool complete = true;
  std::int64_t started_at_ms = 0;
};

class TurnEventLog : public std::enable_shared_from_this<TurnEventLog> {
 public:
  static std::shared_ptr<TurnEventLog> create(std::string run_id,
                                              std::size_t limit_bytes = kTurnEventLogLimit);

  TurnEventLog(const TurnEventLog&) = delete;
  TurnEventLog& operator=(const TurnEventLog&) = delete;

  const std::string& run_id() const { return run_id_; }

  void append(std::string text);
  // True before the first append.
  bool empty() const;
  TurnEvents snapshot() const;

  // Starts keeping the log with its run in `db`, a write at most once per `period`.
  void keep_in(std::shared_ptr<Database> db, Executor executor,
               std::chrono::milliseconds period = kTurnEventWritePeriod);
  void close();

 private:
  TurnEventLog(std::string run_id, std::size_t limit_bytes);
  void arm_write();
  Task<void> write_later();

  const std::string run_id_;
  const std::size_t limit_;
  const std::int64_t started_at_ms_;
  mutable std::mutex mutex_;
  std::deque<std::string> events_;
  std::size_t bytes_ = 0;
  bool dropped_ = false;
  bool closed_ = false;
  bool write_armed_ = false;
  std::uint64_t appended_ = 0;
  std::uint64_t written_ = 0;
  std::shared_ptr<Database> db_;
  std::optional<Executor> executor_;
  std::chrono::milliseconds period_{kTurnEventWritePeriod};
};

// The open logs by run id (weakly held: the managed run owns its log).
void list_turn_event_log(const std::shared_ptr<TurnEventLog>& log);
void unlist_turn_event_log(const TurnEventLog& log);
std::shared_ptr<TurnEventLog> find_turn_event_log(const std::string& run_id);

// Blocking (database thread). The stored copy of a run's events, if any.
Status store_turn_events(db::Connection& conn, const std::string& run_id, const TurnEvents& events);
Result<std::optional<TurnEvents>> load_stored_turn_events(db::Connection& conn,
                                                          const std::string& run_id);
Status delete_stored_turn_events(db::Connection& conn, const std::string& run_id);

}  // namespace corvane::services::run_store
