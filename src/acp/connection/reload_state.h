// The vocabulary of runtime reloads: what a request is about (ReloadScope), the per-session
// phase and its window form, the global reload record, and the requests a session's next
// runtime is started from.
//
// Everything here is plain data; the operations that change it are members of
// AcpConnectionManager (pool.h) and run under the pool lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "acp/connection/preparations.h"
#include "services/endpoints/session_selection.h"

namespace corvane::acp {

inline constexpr std::string_view kReloadNotRequired = "ACP_RELOAD_NOT_REQUIRED: 当前会话无待恢复配置";
inline constexpr std::string_view kSwitchInFlight = "ACP_RUNTIME_RELOADING: 当前会话正在切换实例";
inline constexpr std::string_view kReloadReadyLost =
    "ACP_RELOAD_READY_LOST: 当前会话实例已释放，请重试此会话以安全恢复";
inline constexpr std::string_view kDegradedReload = "部分会话配置更新失败，请在对应会话重试";

// Reload sources the application asks with.
inline constexpr std::string_view kSourceEndpointSave = "endpoint_save";
inline constexpr std::string_view kSourceEndpointDiscover = "endpoint_discover_models";
inline constexpr std::string_view kSourceEndpointModels = "endpoint_models";
inline constexpr std::string_view kSourceSelectionChanged = "session_selection_changed";
inline constexpr std::string_view kSourceRuntimeMutation = "runtime_mutation";
inline constexpr std::string_view kSourceEndpointDelete = "endpoint_delete";

// The phase of a session's reload. The order is used in comparisons.
using SessionReloadPhase = services::endpoints::SessionReloadPhase;
// {phase (member `status`), generation, last error}.
using SessionReloadState = services::endpoints::SessionReloadState;

// "waitingForTurn", "pending", "switching", "failed", "ready".
std::string_view phase_name(SessionReloadPhase phase);
// {"generation", "status", "error"} in this order.
nlohmann::ordered_json reload_status_json(const SessionReloadState& state);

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
};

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
