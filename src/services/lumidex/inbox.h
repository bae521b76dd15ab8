// The live to-do inbox of the signed-in Lumidex user: one background task per start, with a
// snapshot loop (the whole list of open interactions at once, every 60 s and on every wake-up)
// and a push loop (a WebSocket to the platform whose change events go to the window at once).
//
// Names, by the side that uses them:
//   window commands      start, stop (also sign-out: stop_lumidex_notifications), cancel,
//                        record_observation (the receipts)
//   emitters             emit_inbox_status, emit_inbox_snapshot, emit_push_event,
//                        read_notification_revision, bump_notification_revision
//   the task's loops     run_inbox_loops = run_snapshot_loop + run_push_loop, with
//                        fetch_session_credential, fetch_inbox_snapshot, connect_push_channel
//
// Generations: one counter per LumidexInbox (0 at creation); every start and every stop adds 1,
// a start's new value is its task's generation. Every event to the window is the envelope
// {"generation": g, "payload": ...} and leaves only while g is current. The check and the
// emission happen under the task's revision lock, and start and stop raise the counter while
// holding the revision lock of the task they replace, so once either has answered no event of
// the old task reaches the window.
//
// Revisions: every push event handed on and every accepted cancel adds 1 to the task's revision
// and wakes the snapshot loop; a snapshot fetched while the revision moved is dropped (the loop
// fetches again at once), so the window never goes back behind an event it already has.
//
// The log (target "lumidex_notification") names ids only by their fingerprints; credentials,
// addresses and interaction content never appear in it.
//
// Thread-safe. Start, stop and cancel serialise on one asynchronous lock, never held across a
// network wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/lumidex/inbox_records.h"
#include "services/lumidex/sso.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace corvane {
class HttpClient;
struct EventSink;
}  // namespace corvane

namespace corvane::lumidex {

class LumidexConfigStore;

inline constexpr std::string_view kInboxLogTarget = "lumidex_notification";

inline constexpr std::string_view kInboxSnapshotEvent = "lumidex://inbox-snapshot";
inline constexpr std::string_view kNotificationEvent = "lumidex://notification-event";
inline constexpr std::string_view kNotificationStatusEvent = "lumidex://notification-status";

inline constexpr std::string_view kSsoTimedOut = "SSO 请求超时";
inline constexpr std::string_view kEmptyInteractionId = "待办 ID 不能为空";
inline constexpr std::string_view kCancelFailed = "取消待办失败: ";
inline constexpr std::string_view kCancelRefused = "取消待办接口返回 ";

// Named waits (Timeouts names and their production values).
inline constexpr const char* kSnapshotFetchName = "lumidex.snapshot_fetch";
inline constexpr std::chrono::seconds kSnapshotFetch{15};
inline constexpr const char* kSnapshotIntervalName = "lumidex.snapshot_interval";
inline constexpr std::chrono::seconds kSnapshotInterval{60};
inline constexpr const char* kPushConnectName = "lumidex.push_connect";
inline constexpr std::chrono::seconds kPushConnect{15};
inline constexpr const char* kPushIdleName = "lumidex.push_idle";
inline constexpr std::chrono::seconds kPushIdle{90};
// One second of the push loop's back-off (1, 2, 4 ... 60 of them).
inline constexpr const char* kPushBackoffUnitName = "lumidex.push_backoff_unit";
inline constexpr std::chrono::seconds kPushBackoffUnit{1};
inline constexpr const char* kCancelRequestName = "lumidex.cancel";
inline constexpr std::chrono::seconds kCancelRequest{15};
inline constexpr const char* kInboxExitName = "lumidex.inbox_exit";
inline constexpr std::chrono::seconds kInboxExit{2};
// How long a stop waits for the platform's answer to the push connection's close frame before
// it ends the socket; well within the exit's wait.
inline constexpr const char* kPushCloseName = "lumidex.push_close";
inline constexpr std::chrono::milliseconds kPushClose{500};

inline constexpr std::size_t kInboxPageSize = 50;
inline constexpr std::uint64_t kMaxPushFrameBytes = 1u << 20;
inline constexpr std::size_t kMaxReceiptIds = 200;
inline constexpr std::size_t kMaxReceiptIdBytes = 256;

// What the task needs from the application; every pointer outlives the inbox.
struct InboxDeps {
  HttpClient* http = nullptr;
  EventSink* sink = nullptr;
  std::shared_ptr<Timeouts> timeouts;  // may be null: production values
  const LumidexConfigStore* store = nullptr;  // null: the program's store
  // Where the push connection and its reader run: a loop of their own (the runtime's lone
  // executor), so that a frame is handled on the thread that read it. Empty: beside the
  // snapshot loop.
  Executor push_executor;
  const LumidexConfigStore& environments() const;
};

// Shared by one task's two loops and the cancels that began while it ran.
struct InboxSharedState {
  std::mutex revision_mu;  // held only to compare or raise and hand the event on
  std::uint64_t revision = 0;
  Notify wake;  // one stored wake-up at most
  // Raised once, by the stop that retires the task: the push loop closes its connection with the
  // close handshake (up to "lumidex.push_close") and the task ends.
  Notify stopping;
  std::atomic<bool> connected{false};
};

struct InboxStatus {
  bool connected = false;
  std::string mode;
  std::optional<std::string> error;
  static constexpr auto json_fields() {
    return json_record<InboxStatus>("NotificationStatus", json_field("connected", &InboxStatus::connected),
                                    json_field("mode", &InboxStatus::mode),
                                    json_field("error", &InboxStatus::error, json_null_when_absent));
  }
};

struct InboxTaskContext {
  InboxDeps deps;
  SsoIdentity who;
  std::shared_ptr<InboxSharedState> shared;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> counter;
  // The inbox's log target, looked up once per task rather than under the registry's lock for
  // every frame.
  std::shared_ptr<spdlog::logger> log;

