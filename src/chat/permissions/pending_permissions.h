// The requests of one agent connection that wait for the user: tool permissions and questions
// (PendingPermissions, one per connection, shared by the session worker, the request handler
// and every deadline task).
//
// A request is answered exactly once, by whichever first removes its entry under the
// registry's lock: the user's answer (respond; it comes through the session worker so that it
// stays behind a stop given before it, acp/worker/commands.h), its deadline
// (expire_permission_request), or a cancellation of everything (cancel_all: stop, close, the
// connection's end). Whoever removes the entry answers the agent through the entry's open
// reply, and every settlement then brings the run checkpoint's answer blockers in line with
// what is still pending, tells the window (`error` events on failure, `permission_resolved`)
// and writes the "permission" trace record, all before the lock is released, so the
// checkpoint writes of one run follow the order of the registry changes that caused them.
//
// Invariant while a run's answer-recovery flag (ManagedRun::recovery_required) is clear: after
// every registration and settlement the run's checkpoint carries the "question" blocker exactly
// when the registry holds a question of that run, the "permission" blocker exactly when it
// holds a tool permission of it. A request belongs to a run when its route's run has the same
// lease (run, leg, instance). Once the flag is set nothing here writes that run's blockers
// again (only the recovery mark); recovery is the run store's business.
//
// Texts: the settlement results are kNotPending, kStateSaveFailed and kDeliveryUnknown; the
// window's `error` events carry kCheckpointSaveFailed and kAnswerRecoveryRequired.
//
// Thread safety: every member may be called from any task. The lock is an asynchronous mutex
// held across the run-store write (which runs on the database thread); nothing waits for the
// agent or the user while it is held.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/events/acp_event.h"
#include "acp/events/shared_state.h"
#include "acp/jsonrpc/connection.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class TraceStore;
namespace run_store {
class ManagedRun;
class RunStore;
}  // namespace run_store
}  // namespace corvane::services

namespace corvane::chat::permissions {

inline constexpr const char* kNotPending = "NOT_PENDING: 请求已经回答、取消或过期";
inline constexpr const char* kStateSaveFailed = "PERMISSION_STATE_SAVE_FAILED: 答复已处理，持久状态需要核对";
inline constexpr const char* kDeliveryUnknown = "PERMISSION_DELIVERY_UNKNOWN: 答复提交结果需要核对";
inline constexpr const char* kCheckpointSaveFailed =
    "RUN_CHECKPOINT_SAVE_FAILED: 问答或权限状态未能保存，请核对本轮执行";
inline constexpr const char* kAnswerRecoveryRequired = "RUN_RECOVERY_REQUIRED: 问题或权限答复结果需要核对";
inline constexpr const char* kEarlierSettlementUnchecked =
    "RUN_RECOVERY_REQUIRED: 先前请求结算尚未完成核对";
inline constexpr const char* kPermissionTraceSource = "corvane_permission_boundary";

// Where a request's events and trace records go: the connection's shared state with the
// request's input id, run and background flag.
using AcpEventRoute = acp::events::AcpSharedState;

// A copy of the worker's current turn when the request arrived.
struct PendingTurn {
  std::string turn_id;
  std::optional<std::string> input_id;
  std::uint64_t turn_no = 0;
  std::shared_ptr<std::atomic<std::int64_t>> step;  // read when a trace record is written
  std::shared_ptr<services::run_store::ManagedRun> run;
};

// What every registry operation of one connection needs from its surroundings.
struct PermissionConnection {
  std::string session_id;
  Executor executor;
  EventSink* events = nullptr;               // null: no window events
  std::shared_ptr<services::TraceStore> trace;         // null: no trace records
  std::shared_ptr<services::run_store::RunStore> runs;  // null: no checkpoint writes
  std::shared_ptr<const Timeouts> timeouts;  // the defaults when null
};

struct PendingPermission {
  acp::jsonrpc::Responder responder;
  std::optional<PendingTurn> turn;
  std::optional<std::string> tool_call_id;
  JoinHandle<void> deadline;
  AcpEventRoute route;
  bool is_question = false;
  // The request's options that turn the tool down: an answer with one of them is the user's
  // refusal, which the trace tells apart from a failure.
  std::vector<std::string> reject_option_ids;
};

// request_context's answer: which blockers the route's run must carry now.
struct PermissionBlockerUpdate {
  std::shared_ptr<services::run_store::ManagedRun> run;
  bool question_pending = false;
  bool permission_pending = false;
};

class PendingPermissions : public std::enable_shared_from_this<PendingPermissions> {
 public:
  static std::shared_ptr<PendingPermissions> create(PermissionConnection connection);

