// The launch of one connection's agent, from the connection task: the runtime preparation, the
// ownership check, endpoint and credentials, the environment and the agent process with its
// standard-error log (see connection_task.h).
#include <unistd.h>

#include "acp/connection/connection_task_impl.h"
#include "acp/ledger/pool_record.h"
#include "acp/connection/launch_preparation.h"
#include "acp/ledger/pool.h"
#include "acp/events/acp_event.h"
#include "acp/worker/support.h"
#include "agent_transport/stderr_capture.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/diagnostics/sdk_diagnostics.h"

namespace corvane::acp {
namespace fs = std::filesystem;

namespace {

std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// The settings and endpoints the launch reads.
struct LaunchReads {
  std::optional<std::string> isolated_home;
  std::optional<std::string> default_model;
  std::vector<services::ApiEndpoint> endpoints;
};

Task<LaunchReads> read_launch_settings(const LaunchServices& s) {
  if (!s.db) co_return LaunchReads{};
  auto job = [](services::db::Connection& c) -> Result<LaunchReads> {
    LaunchReads r;
    if (auto home = services::db::query_setting(c, "isolatedCliHome")) r.isolated_home = std::move(*home);
    if (auto def = services::db::query_setting(c, "defaultModel")) r.default_model = std::move(*def);
    if (auto all = services::db::query_api_endpoints(c)) r.endpoints = std::move(*all);
    return r;
  };
  auto got = co_await s.db->run(std::move(job));
  co_return got ? std::move(*got) : LaunchReads{};
}

// Opens the agent's standard-error log with a header naming this start.
Task<void> open_stderr_log(const LaunchServices& s, const std::string& name, const fs::path& program) {
  const std::string header = "\n=== ACP session start [" + std::to_string(unix_seconds()) +
                             "] pid=" + std::to_string(::getpid()) + " agent=" + program.string() + " ===\n";
  (void)co_await s.runtime->blocking([name, header] {
    if (auto log = agent_transport::StderrLog::open(name)) (void)log->append(header);
    return 0;
  });
}

}  // namespace

// Without a history id from the caller, the stored session decides what is restored, before
// the preparation so that the runtime entry is built for that agent session. A refusal is
// handed to the worker with its own text (`decided`).
Task<Result<PreparedLaunch>> ConnectionLauncher::Impl::prepare_runtime(ConnectionLauncher& self, const Launch& l,
                                                                       const std::optional<std::string>& pool_endpoint,
                                                                       std::optional<HistoryDecision>& decided) {
  const LaunchServices& s = self.services_;
  const std::string& session_id = l.shared->session_id;
  std::optional<std::string> history_id = l.history_id;
  if (!history_id && s.db) {
    decided = co_await resolve_startup_history(*self.pool_, *s.db, session_id);
    if (decided->ok() && (*decided)->restore) history_id = (*decided)->restore;
  }
  if (l.prepared) {
    PreparedLaunch prepared = *l.prepared;
    if (history_id) prepared.history = std::optional<std::string>(*history_id);
    co_return prepared;
  }
  if (l.frozen_config) {
    // Prepared by the caller for exactly this work: nothing is prepared again.
    co_return co_await launch_from_runtime_config(*l.frozen_config, session_id, HistoryRequest::classify(history_id),
                                                  s.runtime);
  }
  PreparationRequest req{session_id, l.project.project,    pool_endpoint, l.model_override,
                         history_id, l.shared->generation, l.context, l.expected_binding};
  auto guard = RuntimeProgress::enter_resources(l.context);
  co_return co_await s.preparer->prepare(std::move(req));
}

// Still this instance, the session's reload generation still the one it was prepared for (a
// reload requested while this runtime prepared makes what it prepared stale), no invalidated
// preparation, still starting.
Task<Status> ConnectionLauncher::Impl::check_ownership(ConnectionLauncher& self, const Launch& l,
                                                       const PreparedLaunch& prepared) {
  auto lock = co_await self.pool_->lock();
  auto& m = PoolRecord::of(*self.pool_);
  const std::string& session_id = l.shared->session_id;
  const auto current = m.connection_instance(session_id);
  const bool owner = current && *current == l.shared->instance_id &&
                     m.runtime_reload_status(session_id).generation == l.shared->generation &&
                     m.preparation_invalidated(session_id).ok() && l.lifecycle.scope &&
                     l.lifecycle.scope->state() == rl::LifecycleState::Loading;
  if (!owner) co_return Error::plain(std::string(kViewOwnerNotCurrent));
  m.set_capability_set(session_id, prepared.capability_ids);
  co_return Status{};
}

Task<Result<std::shared_ptr<agent_transport::AgentProcess>>> ConnectionLauncher::Impl::spawn_agent(
    const LaunchServices& s, Launch& l, const LaunchSelection& selection, std::optional<std::string> home) {
  std::vector<std::string> tokens = agent_environment(home, l.program, selection);
  const char* path_env = std::getenv("PATH");
  connection_log()->warn("ACP agent launching agent_path={} launch={} path_env={}", l.program.program.string(),
                         l.program.describe(), path_env ? path_env : "");
  for (auto& t : l.program.command()) tokens.push_back(std::move(t));
  connection_log()->info("Launching ACP agent launch={}", l.program.describe());
  auto parsed = agent_transport::AgentLaunch::from_command_line(tokens);
  if (!parsed) co_return Error::plain(parsed.error().text());
  agent_transport::AgentLaunch launch = std::move(*parsed);
  launch.working_dir = l.program.working_dir ? *l.program.working_dir : fs::path(l.project.project);
  std::weak_ptr<ConnectionShared> weak = l.shared;
  launch.line_observer = [weak, cells = l.cells, wake = l.wake](std::string_view line, agent_transport::LineDirection) {
    if (auto sh = weak.lock()) sh->stderr_lines.push(line);
    if (worker::native_program_died(line) && !cells->native_program_gone.exchange(true)) wake->notify_one();
  };
  launch.observed_lines = agent_transport::LineDirections::only(agent_transport::LineDirection::Stderr);

  agent_transport::TransportOptions topts;
  // Every agent shares the one log with the diagnostic records, rotated at its cap: records and
  // lines stay in the order they were written, and no file is left behind per instance.
  topts.stderr_log_name = std::string(services::kAgentDiagnosticLog);
  topts.stderr_line_filter = [context = services::DiagnosticContext{std::nullopt, l.shared->instance_id,
                                                                     l.shared->generation}](std::string_view line) {
    return services::filter_agent_stderr_line(context, line);
  };
  topts.terminate_grace = std::chrono::duration_cast<std::chrono::milliseconds>(l.limits.terminate_grace);
  co_await open_stderr_log(s, topts.stderr_log_name, l.program.program);

  // The window learns that this instance is starting its agent, numbered like the rest.
  emit(s, l, events::AcpEvent::status_changed("connecting"));
  auto process = co_await agent_transport::AgentProcess::launch(*s.runtime, std::move(launch), topts);
  if (!process) co_return Error::plain(process.error().text());
  l.shared->set_process(*process);
  connection_log()->debug("ACP agent spawned session_id={} pid={}", l.shared->session_id, (*process)->pid());
  co_return std::move(*process);
}

// Everything up to a running agent process: its failure text, or what the worker is started with.
Task<Result<ConnectionLauncher::Impl::StartedAgent>> ConnectionLauncher::Impl::launch_agent(ConnectionLauncher& self,
                                                                                            Launch& l) {
  const LaunchServices& s = self.services_;
  std::optional<std::string> pool_endpoint;
  {
    auto lock = co_await self.pool_->lock();
    pool_endpoint = PoolRecord::of(*self.pool_).session_endpoint(l.shared->session_id);
  }
  StartedAgent started;
  auto prepared = co_await prepare_runtime(self, l, pool_endpoint, started.decided);
  if (!prepared) co_return Error::plain(prepared.error().text());
  if (auto owner = co_await check_ownership(self, l, *prepared); !owner) co_return std::move(owner).error();
  if (prepared->expert_view_key) {
    // Recorded under the pool lock, where the send-time view check reads it.
    auto lock = co_await self.pool_->lock();
    l.handle->expert_view_key = prepared->expert_view_key;
  }

  LaunchReads reads = co_await read_launch_settings(s);
  LaunchSelectionInputs sel_in;
  sel_in.has_runtime_entry = prepared->has_runtime_entry;
  sel_in.entry_endpoint = prepared->endpoint;
  sel_in.entry_model = prepared->model;
  sel_in.pool_endpoint_id = pool_endpoint;
  sel_in.endpoints = std::move(reads.endpoints);
  sel_in.default_model_setting = reads.default_model;
  sel_in.model_override = l.model_override;
  if (!s.db) co_return Error::plain("the database is not available");
  auto selection = resolve_launch_selection(sel_in, s.db->credentials());
  if (!selection) co_return Error::plain(selection.error().text());

  const auto home = isolated_cli_home(reads.isolated_home);
  if (home) {
    const fs::path h(*home);
    (void)co_await s.runtime->blocking([h] { return ensure_claude_onboarding_flag(h); });
    connection_log()->warn("Using isolated CLI home directory isolated_home={}", *home);
  }
  started.session_meta = prepared->has_runtime_entry
                             ? prepared->session_meta
                             : new_session_meta(selection->endpoint, selection->agent_model);
  connection_log()->warn("Session meta constructed for NewSessionRequest has_meta={}",
                         started.session_meta.has_value());
  auto process = co_await spawn_agent(s, l, *selection, home);
  if (!process) co_return std::move(process).error();
  started.process = std::move(*process);
  started.prepared = std::move(*prepared);
  started.selection = std::move(*selection);
  co_return started;
}

}  // namespace corvane::acp
