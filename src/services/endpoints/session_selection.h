// A session's endpoint and model selection as it changes: the switch the window asks for
// (apply_model_selection: capacity check, live model switch, then the write) and the guarded
// write itself (persist_session_selection: the session row, the pool's endpoint and model, and
// the decision whether the running agent must be dropped or reloaded).
//
// The connection pool is reached through SelectionPool. Its lock is the LockedSelectionPool
// object: every pool read and write happens while one is held, and it is released before every
// wait (the capacity check, the live switch, the database, a disposal). After each wait the
// operations check again what they rely on (run reservation, reservation key, endpoint, model,
// instance) and refuse with the texts below instead of retrying. Both operations need the
// caller's run reservation for the session.
//
// The agent connection pool (acp/ledger/pool.h) implements SelectionPool.
//
// Errors: the texts below, the capacity check's (model_switch.h), the pool's admission texts,
// the live switch's own texts, or the database's. Thread safety: the functions keep no state.
#pragma once

#include <cstdint>
#include <map>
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
#include "services/db/sqlite.h"
#include "services/experts/session_binding.h"
#include "services/endpoints/model_switch.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::endpoints {

inline constexpr std::string_view kSwitchInstanceChanged = "RUN_INSTANCE_CHANGED: 模型切换实例已变化";
inline constexpr std::string_view kChangedDuringCapacityCheck =
    "MODEL_SELECTION_CHANGED: 容量核对期间原归属已变化";
inline constexpr std::string_view kSessionConfigChanged =
    "MODEL_SELECTION_CHANGED: 会话配置已更新，请重新选择或发送";
inline constexpr std::string_view kSelectionSessionGone = "MODEL_SELECTION_CHANGED: 会话不存在或已归档";
inline constexpr std::string_view kChangedDuringWrite =
    "MODEL_SELECTION_CHANGED: 会话选择或实例已变化，请重新核对";
inline constexpr std::string_view kPreparationInvalidated =
    "ACP_PREPARATION_INVALIDATED: 准备期间配置已变化，本次输入未派发，请核对后明确重试";
inline constexpr std::string_view kReloadContextMissing = "ACP_RELOAD_CONTEXT_MISSING: 会话项目关联不可用";
inline constexpr std::string_view kBindingSessionMissing = "会话不存在";
// A live switch refused with this marker keeps its instance; any other failure disposes it.
inline constexpr std::string_view kContextTooLargeMarker = "CONTEXT_WINDOW_TOO_LARGE:";
// The installed agent's refusal of a model its running session does not list (it lists only
// the endpoint models its native program knows for the model it started on). Such a switch
// is not refused: the runtime is given up and the next prompt's agent resumes the
// conversation on the new model.
inline constexpr std::string_view kAgentLacksModelMarker = "Invalid value for config option model";
inline constexpr std::string_view kSelectionReloadSource = "session_selection_changed";
inline constexpr std::string_view kSwitchAckLost = "Model switch acknowledgement lost: ";
// How long the live switch may wait for the worker's acknowledgement.
inline constexpr const char* kLiveSwitchTimeoutName = "acp.set_model";
inline constexpr std::chrono::seconds kLiveSwitchTimeout{30};

// A pending live switch awaited at most `limit` (kLiveSwitchTimeout unless shortened): a worker
// that never answers ends as kSwitchAckLost + "deadline has elapsed".
Task<Status> await_live_switch(Task<Status> pending, Duration limit);

// The session's binding as the selection writes compare it: the expert's id and frozen copy in
// its canonical text (absent for a plain session), and the endpoint and model columns. Read
// with the binding's rules (experts::load_session_binding), so a broken row answers the
// binding's own texts; equal texts mean equal copies field by field.
struct StoredSessionBinding {
  std::optional<std::string> expert_snapshot;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> model_id;
  bool has_expert() const { return expert_snapshot.has_value(); }
  bool operator==(const StoredSessionBinding&) const = default;
};

// The session row's binding; kBindingSessionMissing when there is no row, the binding's texts
// when it breaks its rules. Resolves an expert session's project folder (blocking).
Result<StoredSessionBinding> load_stored_binding(db::Connection& conn, std::string_view session_id);
// The same form of a binding read already.
StoredSessionBinding stored_binding_of(const experts::SessionExpertBinding& binding);

// The pool's token of an input or model-selection preparation. claim() succeeds once, while the
// token is active and not invalidated (else kPreparationInvalidated); it is called on the
// database thread inside the selection write, so it must be atomic.
class PreparationToken {
 public:
  virtual ~PreparationToken() = default;
  virtual Status claim() = 0;
};

// One transaction: the row must still hold `expected` (kSessionConfigChanged), the token (if
// any) is claimed, and the unarchived row takes the new endpoint and model
// (kSelectionSessionGone when no such row). Any failure writes nothing.
Status store_session_selection(db::Connection& conn, std::string_view session_id,
                              const StoredSessionBinding& expected, std::string_view endpoint_id,
                              std::string_view model_id, PreparationToken* token);

enum class SessionReloadPhase { waiting_for_turn, pending, switching, failed, ready };

