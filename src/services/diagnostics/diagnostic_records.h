// Diagnostic records: small JSON facts (a failed operation, a stop, a connection end, a chat
// phase) that any thread hands in without waiting and one process-wide writer thread appends,
// one compact JSON line each, to the diagnostic log in the per-user private folder
// (platform/temp_files.h: 0600, opened O_NOFOLLOW, never a shared temp folder).
//
// Every record gets the envelope members run_id (a v4 UUID made once per process), context,
// client_pid, timestamp_ms and dropped_records; each replaces a caller's member of that name.
//
// What it promises
// - emit/record never block and never fail: the queue holds kDiagnosticQueueCapacity
//   messages; a record that finds it full (or a writer that could not start) is dropped and
//   counted in dropped_diagnostic_records(). A record the writer cannot append is counted too.
// - One writer appends in queue order, so lines never interleave; the file is opened and
//   closed for every record and rotated at its cap (platform/log_rotation.h).
// - flush_diagnostics_timeline() answers true only once every record queued before it has been
//   written or counted as lost; it waits at most the given time (500 ms by default) and is a
//   blocking call: from a coroutine run it on the blocking pool.
// - No error of this module is logged, traced or returned.
//
// Thread safety: every function may be called from any thread at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "services/diagnostics/diagnostic_context.h"

namespace corvane::services {

// The file (a plain name inside the private folder) that connection diagnostics go to. Every
// agent connection appends its agent's standard-error lines to the same file (the transport's
// stderr log), so records and lines stand in the order they were written; both writers go
// through the process-wide rotation of platform/log_rotation.h, which moves the file to ".1"
// (then ".2", ".3", ".old") at its cap instead of emptying it.
inline constexpr std::string_view kAgentDiagnosticLog = "corvane-acp-stderr.log";
inline constexpr std::size_t kDiagnosticQueueCapacity = 1024;
inline constexpr std::chrono::milliseconds kDiagnosticFlushTimeout{500};

// Completes the envelope and offers (file, record) to the writer. A record that is not an
// object is wrapped as {"value": record}.
void emit_diagnostic_record(std::string_view file_name, const DiagnosticContext& context,
                            nlohmann::json record);

// {"event":"connection_diagnostic","kind":kind,"fields":redact_json_value(fields,false)} to
// the agent diagnostic log. The first form takes the calling thread's context.
void record_connection_diagnostic(std::string_view kind, const nlohmann::json& fields);
void record_connection_diagnostic(const DiagnosticContext& context, std::string_view kind,
                                  const nlohmann::json& fields);
// The same without redaction, for callers whose fields are already safe by construction
// (file names, numbers): the ready wait, the SDK log reference.
void record_connection_diagnostic_unredacted(const DiagnosticContext& context,
                                             std::string_view kind, nlohmann::json fields);

bool flush_diagnostics_timeline(std::chrono::milliseconds timeout = kDiagnosticFlushTimeout);
std::uint64_t dropped_diagnostic_records();
// The process run id written into every record.
const std::string& diagnostic_run_id();

// The bounded queue and its writer thread, one instance per process behind the functions
// above; exposed so that tests can drive one with their own sink.
class DiagnosticQueue {
 public:
  // `sink(file_name, line)` appends one line; false counts the record as lost.
  using Sink = std::function<bool(const std::string& file_name, const std::string& line)>;

  DiagnosticQueue(std::size_t capacity, Sink sink, std::function<void()> on_lost);
  ~DiagnosticQueue();  // stops the writer after the queued messages
  DiagnosticQueue(const DiagnosticQueue&) = delete;
  DiagnosticQueue& operator=(const DiagnosticQueue&) = delete;

  bool started() const { return started_; }
  // False when full or not started (the caller counts the loss).
  bool try_push(std::string file_name, std::string line);
  // True when the writer reached the request within `timeout`; false at once when full.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct Message;
  struct FlushReply;
  void run();

  const std::size_t capacity_;
  Sink sink_;
  std::function<void()> on_lost_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> queue_;
  bool stopping_ = false;
  bool started_ = false;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace corvane::services
