// The road of one agent connection: from "this session needs an agent" to a ready connection
// handed to the session worker, and back down to a removed agent whose process tree is
// verified gone.
//
// ConnectionLauncher (one per application, over the pool) creates connections in two phases so
// that nothing blocking happens under the pool lock: the checks run under the lock; the
// instance number (database thread) and the agent program (blocking pool) are obtained without
// it; the checks run again under the lock and the connection is built and stored there (its
// lifecycle scope "acp-instance:N:gG", start-up progress with its `chat://startup` events, ready
// flag, command channel, the "claude-acp-connection" cleanup effect, and its one task). A
// session that already has a connection gets it back; nothing new starts. A full pool first
// evicts idle, ready runtimes of other sessions (least recently used first; never one in a
// turn, admitted or still starting), whose exits are verified by tasks of their own
// (reload_worker.h); when none can go the creation fails with kIdleAllBusy. Only under the
// test switch (mock_connection.h) does a missing agent program give a mock connection.
//
// The connection task (run_connection_task) waits at its start gate, then launches the agent:
// the history decision when the caller named no agent session (history_restore.h), the
// runtime preparation (a seam; launch_preparation.h in the application), an ownership check
// under the lock (still this instance, the session's reload generation still the one it was
// prepared for, no invalidated preparation, scope still Loading),
// endpoint and credentials, the environment, the onboarding flag of an isolated home, the agent
// process (its own process group, standard error in a private per-agent log, the last 50 lines
// kept), the ACP client and the session worker.
// When the worker ends, a failure before readiness stores its classified code in the progress,
// fails readiness node 3, and the window gets "error" then "status_changed" "disconnected"; a
// normal end during a turn tells the window the connection closed. The instance is then removed
// from the pool and disposed by a clean-up task of its own.
//
// Disposal (the cleanup effect): offers the worker Disconnect, waits "acp.task_stop" (2 s),
// aborts the task if it did not end, and then ends the agent's whole process tree and verifies
// that no member is left (ACP_RESOURCE_EXIT_UNVERIFIED otherwise). Exit (dispose_all) retires
// every session and disposes the lifecycle root within its bound, and reports what survived.
//
// Errors are texts (Error::plain): kAgentNotFound and the other texts of agent_launcher.h, the
// pool's admission and creation texts, kInstanceIdAllocationFailed, RUNTIME_SCOPE_CLOSED.
// Thread safety: every member may be called from any task; none may be called holding the pool
// lock. The lifecycle adapter is touched only under the pool lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acp/startup/timeout_table.h"
#include "acp/runtime_prep/agent_launcher.h"
#include "acp/ledger/pool.h"
#include "acp/runtime_prep/runtime_snapshot.h"
#include "acp/worker/worker.h"
#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "runtime_lifecycle/scope.h"
#include "services/endpoints/session_options.h"
#include "services/experts/session_binding.h"

namespace corvane {
class Runtime;
struct EventSink;
}  // namespace corvane
namespace corvane::sidecar {
class SidecarService;
}

