// What the files of the connection road share (connection_task.h tells the road): the state the
// connection task, the runtime handle and the cleanup effect hold together, and the launcher's
// implementation. connection_task.cpp creates connections (the checks, the instance, the
// handle); connection_launch.cpp launches the agent (preparation, ownership, environment,
// process, client); connection_run.cpp runs the connection task (the worker and what its end
// reports); connection_cleanup.cpp disposes of a connection. Only those files include it.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acp/startup/connection_limits.h"
#include "acp/connection/connection_task.h"
#include "acp/connection/history_restore.h"
#include "acp/startup/readiness_wait.h"
#include "acp/startup/runtime_progress.h"
#include "acp/events/shared_state.h"
#include "acp/worker/commands.h"
#include "agent_transport/agent_process.h"
#include "core/task.h"
#include "runtime_lifecycle/readiness.h"

namespace corvane::acp {

namespace rl = runtime_lifecycle;

// The connection road's log target.
const std::shared_ptr<spdlog::logger>& connection_log();

// The last standard-error lines of one agent (redacted by the transport).
struct RecentStderr {
  std::mutex mu;
  std::deque<std::string> lines;
  void push(std::string_view line) {
    std::lock_guard lock(mu);
    if (lines.size() >= kRecentStderrLines) lines.pop_front();
    lines.emplace_back(line);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return {lines.begin(), lines.end()};
  }
};

// The one task of a connection: installed once, held at its gate until released.
struct TaskSlot {
  std::shared_ptr<Notify> gate = std::make_shared<Notify>();
  std::atomic<bool> installed{false};
  std::atomic<bool> released{false};
  std::mutex mu;
  std::optional<JoinHandle<void>> join;
  std::optional<JoinHandle<void>> abort;

  Status install(const Executor& ex, Task<void> task);
  void release() {
    if (!released.exchange(true)) gate->notify_one();
  }
  std::optional<JoinHandle<void>> take_join() {
    std::lock_guard lock(mu);
    auto out = std::move(join);
    join.reset();
    return out;
  }
  bool is_running() {
    std::lock_guard lock(mu);
    return abort && !abort->is_finished();
  }
  void abort_task() {
    std::lock_guard lock(mu);
    if (abort) abort->abort();
  }
};

// What the task, the handle and the cleanup effect share.
struct ConnectionShared {
  std::string session_id;
  std::uint64_t instance_id = 0;
  std::uint64_t generation = 0;
  TaskSlot slot;
  RecentStderr stderr_lines;
  std::mutex mu;
  std::shared_ptr<agent_transport::AgentProcess> process;  // once spawned
  std::shared_ptr<protocol::AcpClient> client;

  void set_process(std::shared_ptr<agent_transport::AgentProcess> p) {
    std::lock_guard lock(mu);
    process = std::move(p);
  }
  std::shared_ptr<agent_transport::AgentProcess> current_process() {
    std::lock_guard lock(mu);
    return process;
  }
};

// The instance scope's "claude-acp-connection" effect.
Task<Status> cleanup_connection(std::shared_ptr<ConnectionShared> shared, worker::CommandSender commands,
                                Duration stop_wait);
// Disposes an instance scope and answers whether everything it held is gone.
std::function<Task<Status>()> verified_exit_of(rl::RuntimeScope::Ptr scope, std::string session_id);

struct ConnectionLauncher::Impl {
  // One launch: everything the connection task needs.
  struct Launch {
    std::weak_ptr<ConnectionLauncher> launcher;
    std::shared_ptr<ConnectionShared> shared;
    AcpRuntimeHandlePtr handle;
    rl::LifecycleHandle lifecycle;
    RuntimeProgress::Ptr progress;
    ReadySender ready;
    std::shared_ptr<std::atomic<bool>> became_ready = std::make_shared<std::atomic<bool>>(false);
    events::AcpSharedState state;
    std::shared_ptr<worker::ConnectionCells> cells;
    Receiver<worker::AcpCommand> commands;
    std::shared_ptr<Notify> wake;
    AgentLauncher program;
    ProjectPath project;
    std::optional<std::string> model_override;
    std::optional<std::string> history_id;
    std::shared_ptr<const services::endpoints::AgentRuntimeConfig> frozen_config;
    // A switch prepared the runtime already (under its own deadline).
    std::shared_ptr<const PreparedLaunch> prepared;
    std::optional<services::experts::SessionExpertBinding> expected_binding;
    services::DiagnosticContext context;
    ConnectionLimits limits;  // read when the connection is created
  };