  const PermissionConnection& connection() const { return connection_; }
  Duration timeout_of(bool is_question) const;

  // Any request pending (read without the lock).
  bool has_pending() const { return count_.load() != 0; }
  std::size_t pending_count() const { return count_.load(); }
  // What is pending now, by kind and run id (under the lock): for checks against the store.
  struct PendingKinds {
    std::map<std::string, std::size_t> questions, permissions;  // run id ("" without a run)
  };
  Task<PendingKinds> pending_kinds();

  // ---- registration (the request handler) ----
  // Inserts the entry and writes the blockers, under the lock. On a failed write the entry is
  // removed again, its deadline aborted, the agent answered "cancelled" and the window told
  // kCheckpointSaveFailed; the answer is then false.
  Task<bool> register_request(std::string request_id, PendingPermission entry);

  // ---- settlements ----
  // Removes and answers one request; nothing, kNotPending, kStateSaveFailed or kDeliveryUnknown.
  Task<Status> respond(std::string request_id, nlohmann::ordered_json response,
                       nlohmann::json detail, std::string status, bool abort_deadline);
  // The user's answer: the response built from the option and the answers, status "resolved".
  Task<Status> answer(std::string request_id, std::string option_id,
                      std::optional<nlohmann::json> answers);
  // Every pending request answered "cancelled" (stop, close, the connection's end).
  Task<void> cancel_all();

  // ---- the shared steps (with the lock held, or for requests that were never registered) ----
  PermissionBlockerUpdate request_context(const AcpEventRoute& route) const;
  Task<std::optional<std::string>> sync_pending_blockers(const PermissionBlockerUpdate& update);
  void record_permission_trace(const AcpEventRoute& route, const std::optional<PendingTurn>& turn,
                               const std::string& request_id,
                               const std::optional<std::string>& tool_call_id,
                               std::string_view status, nlohmann::json detail) const;
  void emit(const AcpEventRoute& route, acp::events::AcpEvent event) const;
  // Marks the run for recovery (answer-recovery flag first); the store's error text, if any.
  Task<std::optional<std::string>> mark_answer_uncertain(
      const std::shared_ptr<services::run_store::ManagedRun>& run);

 private:
  explicit PendingPermissions(PermissionConnection connection) : connection_(std::move(connection)) {}

  struct Settled {
    std::string request_id;
    std::optional<PendingTurn> turn;
    std::optional<std::string> tool_call_id;
    AcpEventRoute route;
    bool delivery_failed = false;
  };
  // Answers the agent through the entry's reply (consuming the entry).
  static Settled settle(std::string request_id, PendingPermission entry,
                        const nlohmann::ordered_json& response, bool abort_deadline);
  Task<std::optional<std::string>> settle_pending_response(const PermissionBlockerUpdate& update,
                                                           bool delivery_failed);
  // The close of every settlement, under the lock; the settlement's result.
  Task<Status> settlement_tail(const Settled& settled, std::string_view status,
                               const nlohmann::json& detail);

  PermissionConnection connection_;
  AsyncMutex mu_;
  std::map<std::string, PendingPermission, std::less<>> entries_;  // under mu_
  std::atomic<std::size_t> count_{0};
};

// The deadline task of one request: sleeps `timeout` from its first run, then settles the
// request "timed_out" unless something settled it first.
Task<void> expire_permission_request(std::shared_ptr<PendingPermissions> registry,
                                     std::string request_id, Duration timeout, bool is_question);

}  // namespace corvane::chat::permissions