namespace corvane::acp {

class AcpLifecycleAdapter;

inline constexpr std::size_t kRecentStderrLines = 50;

inline constexpr std::string_view kTaskAlreadyInstalled = "ACP_TASK_ALREADY_INSTALLED";
inline constexpr std::string_view kExitUnverifiedCode = "ACP_CONNECTION_EXIT_UNVERIFIED";
inline constexpr std::string_view kExitUnverifiedSummary =
    "ACP task was aborted; process-group exit must be verified";
inline constexpr std::string_view kTaskJoinFailedCode = "ACP_CONNECTION_TASK_JOIN_FAILED";
inline constexpr std::string_view kTaskJoinFailedSummary = "ACP connection task failed during cleanup";
inline constexpr std::string_view kResourceExitUnverifiedCode = "ACP_RESOURCE_EXIT_UNVERIFIED";
inline constexpr std::string_view kStartupFailedCode = "ACP_STARTUP_FAILED";
inline constexpr std::string_view kStartupFailedSummary = "ACP connection failed before activation";
// Every launch once the exit's disposal has begun: nothing may start behind it.
inline constexpr std::string_view kLauncherExiting = "ACP_EXITING: 应用正在退出，不再启动新的智能体连接";
inline constexpr std::string_view kStartupFailedDefault =
    "ACP_STARTUP_FAILED: agent exited before ready; inspect diagnostics";
inline constexpr std::string_view kStartupFailedWindow =
    "ACP_STARTUP_FAILED: connection preparation failed; inspect diagnostics";
inline constexpr std::string_view kModelConfirmationFailed =
    "ACP_STARTUP_FAILED: MODEL_CONFIRMATION_FAILED: model confirmation did not complete";
inline constexpr std::string_view kConnectionClosedUnexpectedly = "Connection closed unexpectedly";
inline constexpr std::string_view kSessionEndpointUnresolved = "MODEL_SELECTION_FAILED: 会话端点尚未解析";
inline constexpr std::string_view kReloadSuperseded = "ACP_RELOAD_SUPERSEDED";
inline constexpr ErrorReason kReloadSupersededReason{"reload_superseded"};
inline constexpr std::string_view kPreparationOwnerMissing =
    "ACP_PREPARATION_OWNER_MISSING: 冻结快照缺少发送准备所有权";

// ---- start-up error texts ----------------------------------------------------------------

// The ACP_STARTUP_FAILED text of a context-window refusal, or none.
std::optional<std::string> context_window_startup_error(std::string_view text);
// Billing texts pass as they are; model confirmation and context-window refusals get their
// start-up texts; anything else is `fallback`.
std::string classify_startup_error(std::string_view text, std::string_view fallback);
// A start-up failure that sends the user to the diagnostics, with the real path of the log the
// agent's standard error and the start-up records go to: "<text> in <path>" (the text alone
// when Corvane's private folder cannot be opened).
std::string with_diagnostic_log(std::string_view text);
// The launch failure with the agent's last standard-error lines appended:
// "<text>\n\n--- Agent stderr (last N lines) ---\n<lines>"; the text alone without lines.
std::string with_stderr_tail(std::string text, const std::vector<std::string>& lines);

// ---- runtime preparation seam ------------------------------------------------------------

struct PreparationRequest {
  std::string session_id;
  std::string project_dir;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> model_id;
  std::optional<std::string> history_id;
  std::uint64_t generation = 0;
  // The starting connection's context: its progress is found through it.
  services::DiagnosticContext context;
  // The binding dispatch checked for an expert session: the view is prepared from it, and a
  // row that changed meanwhile fails the launch instead of starting another expert.
  std::optional<services::experts::SessionExpertBinding> expected_binding;
};

// What preparation hands the launch for one session.
struct PreparedLaunch {
  // A runtime entry of the session: its endpoint, model and `_meta` decide, not the fallbacks.
  bool has_runtime_entry = false;
  std::optional<services::ApiEndpoint> endpoint;
  std::optional<std::string> model;
  std::optional<nlohmann::ordered_json> session_meta;
  std::optional<std::string> cwd;
  nlohmann::ordered_json mcp_servers = nlohmann::ordered_json::array();
  // The session's runtime view folders (additionalDirectories of session/new and session/load)
  // and the views themselves, which the connection keeps while its agent runs.
  std::vector<std::string> additional_directories;
  std::vector<std::shared_ptr<services::endpoints::RuntimeView>> views;
  nlohmann::ordered_json runtime_meta = nlohmann::ordered_json::object();
  // The agent session to restore (none: a new session), or the history gate's error. A launch
  // given no history id asks the stored session first (resolve_startup_history) and passes
  // the id it restores as the request's; its refusal replaces this.
  Result<std::optional<std::string>> history = std::optional<std::string>();
  std::set<std::string> capability_ids;
  // The fingerprint of the expert view the session runs on; none for a plain session.
  std::optional<std::string> expert_view_key;
  // How long the preparation took, when it finished, and the skills and MCP servers the
  // session's runtime offers: reported with the prompt's "request_sent" phase.
  services::PhaseMeasurements resource_measurements;
};

// The runtime preparation the launch calls before it spawns anything. Failures end the launch.
// A preparer that builds no runtime configuration of its own cannot freeze one.
inline constexpr std::string_view kRuntimeCaptureUnavailable =
    "ACP_RUNTIME_CAPTURE_UNAVAILABLE: 运行时配置无法冻结，请重启应用后重试";

class RuntimePreparer {
 public:
  virtual ~RuntimePreparer() = default;
  virtual Task<Result<PreparedLaunch>> prepare(PreparationRequest request) = 0;
  // The runtime configuration `prepare` would start the agent from, captured without starting
  // anything (a context transition freezes its target's this way). Refused with
  // kRuntimeCaptureUnavailable by a preparer that builds no configuration.
  virtual Task<Result<services::endpoints::AgentRuntimeConfig>> capture(PreparationRequest request);
};

// The behaviour without extensions, experts or rules: no runtime entry, no MCP servers, the
// history id as given (blank: kHistoryIdMissing).
std::shared_ptr<RuntimePreparer> plain_runtime_preparer();

// ---- the launcher --------------------------------------------------------------------------

struct LaunchServices {
  Runtime* runtime = nullptr;  // outlives the launcher
  EventSink* events = nullptr;  // outlives the launcher; null: no window events
  std::shared_ptr<services::Database> db;
  const sidecar::SidecarService* sidecar = nullptr;  // outlives the launcher; null: no Node
  std::filesystem::path resource_root;
  std::shared_ptr<const Timeouts> timeouts;
  std::shared_ptr<services::TraceStore> trace;
  std::shared_ptr<services::run_store::RunStore> runs;
  std::shared_ptr<RuntimePreparer> preparer;  // plain_runtime_preparer() when absent
  worker::WorkerNeighbours neighbours;
  // What every connection's worker does with the agent's background results, input
  // acknowledgements and compaction notices.
  events::NotificationSeams notification_seams;
};

// What a caller that prepared its work adds to a creation.
struct ConnectionOptions {
  // The runtime configuration the caller captured for this work (its generation becomes the
  // connection's): the launch hands the agent this instead of preparing again. Needs
  // `preparation`; dropped when the session already has a connection.
  std::shared_ptr<const services::endpoints::AgentRuntimeConfig> frozen_config;
  // The caller's preparation, checked (against the frozen configuration when one is given)
  // under the pool lock before anything is allocated and again before the connection is
  // stored. Not owned: it must outlive the call.
  const PreparationGuard* preparation = nullptr;
  // The expert binding the caller checked: a new connection's preparation lays out the view
  // of this binding and fails when the row holds another one by then.
  std::optional<services::experts::SessionExpertBinding> expected_binding;
};

class ConnectionLauncher : public std::enable_shared_from_this<ConnectionLauncher> {
 public:
  static std::shared_ptr<ConnectionLauncher> create(std::shared_ptr<AcpPool> pool, LaunchServices services);
  ~ConnectionLauncher();