  // One creation: what the caller asked for.
  struct CreateRequest {
    std::string session_id;
    ProjectPath project;
    std::optional<std::string> history_id;
    ConnectionOptions options;
    bool preheat = false;
    struct Transition {
      std::string native_session_id;
      std::uint64_t target_instance = 0;
      TransitionMaintenance record;
    };
    std::optional<Transition> transition;
    // A switched session's new runtime: launched only while the switch is current, with the
    // switch's generation and prepared runtime.
    std::shared_ptr<IsolatedReloadJob> reload;
    std::shared_ptr<const PreparedLaunch> prepared;
  };

  // A launched agent and what its session worker is started with.
  struct StartedAgent {
    std::shared_ptr<agent_transport::AgentProcess> process;
    PreparedLaunch prepared;
    std::optional<HistoryDecision> decided;  // the stored session's refusal is the worker's to give
    LaunchSelection selection;
    std::optional<nlohmann::ordered_json> session_meta;
  };

  // ---- creation (connection_task.cpp)
  // The checks of a creation, under the pool lock: an error, the session's connection when it
  // has one (touched), or null to go on.
  static Result<AcpRuntimeHandlePtr> check_creation(AcpConnectionManager& m, const CreateRequest& r);
  static Task<Result<AcpRuntimeHandlePtr>> get_or_create(std::shared_ptr<ConnectionLauncher> self, CreateRequest r);
  static Task<Result<AgentLauncher>> resolve_program(const LaunchServices& s, const std::string& session_id);
  // The resolved program, or none for the test switch's stand-in of a missing one.
  static Task<Result<ResolvedProgram>> resolve_or_mock(const LaunchServices& s, const std::string& session_id);
  // The last phase of a creation, under the pool lock: the checks again, then the connection
  // built and stored (nothing awaited).
  static Result<AcpRuntimeHandlePtr> commit(const std::shared_ptr<ConnectionLauncher>& self, AcpConnectionManager& m,
                                            const CreateRequest& r, std::uint64_t instance, ResolvedProgram program);
  static Result<AcpRuntimeHandlePtr> store_mock(ConnectionLauncher& self, AcpConnectionManager& m,
                                                const CreateRequest& r, const rl::LifecycleHandle& lifecycle,
                                                std::uint64_t instance, std::uint64_t generation);
  static std::shared_ptr<Launch> new_launch(const std::shared_ptr<ConnectionLauncher>& self, AcpConnectionManager& m,
                                            const CreateRequest& r, const rl::LifecycleHandle& lifecycle,
                                            std::uint64_t instance, std::uint64_t generation);
  static AcpRuntimeHandlePtr new_handle(Launch& l, worker::CommandSender sender, ReadyReceiver ready);
  static Status store_live(const std::shared_ptr<ConnectionLauncher>& self, AcpConnectionManager& m,
                           const CreateRequest& r, const std::shared_ptr<Launch>& l, worker::CommandSender sender);

  // ---- the launch (connection_launch.cpp)
  static Task<Result<PreparedLaunch>> prepare_runtime(ConnectionLauncher& self, const Launch& l,
                                                      const std::optional<std::string>& pool_endpoint,
                                                      std::optional<HistoryDecision>& decided);
  static Task<Status> check_ownership(ConnectionLauncher& self, const Launch& l, const PreparedLaunch& prepared);
  static Task<Result<std::shared_ptr<agent_transport::AgentProcess>>> spawn_agent(
      const LaunchServices& s, Launch& l, const LaunchSelection& selection, std::optional<std::string> home);
  static Task<Result<StartedAgent>> launch_agent(ConnectionLauncher& self, Launch& l);

  // ---- the run (connection_run.cpp)
  static void emit(const LaunchServices& s, const Launch& l, events::AcpEvent event);
  static worker::WorkerNeighbours connection_neighbours(ConnectionLauncher& self);
  static worker::WorkerStartup worker_startup(Launch& l, StartedAgent& started);
  // The launch and the session worker to its end; a failure's text (without the agent's
  // standard-error lines).
  static Task<Status> start_agent_connection(std::shared_ptr<ConnectionLauncher> self, Launch& l);
  static Task<void> run_connection_task(std::shared_ptr<ConnectionLauncher> self, std::shared_ptr<Launch> l);
  static void report_failure(const LaunchServices& s, const Launch& l, const std::string& error_text,
                             bool was_ready);

  // ---- the clean-up (connection_cleanup.cpp)
  static Task<void> auto_clean_instance_task(std::weak_ptr<ConnectionLauncher> launcher, std::string session_id,
                                             std::uint64_t instance_id);
};

}  // namespace corvane::acp
