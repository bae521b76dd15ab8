// The vocabulary of runtime reloads: what a request is about (ReloadScope), the per-session
// phase and its window form, the global reload record, and the requests a session's next
// runtime is started from.
//
// Everything here is plain data; the operations that change it are members of the reload book
// (reload_book.h) and of AcpConnectionManager (pool.h), and run under the pool lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "acp/startup/timeout_table.h"
#include "acp/ledger/preparations.h"
#include "core/record_codec.h"
#include "services/endpoints/session_selection.h"

namespace corvane {
struct EventSink;
}

namespace corvane::acp {

inline constexpr std::string_view kReloadNotRequired = "ACP_RELOAD_NOT_REQUIRED: 当前会话无待恢复配置";
inline constexpr std::string_view kSwitchInFlight = "ACP_RUNTIME_RELOADING: 当前会话正在切换实例";
inline constexpr std::string_view kReloadReadyLost =
    "ACP_RELOAD_READY_LOST: 当前会话实例已释放，请重试此会话以安全恢复";
inline constexpr std::string_view kDegradedReload = "部分会话配置更新失败，请在对应会话重试";

// Texts of switches and idle eviction.
inline constexpr std::string_view kReloadInstanceExited =
    "ACP_RELOAD_READY_LOST: 当前会话实例已退出，请重试此会话";
inline constexpr std::string_view kReloadContextMissingPlan = "ACP_RELOAD_CONTEXT_MISSING: 会话项目关联不可用";
inline constexpr std::string_view kReloadContextMissing = "ACP_RELOAD_CONTEXT_MISSING";
inline constexpr std::string_view kReloadSwitchTimeout = "ACP_RELOAD_SWITCH_TIMEOUT: 当前会话切换超时，请重试";
inline constexpr std::string_view kReloadWorkerFailed = "ACP_RELOAD_WORKER_FAILED: 当前会话更新异常，可重试";
inline constexpr std::string_view kReloadExitTimeout = "ACP_RELOAD_EXIT_TIMEOUT: 原会话进程尚未确认退出";
inline constexpr std::string_view kReloadHistoryConflict =
    "ACP_RELOAD_HISTORY_CONFLICT: 会话历史身份发生冲突，请重新核对";
inline constexpr std::string_view kReloadHistoryIdMissing =
    "ACP_RELOAD_HISTORY_ID_MISSING: cannot safely restore session history";
inline constexpr std::string_view kEvictedHistoryIdMissing =
    "ACP_RELOAD_HISTORY_ID_MISSING: 无法安全恢复会话历史，请核对原历史后重试";
inline constexpr std::string_view kReloadPrepareTimeout = "ACP_RELOAD_PREPARE_TIMEOUT: 当前会话配置准备超时";
inline constexpr std::string_view kReloadPrepareFailed =
    "ACP_RELOAD_PREPARE_FAILED: 当前会话配置不可用，请检查扩展和项目";
inline constexpr std::string_view kReloadReadyFailed =
    "ACP_RELOAD_READY_FAILED: 当前会话启动或历史恢复失败，请重试此会话";
inline constexpr std::string_view kIdleAllBusy = "所有会话均在启动或执行中，请稍后重试";
inline constexpr std::string_view kIdleInstanceLost = "ACP_IDLE_INSTANCE_LOST";
inline constexpr std::string_view kIdleExitFailed =
    "ACP_IDLE_EXIT_FAILED: 空闲实例退出核验异常，请重试此会话";

// At most this many sessions switch at once.
inline constexpr std::size_t kMaxIsolatedReloads = 4;

// Reload sources the application asks with.
inline constexpr std::string_view kSourceEndpointSave = "endpoint_save";
inline constexpr std::string_view kSourceEndpointDiscover = "endpoint_discover_models";
inline constexpr std::string_view kSourceEndpointModels = "endpoint_models";
inline constexpr std::string_view kSourceSelectionChanged = "session_selection_changed";
inline constexpr std::string_view kSourceRuntimeMutation = "runtime_mutation";
inline constexpr std::string_view kSourceEndpointDelete = "endpoint_delete";
inline constexpr std::string_view kSourceSkillDraftPublish = "skill_draft_publish";

// The phase of a session's reload. The order is used in comparisons.
using SessionReloadPhase = services::endpoints::SessionReloadPhase;
// {phase (member `status`), generation, last error}.
using SessionReloadState = services::endpoints::SessionReloadState;

// "waitingForTurn", "pending", "switching", "failed", "ready".
std::string_view phase_name(SessionReloadPhase phase);
// {"generation", "status", "error"} in this order.
nlohmann::ordered_json reload_status_json(const SessionReloadState& state);

// The window's event for a change of a session's reload state: {"sessionId", "state"}.
inline constexpr const char* kRuntimeReloadEvent = "chat://runtime-reload";
// Nothing without a sink.
void emit_runtime_reload(EventSink* events, const std::string& session_id, const SessionReloadState& state);

struct ReloadScope {
  struct All {};
  struct Project {
    ProjectPath path;
  };
  struct Endpoint {
    std::string endpoint_id;
  };
  struct Session {
    std::string session_id;
  };
  struct Capability {
    std::string capability_id;
  };
  std::variant<All, Project, Endpoint, Session, Capability> value;