  const std::shared_ptr<AcpPool>& pool() const { return pool_; }
  const LaunchServices& services() const { return services_; }

  // The session's connection, created when it has none (see the file comment). Refused by the
  // reload state, the preparation check (kPreparationOwnerMissing: a frozen configuration
  // without a preparation), a missing endpoint selection (kSessionEndpointUnresolved), the
  // instance number, the agent program or a closing lifecycle.
  Task<Result<AcpRuntimeHandlePtr>> create_connection(std::string session_id, ProjectPath project,
                                                      std::optional<std::string> history_id,
                                                      ConnectionOptions options = {});
  // The connection of a context transition's target: created only for the exact target the
  // maintenance record registered (AcpConnectionManager::check_transition_target, checked again
  // before it is stored), with `target_instance` as its instance number (nothing allocated) and
  // `native_session_id` as the agent session it loads. A session that has a connection already
  // is refused (kTransitionTargetChanged), so a second creation fails.
  Task<Result<AcpRuntimeHandlePtr>> create_transition_connection(std::string session_id, ProjectPath project,
                                                                 std::string native_session_id,
                                                                 const PreparationGuard& preparation,
                                                                 std::uint64_t target_instance,
                                                                 TransitionMaintenance record,
                                                                 std::shared_ptr<const services::endpoints::AgentRuntimeConfig>
                                                                     frozen_config = {});
  // The two halves of create_transition_connection for a caller that must keep the pool lock
  // from its own record write through the creation: the agent program, resolved before the
  // lock is taken (none: the test switch's stand-in for a missing program), then the creation
  // itself under the caller's lock (`manager` is the record that lock guards), which awaits
  // nothing. The commit makes the same checks and refusals as create_transition_connection.
  struct ResolvedProgram {
    std::optional<AgentLauncher> program;
  };
  Task<Result<ResolvedProgram>> resolve_connection_program(std::string session_id);
  Result<AcpRuntimeHandlePtr> commit_transition_connection(
      AcpConnectionManager& manager, std::string session_id, ProjectPath project, std::string native_session_id,
      const PreparationGuard& preparation, std::uint64_t target_instance, TransitionMaintenance record,
      std::shared_ptr<const services::endpoints::AgentRuntimeConfig> frozen_config, ResolvedProgram program);
  // The new runtime of a switched session (the reload worker's launch): refused for an unknown
  // history (kReloadHistoryIdMissing); kReloadSuperseded when the switch is no longer the
  // session's current one; started with the switch's generation, its request's model and
  // history, and `prepared` instead of preparing again. The old runtime's released record is
  // dropped as the new one is stored.
  Task<Result<AcpRuntimeHandlePtr>> launch_reload(std::shared_ptr<IsolatedReloadJob> job,
                                                  std::shared_ptr<const PreparedLaunch> prepared);
  // The same ahead of the first prompt; a session already pooled moves to the most recent end
  // of the use order and starts nothing.
  Task<Status> preheat(std::string session_id, ProjectPath project, std::optional<std::string> history_id);