  bool current() const { return counter->load() == generation; }
  Duration wait(const char* name, Duration dflt) const { return deps.timeouts ? deps.timeouts->get(name, dflt) : dflt; }
};

// ---- emitters (all under the task's revision lock) -----------------------------------------

std::uint64_t read_notification_revision(InboxSharedState& shared);
void bump_notification_revision(InboxSharedState& shared);
// Emits the list when the revision is still `revision_before` (and the generation current);
// when it moved, drops the list, wakes the snapshot loop and answers false.
bool emit_inbox_snapshot(const InboxTaskContext& task, std::uint64_t revision_before,
                         const std::vector<LumidexHumanInteraction>& list);
// Raises the revision, emits the event while current, then wakes the snapshot loop.
void emit_push_event(const InboxTaskContext& task, const LumidexPushEvent& event);
// {connected, mode ("websocket" or "polling" by `connected`), error}, while current.
void emit_inbox_status(const InboxTaskContext& task, bool connected, std::optional<std::string> error);

// ---- the task's loops ----------------------------------------------------------------------

// A fresh token and exchange within "lumidex.exchange"; kSsoTimedOut when that passes.
Task<Result<std::string>> fetch_session_credential(const InboxDeps& deps, const SsoIdentity& who);
// Every page of open interactions, or "snapshot_sso_failed" / "snapshot_inbox_failed".
Task<Result<std::vector<LumidexHumanInteraction>>> fetch_inbox_snapshot(const InboxDeps& deps,
                                                                         const SsoIdentity& who);
Task<void> run_snapshot_loop(InboxTaskContext task);
// Until the task is stopped; then closes the open connection, if any, with the close handshake.
Task<void> run_push_loop(InboxTaskContext task);
// Both loops side by side; returns once the push loop has returned at a stop, and a cancel ends
// both (the connection then at once).
Task<void> run_inbox_loops(InboxTaskContext task);

// ---- the inbox -----------------------------------------------------------------------------

class LumidexInbox {
 public:
  LumidexInbox();
  ~LumidexInbox();
  LumidexInbox(const LumidexInbox&) = delete;
  LumidexInbox& operator=(const LumidexInbox&) = delete;

  // Replaces the running task by a new one for `who`, once the old one has ended (up to
  // "lumidex.inbox_exit"); answers the new generation.
  Task<std::uint64_t> start(InboxDeps deps, SsoIdentity who);
  // Raises the generation and ends the running task, if any, waiting (up to kInboxExit) until it
  // has ended, so its push connection is closed when the stop answers. Never fails.
  Task<void> stop();
  // POSTs the cancel of one interaction (trimmed; not blank) through a fresh sign-on; an
  // accepted cancel raises the revision of the task that ran when it began, if still current.
  Task<Status> cancel(const InboxDeps& deps, services::AuthService& auth, std::string interaction_id);
  // Logs a window's receipt when it is within bounds and of the current generation; answers
  // whether it was logged.
  bool record_observation(std::uint64_t generation, std::string_view phase, std::int64_t observed_at_ms,
                          const std::vector<std::string>& interaction_ids,
                          const std::optional<std::string>& event_id) const;
  // The exit: like stop, then waits up to `bound` for the task's end.
  Task<void> shutdown(Duration bound);

  std::uint64_t generation() const { return counter_->load(); }

 private:
  struct Slot {
    JoinHandle<void> task;
    std::shared_ptr<InboxSharedState> shared;
    std::uint64_t generation = 0;
  };
  // Under mu_: raises the counter under the held task's revision lock, tells the task to stop
  // and takes it out.
  std::optional<Slot> retire_locked();
  // Waits up to `bound` for a retired task to end (its loops, and so its connection, closed);
  // past it the task is aborted, which ends its socket at once.
  static Task<void> end_retired(std::optional<Slot> old, Duration bound);

  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  AsyncMutex mu_;
  std::optional<Slot> slot_;  // under mu_
};

}  // namespace corvane::lumidex