  static ReloadScope all() { return {All{}}; }
  static ReloadScope project(ProjectPath p) { return {Project{std::move(p)}}; }
  static ReloadScope endpoint(std::string id) { return {Endpoint{std::move(id)}}; }
  static ReloadScope session(std::string id) { return {Session{std::move(id)}}; }
  static ReloadScope capability(std::string id) { return {Capability{std::move(id)}}; }

  // "all", "project", "endpoint", "session", "capability".
  std::string_view trace_name() const;
  // The endpoint, session or capability id; none for All and Project.
  std::optional<std::string> resource_id() const;
};

// Which agent conversation a new runtime must load.
struct HistoryIdentity {
  enum class Kind { none, known, unknown };
  Kind kind = Kind::none;
  std::string session_id;  // with `known`
  bool operator==(const HistoryIdentity&) const = default;
};

// Merges what a switch found into the identity a request holds: none changes nothing, unknown
// fills only none, a known id fills none or unknown; two different known ids are
// kReloadHistoryConflict and leave the slot as it was.
Status merge_history_identity(HistoryIdentity& slot, const HistoryIdentity& candidate);

// What a session's next runtime is started from when it is switched or restored.
struct ReloadRequest {
  std::string session_id;
  ProjectPath project_path;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> model_id;
  HistoryIdentity history;
  bool operator==(const ReloadRequest&) const = default;
};

// Global status of the reload work, as the extension commands report it.
enum class GlobalReloadStatus : std::uint8_t { pending = 0, reloading, applied, failed, degraded };

struct ReloadRecord {
  std::optional<std::uint64_t> in_progress_generation;
  std::optional<std::string> last_error;
  std::uint64_t desired_generation = 0;
  std::uint64_t applied_generation = 0;
  bool reload_required = false;
  GlobalReloadStatus status = GlobalReloadStatus::applied;
  // The fingerprint of the enabled extension set that the last recorded extension change left;
  // none until one is recorded.
  std::optional<std::string> runtime_fingerprint;
};

// What the extension commands tell the window about the reload work: the generations and a
// status summed up from the sessions' reload entries (runtime_reload_summary). It never reads
// "failed": that is the pool's own phase after a failed round, not a summary of the sessions.
struct RuntimeReloadStatus {
  std::uint64_t desired_generation = 0;
  std::uint64_t applied_generation = 0;
  GlobalReloadStatus status = GlobalReloadStatus::applied;
  std::optional<std::string> last_error;

  static constexpr auto json_fields() {
    using T = RuntimeReloadStatus;
    return json_record<T>("RuntimeReloadStatus", json_field("desiredGeneration", &T::desired_generation),
                          json_field("appliedGeneration", &T::applied_generation),
                          json_field("status", &T::status),
                          json_field("lastError", &T::last_error, json_null_when_absent));
  }
  bool operator==(const RuntimeReloadStatus&) const = default;
};

// The database keeps reload generations as signed 64-bit integers. A generation beyond that
// range is refused, so a stored generation never wraps to one that compares below the
// generations it follows.
std::optional<std::int64_t> storable_generation(std::uint64_t generation);

// Where a reload was asked from; only traced. Callers write CallerLocation::here().
struct CallerLocation {
  const char* file = "";
  unsigned line = 0;
  static CallerLocation here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return CallerLocation{file, line};
  }
};

// A session's runtime switch in flight (kept by the isolated reload workers).
struct InstanceSwitch {
  std::uint64_t switch_number = 0;
  bool in_flight = false;
};

}  // namespace corvane::acp

namespace corvane {
template <>
struct JsonEnumNames<acp::GlobalReloadStatus> {
  static constexpr std::array<std::string_view, 5> names{"pending", "reloading", "applied", "failed", "degraded"};
};
}  // namespace corvane