  // Retires the session (its preparations invalidated, every pool entry removed) and disposes
  // its scope; the report, or none when the session had nothing to dispose.
  Task<std::optional<runtime_lifecycle::ScopeDisposeReportPtr>> remove_session_and_dispose(
      std::string session_id);
  // Removes the session's connection only when it is `instance_id`, then disposes its scope
  // (logged as kind "instance").
  Task<void> remove_instance_and_dispose(std::string session_id, std::uint64_t instance_id);

  // Exit: every session retired, the root disposed, bounded by `bound`. An error names what
  // did not end in time or survived. From its start every creation, preheat and reload launch
  // is refused with kLauncherExiting, also one that was past its first checks.
  Task<Status> dispose_all(Duration bound);

  struct Impl;

 private:
  ConnectionLauncher(std::shared_ptr<AcpPool> pool, LaunchServices services);
  std::shared_ptr<AcpPool> pool_;
  LaunchServices services_;
  std::unique_ptr<AcpLifecycleAdapter> lifecycle_;  // under the pool lock
  bool exiting_ = false;                            // under the pool lock; set by dispose_all
  friend struct Impl;
};

// Logs a finished disposal: "ACP lifecycle scope disposed" or one warning per failed effect
// (code and resource, never the summary).
void report_scope_disposal(std::string_view scope_kind, std::string_view scope_id,
                           const runtime_lifecycle::ScopeDisposeReport& report);

}  // namespace corvane::acp
