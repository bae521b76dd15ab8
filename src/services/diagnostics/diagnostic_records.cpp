/*
 * Hands JSON records from the calling threads to a single writer thread. The caller adds the
 * envelope and serialises the line itself; a bounded queue under one mutex then carries it to
 * run(), which passes it to the sink without holding the lock. A refused push is counted by the
 * emitter and a failed write through on_lost_, both into the same counter.
 */
#include "services/diagnostics/diagnostic_records.h"

#include <unistd.h>

#include <atomic>
#include <future>

#include "core/json_write.h"
#include "core/uuid.h"
#include "platform/log_rotation.h"
#include "services/redaction/redactor.h"

namespace corvane::services {

struct DiagnosticQueue::Message {
  std::string file_name;
  std::string line;
  std::shared_ptr<std::promise<void>> flush;  // set for a flush request
};

DiagnosticQueue::DiagnosticQueue(std::size_t capacity, Sink sink, std::function<void()> on_lost)
    : capacity_(capacity), sink_(std::move(sink)), on_lost_(std::move(on_lost)) {
  try {
    thread_ = std::make_unique<std::thread>([this] { run(); });
    started_ = true;
  } catch (const std::exception&) {
    started_ = false;  // no writer: every record is counted as lost
  }
}

DiagnosticQueue::~DiagnosticQueue() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the writer cannot miss it between testing the wait condition and
    // going to sleep, which would leave join() waiting forever.
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
}

bool DiagnosticQueue::try_push(std::string file_name, std::string line) {
  if (!started_) return false;
  {
    std::lock_guard lock(mutex_);
    // Flush requests fill slots too, but the message being written has already left the queue:
    // with a capacity of 2, one message in the sink and two waiting, the next push is refused.
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(Message{std::move(file_name), std::move(line), nullptr});
  }
  ready_.notify_one();
  return true;
}

bool DiagnosticQueue::flush(std::chrono::milliseconds timeout) {
  if (!started_) return false;
  // Shared with the queued message, because the writer may answer after this call has timed out
  // and returned.
  auto reply = std::make_shared<std::promise<void>>();
  std::future<void> done = reply->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(Message{{}, {}, reply});
  }
  ready_.notify_one();
  return done.wait_for(timeout) == std::future_status::ready;
}

void DiagnosticQueue::run() {
  pthread_setname_np(pthread_self(), "startup-diagnos");  // 15 characters at most
  while (true) {
    Message m;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set; messages still queued at shutdown are handled
      // first, so a pending flush is answered too.
      if (queue_.empty()) return;
      m = std::move(queue_.front());
      queue_.pop_front();
    }
    if (m.flush) {
      m.flush->set_value();
      continue;
    }
    bool ok = false;
    // An exception that left the thread function would terminate the process, so a throwing sink
    // counts as a lost record.
    try {
      ok = sink_(m.file_name, m.line);
    } catch (...) {
      ok = false;
    }
    if (!ok && on_lost_) on_lost_();
  }
}

namespace {

std::atomic<std::uint64_t> g_dropped{0};

void count_lost() { g_dropped.fetch_add(1, std::memory_order_relaxed); }

DiagnosticQueue& process_queue() {
  // Never destroyed: records may be emitted until the very end of the process.
  static DiagnosticQueue* q = new DiagnosticQueue(
      kDiagnosticQueueCapacity,
      [](const std::string& file, const std::string& line) {
        return platform::append_rotated_log(file, line).ok();
      },
      count_lost);
  return *q;
}

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

const std::string& diagnostic_run_id() {
  static const std::string id = new_uuid_v4();
  return id;
}

std::uint64_t dropped_diagnostic_records() { return g_dropped.load(std::memory_order_relaxed); }

void emit_diagnostic_record(std::string_view file_name, const DiagnosticContext& context,
                            nlohmann::json record) {
  try {
    if (!record.is_object()) record = nlohmann::json{{"value", std::move(record)}};
    record["run_id"] = diagnostic_run_id();
    record["context"] = context.to_json();
    record["client_pid"] = static_cast<std::uint64_t>(::getpid());
    record["timestamp_ms"] = now_epoch_ms();
    // Read before this record is queued, so its own loss can show only in later ones: after two
    // losses it says 2, even if it becomes the third.
    record["dropped_records"] = dropped_diagnostic_records();
    std::string line = dump_compact(record);
    line += '\n';
    if (!process_queue().try_push(std::string(file_name), std::move(line))) count_lost();
  } catch (...) {
    count_lost();  // allocation failure: the record is lost, the caller is not told
  }
}

void record_connection_diagnostic(std::string_view kind, const nlohmann::json& fields) {
  record_connection_diagnostic(current_diagnostic_context(), kind, fields);
}

void record_connection_diagnostic(const DiagnosticContext& context, std::string_view kind,
                                  const nlohmann::json& fields) {
  // Redaction runs on the calling thread, before the record is built and queued.
  record_connection_diagnostic_unredacted(context, kind, redact_json_value(fields, false));
}

void record_connection_diagnostic_unredacted(const DiagnosticContext& context,
                                             std::string_view kind, nlohmann::json fields) {
  nlohmann::json record = {{"event", "connection_diagnostic"},
                           {"kind", std::string(kind)},
                           {"fields", std::move(fields)}};
  emit_diagnostic_record(kAgentDiagnosticLog, context, std::move(record));
}

bool flush_diagnostics_timeline(std::chrono::milliseconds timeout) {
  return process_queue().flush(timeout);
}

}  // namespace corvane::services
