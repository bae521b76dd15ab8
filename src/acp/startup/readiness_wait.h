// The ready flag of an agent connection, the waits for it, and the window's view of a starting
// runtime (`chat://startup`).
//
// Ready flag: a watched bool with many senders (the session worker sets it once start-up is
// done; the connection task holds another sender and drops it when the connection ends) and
// many receivers. When every sender is gone, a receiver waiting for a change learns that the
// connection ended: a flag that never became true reads as "closed before ready".
//
// Waits: wait_for_connection_ready_alt is the wait itself. It never waits blindly: with a
// start-up progress record registered for the context's (instance, generation), time spent
// preparing resources does not count against the ready time-out (the resource phase has its
// own stall window instead), a recorded failure ends the wait at once, and the state is
// re-read at least every 100 ms ("acp.ready_poll"); without one it waits for the flag alone
// under the ready time-out. Every wait writes a "ready_wait" connection diagnostic record with
// status "started" and then exactly one final status; a wait its caller abandons (cancelled or
// destroyed) writes "cancelled".
//
// The ready time-out is CORVANE_ACP_READY_TIMEOUT_SECS when set (read at each wait), else the
// Timeouts name "acp.ready" (60 s). The variable counts only as a positive whole number of
// seconds (an optional "+", digits, nothing else) of at most 999999999; anything else is as if
// unset. This is the one reader of the variable: the session worker's initialize limit takes
// it from here too.
//
// Errors are plain texts (Error::plain): "Connection ready timeout (<N>s)", "Connection closed
// before ready", "RESOURCE_PREPARATION_STALLED: no filesystem progress observed", or the
// start-up's raw failure text. No wait takes any pool lock; callers must not hold one.
//
// Thread safety: flags, receivers and waits may be used from any task; each receiver copy by
// one task at a time. The Timeouts object must outlive a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/startup/timeout_table.h"
#include "acp/startup/runtime_progress.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/diagnostics/diagnostic_context.h"

namespace corvane {
struct EventSink;
}

namespace corvane::acp {

// ---- the ready flag ------------------------------------------------------------------------

using ReadyReceiver = WatchReceiver<bool>;
struct ReadyFlag;

// One sending side of the flag. Copyable: the flag closes when the last copy is released.
class ReadySender {
 public:
  ReadySender() = default;
  void set(bool ready) const;
  // Drops this copy's hold on the flag (idempotent).
  void release() { inner_.reset(); }
  // A receiver that has seen the current value; from a released sender, a closed flag.
  ReadyReceiver subscribe() const;
  bool valid() const { return inner_ != nullptr; }

 private:
  friend ReadyFlag make_ready_flag(bool initial);
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

struct ReadyFlag {
  ReadySender tx;
  ReadyReceiver rx;
};

ReadyFlag make_ready_flag(bool initial = false);

// ---- the waits -----------------------------------------------------------------------------

inline constexpr const char* kReadyTimeoutEnv = "CORVANE_ACP_READY_TIMEOUT_SECS";

inline constexpr std::string_view kEntryUnspecified = "unspecified";
inline constexpr std::string_view kEntrySend = "send";
inline constexpr std::string_view kEntryReload = "reload";

inline constexpr std::string_view kWaitStarted = "started";
inline constexpr std::string_view kWaitReady = "ready";
inline constexpr std::string_view kWaitTimeout = "timeout";
inline constexpr std::string_view kWaitClosedBeforeReady = "closed_before_ready";
inline constexpr std::string_view kWaitResourceStalled = "resource_stalled";
inline constexpr std::string_view kWaitStartupFailed = "startup_failed";
inline constexpr std::string_view kWaitCancelled = "cancelled";

inline constexpr std::string_view kConnectionClosedBeforeReady = "Connection closed before ready";
inline constexpr std::string_view kSourceNotReadyPrefix =
    "CONTEXT_WINDOW_UNCONFIRMED: 原会话准备未完成，保留原模型，请核对准备状态；";

inline constexpr std::uint64_t kReadyTimeoutMaxSeconds = 999999999;

// The variable's value as described in the file comment; none when it is not a usable setting.
std::optional<Duration> parse_ready_timeout(const char* text);
std::optional<Duration> ready_timeout_from_env();
// The ready time-out as described in the file comment.
Duration ready_timeout(const Timeouts& timeouts);
// "Connection ready timeout (<whole seconds>s)".
std::string ready_timeout_text(Duration timeout);

// The record of one wait: writes "started" when made, one final status through finish(), and
// "cancelled" when destroyed unfinished.
class ReadyWaitGuard {
 public:
  ReadyWaitGuard(services::DiagnosticContext context, std::string entry, Duration budget);
  ~ReadyWaitGuard();
  ReadyWaitGuard(const ReadyWaitGuard&) = delete;
  ReadyWaitGuard& operator=(const ReadyWaitGuard&) = delete;

  void finish(std::string_view status);
  std::uint64_t wait_id() const { return wait_id_; }

 private:
  void write(std::string_view status) const;

  services::DiagnosticContext context_;
  std::string entry_;
  std::uint64_t wait_id_;
  TimePoint started_at_;
  std::uint64_t budget_ms_;
  bool finished_ = false;
};

// Until the flag reads true (success) or every sender is gone (kConnectionClosedBeforeReady).
Task<Status> wait_for_ready_flag(ReadyReceiver& ready);

// The wait itself (see the file comment).
Task<Status> wait_for_connection_ready_alt(services::DiagnosticContext context, ReadyReceiver ready,
                                           Duration timeout, std::string entry,
                                           const Timeouts& timeouts);
// With an empty context, the entry "unspecified" and the ready time-out read now.
Task<Status> wait_for_connection_ready(ReadyReceiver ready, const Timeouts& timeouts);
// With the caller's context and entry ("send", "reload") and the ready time-out read now.
Task<Status> await_connection_ready(services::DiagnosticContext context, ReadyReceiver ready,
                                    std::string entry, const Timeouts& timeouts);

// The readiness check before a model switch: wait_for_connection_ready, and on failure
// kSourceNotReadyPrefix immediately followed by the wait's text.
Task<Status> confirm_source_session_ready(ReadyReceiver ready, const Timeouts& timeouts);

// ---- chat://startup ------------------------------------------------------------------------

inline constexpr const char* kStartupEventName = "chat://startup";

// What the start-up listener of one runtime captures. Every runtime numbers its events from 0.
struct StartupEventContext {
  EventSink* events = nullptr;  // outlives the runtime (the application's sink)
  std::string session_id;
  std::uint64_t instance_id = 0;
  std::uint64_t generation = 0;
  std::atomic<std::uint64_t> sequence{0};
};

// Emits {"session_id", "instance_id", "generation", "sequence", "status": snapshot}; the
// sequence is the counter's value before it is raised.
void emit_startup_event(StartupEventContext& context, const RuntimeSnapshot& snapshot);

// Installs emit_startup_event as the record's listener; the first event (sequence 0) goes out
// at once.
void install_startup_listener(RuntimeProgress& progress, EventSink* events, std::string session_id,
                              std::uint64_t instance_id, std::uint64_t generation);

// What connection creation does for a new runtime: registers its progress record under
// (instance, generation) with the stall window ("acp.resource_stall", 120 s) and installs the
// start-up listener. The connection's tasks keep the returned record alive.
RuntimeProgress::Ptr start_runtime_progress(std::uint64_t instance, std::uint64_t generation,
                                            const Timeouts& timeouts, EventSink* events,
                                            std::string session_id);

}  // namespace corvane::acp