struct SessionReloadState {
  SessionReloadPhase status = SessionReloadPhase::ready;
  std::uint64_t generation = 0;
  std::optional<std::string> error;
};

// The project a session's runtime is prepared for (its text and the pool's flag).
struct ProjectAssociation {
  std::string project;
  bool flag = false;
  bool operator==(const ProjectAssociation&) const = default;
};

// The entry a selection change leaves in the pool's list of pending reload contexts.
struct PendingReloadContext {
  std::string session_id;
  ProjectAssociation project;
  std::string endpoint_id;
  std::string model_id;
  bool operator==(const PendingReloadContext&) const = default;
};

// A connection the pool gave up; its new owner disposes it.
class DetachedRuntime {
 public:
  virtual ~DetachedRuntime() = default;
  virtual std::uint64_t instance_id() const = 0;
  virtual Task<void> dispose() = 0;
};
using DetachedRuntimePtr = std::shared_ptr<DetachedRuntime>;

// The pool while its lock is held: destroying the object releases the lock. Every member is
// synchronous and never waits.
class LockedSelectionPool {
 public:
  virtual ~LockedSelectionPool() = default;
  // The session's reload admission: success or the pool's refusal text.
  virtual Status check_reload_admission(const std::string& session_id) = 0;
  virtual bool holds_run_reservation(const std::string& session_id) = 0;
  virtual std::optional<std::string> reservation_key(const std::string& session_id) = 0;
  virtual std::optional<std::string> session_endpoint(const std::string& session_id) = 0;
  virtual std::optional<std::string> session_model(const std::string& session_id) = 0;
  virtual void set_session_endpoint(const std::string& session_id, const std::string& endpoint_id) = 0;
  virtual void set_session_model(const std::string& session_id, const std::string& model_id) = 0;
  // The instance id of the session's connection, or none.
  virtual std::optional<std::uint64_t> session_instance(const std::string& session_id) = 0;
  // Without a reload record: status ready and the generation of the connection (or the pool).
  virtual SessionReloadState runtime_reload_status(const std::string& session_id) = 0;
  virtual bool has_reload_state(const std::string& session_id) = 0;
  // The session's preparation token when it is a model-selection one.
  virtual std::shared_ptr<PreparationToken> model_selection_token(const std::string& session_id) = 0;
  virtual std::optional<ProjectAssociation> project_association(const std::string& session_id) = 0;
  // The association of the first pending reload context of the session.
  virtual std::optional<ProjectAssociation> pending_reload_project(const std::string& session_id) = 0;
  // Removes every pending reload context of the entry's session and appends the entry.
  virtual void replace_pending_reload_context(PendingReloadContext entry) = 0;
  // Records a runtime reload request for the one session (result not used); the reload worker
  // is not started for it: the session's next start picks the request up.
  virtual void request_session_reload(const std::string& session_id, std::string_view source) = 0;
  // Removes the session's connection and hands it over, or none.
  virtual DetachedRuntimePtr remove_connection(const std::string& session_id) = 0;
  // The pending model switch of the session's connection, awaited after the lock is released
  // (it must not refer to this object): the worker's acknowledgement, "Failed to send
  // set_model: " + cause, kSwitchAckLost + cause, or the worker's error; success at once for a
  // connection that is not a live agent.
  virtual Task<Status> switch_model(const std::string& session_id, std::string model_id) = 0;
};

class SelectionPool {
 public:
  virtual ~SelectionPool() = default;
  // Takes the pool's lock (cancellable while it waits).
  virtual Task<std::unique_ptr<LockedSelectionPool>> lock() = 0;
  // Without the lock held: removes the session's connection when it is this instance, and
  // disposes it.
  virtual Task<void> remove_instance_and_dispose(std::string session_id, std::uint64_t instance_id) = 0;
  // The pool's side of the model switch capacity check.
  virtual SwitchPool& capacity_pool() = 0;
};

// The connection to dispose (null for none), or the error text.
using SelectionOutcome = Result<DetachedRuntimePtr>;

// The session's project association, else that of its first pending reload context.
std::optional<ProjectAssociation> resolve_reload_context(LockedSelectionPool& pool,
                                                         const std::string& session_id);

// The guarded write of a selection, then the rebuild decision: nothing, a reload request
// ("session_selection_changed") or the removed connection. `capacity_checked`: the caller has
// already run the capacity check for this target.
Task<SelectionOutcome> persist_session_selection(SelectionPool& pool, Database& db,
                                                 std::string session_id, std::string endpoint_id,
                                                 std::string model_id, StoredSessionBinding binding,
                                                 bool capacity_checked, const Timeouts& timeouts);

// The capacity check, the live model switch where the running agent can take it (a plain
// session staying on its endpoint, with a connection and no failed reload), then the write.
// A live switch the agent refuses for want of the model in its list (kAgentLacksModelMarker)
// disposes the runtime and goes on with the write, so the next prompt starts on the model.
Task<SelectionOutcome> apply_model_selection(SelectionPool& pool, Database& db,
                                             std::string session_id, StoredSessionBinding binding,
                                             std::string endpoint_id, std::string model_id,
                                             const Timeouts& timeouts);

}  // namespace corvane::services::endpoints
