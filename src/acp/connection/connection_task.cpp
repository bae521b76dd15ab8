#include "acp/connection/connection_task.h"

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <deque>
#include <mutex>

#include "acp/connection/history_restore.h"
#include "acp/connection/instance_ids.h"
#include "acp/connection/launch_preparation.h"
#include "acp/connection/mock_connection.h"
#include "acp/connection/readiness_wait.h"
#include "acp/connection/reload_worker.h"
#include "acp/connection/runtime_progress.h"
#include "acp/events/emission.h"
#include "acp/lifecycle_adapter.h"
#include "acp/protocol/client.h"
#include "acp/worker/commands.h"
#include "acp/worker/support.h"
#include "agent_transport/agent_process.h"
#include "agent_transport/stderr_capture.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time_util.h"
#include "core/timer.h"
#include "runtime_lifecycle/readiness.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/diagnostics/operation_records.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::acp {
namespace fs = std::filesystem;
namespace rl = runtime_lifecycle;
using namespace std::chrono_literals;

namespace {

auto logger() { return log_target("corvane::acp::connection"); }

Duration named(const LaunchServices& s, const char* name, Duration dflt) {
  return s.timeouts ? s.timeouts->get(name, dflt) : dflt;
}

std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// ---- the preparation without neighbours ----

class PlainPreparer final : public RuntimePreparer {
 public:
  Task<Result<PreparedLaunch>> prepare(PreparationRequest request) override {
    PreparedLaunch out;
    if (request.history_id) {
      if (trim(*request.history_id).empty()) co_return Error::plain(std::string(kHistoryIdMissing));
      out.history = std::optional<std::string>(*request.history_id);
    }
    co_return out;
  }
};

// ---- what the task, the handle and the cleanup effect share ----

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

  Status install(const Executor& ex, Task<void> task) {
    if (installed.exchange(true)) return Error::plain(std::string(kTaskAlreadyInstalled));
    auto gated = [](std::shared_ptr<Notify> gate, Task<void> inner) -> Task<void> {
      co_await gate->notified();
      co_await std::move(inner);
    };
    auto handle = spawn(ex, gated(gate, std::move(task)));
    std::lock_guard lock(mu);
    abort = handle;
    join = std::move(handle);
    return {};
  }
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

// The pool's command side of a live connection.
class LiveControl final : public RuntimeControl {
 public:
  LiveControl(worker::AcpConnection connection, worker::CommandSender sender,
              std::weak_ptr<ConnectionShared> shared)
      : connection_(std::move(connection)), sender_(std::move(sender)), shared_(std::move(shared)) {}
  Task<Status> set_model(std::string model_id) override { return connection_.set_model(std::move(model_id)); }
  services::endpoints::ContextChannel* context_channel() override { return &connection_; }
  Task<std::string> read_agent_session_id() override { co_return connection_.acp_session_id(); }
  std::string published_agent_session_id() const override { return connection_.acp_session_id(); }
  bool accepts_commands() const override { return !sender_.is_closed(); }
  Task<Status> respond_permission(std::string request_id, std::string option_id,
                                  std::optional<nlohmann::json> answers) override {
    return connection_.respond_permission(std::move(request_id), std::move(option_id), std::move(answers));
  }
  Status try_send_stop() override { return connection_.try_stop(); }
  Task<Status> send_stop() override { return connection_.stop(); }
  Task<Status> send_prompt(std::string text, std::optional<nlohmann::json> blocks,
                           std::optional<services::run_store::RunEventContext> run_context,
                           std::optional<std::string> input_id) override {
    return connection_.send_prompt(std::move(text), std::move(blocks), 1, std::move(run_context),
                                   std::move(input_id));
  }
  std::optional<services::run_store::UnixProcessGroup> process_group() const override {
    auto shared = shared_.lock();
    auto process = shared ? shared->current_process() : nullptr;
    if (!process) return std::nullopt;
    const platform::UnixProcessGroup& g = process->group();
    if (g.pgid <= 0) return std::nullopt;
    return services::run_store::UnixProcessGroup{static_cast<std::uint32_t>(g.pgid), g.boot_id,
                                                 g.leader_started_micros};
  }
  worker::AcpConnection& connection() { return connection_; }

 private:
  worker::AcpConnection connection_;
  worker::CommandSender sender_;
  std::weak_ptr<ConnectionShared> shared_;
};

// The instance scope's "claude-acp-connection" effect.
Task<Status> cleanup_connection(std::shared_ptr<ConnectionShared> shared, worker::CommandSender commands,
                                Duration stop_wait) {
  (void)commands.try_send(worker::AcpCommand{worker::DisconnectCommand{}});
  shared->slot.release();
  int outcome = 0;
  if (auto join = shared->slot.take_join()) {
    auto ended = co_await timeout(stop_wait, join->join());
    if (ended) {
      outcome = 0;
    } else if (ended.error().message != kDeadlineElapsed) {
      outcome = 2;
    } else {
      join->abort();
      auto after = co_await join->join();
      (void)after;
      outcome = 1;
    }
  } else {
    outcome = shared->slot.is_running() ? 2 : 0;
  }
  if (auto process = shared->current_process()) {
    if (auto closed = co_await process->close(); !closed) {
      co_return rl::lifecycle_error(kResourceExitUnverifiedCode, closed.error().text());
    }
  }
  if (outcome == 1) {
    logger()->warn(
        "ACP connection task timed out and was aborted during scope disposal session_id={} cleanup_token={}",
        shared->session_id, shared->instance_id);
    co_return rl::lifecycle_error(kExitUnverifiedCode, std::string(kExitUnverifiedSummary));
  }
  if (outcome == 2) co_return rl::lifecycle_error(kTaskJoinFailedCode, std::string(kTaskJoinFailedSummary));
  co_return Status{};
}

// Disposes an instance scope and answers whether everything it held is gone.
std::function<Task<Status>()> verified_exit_of(rl::RuntimeScope::Ptr scope, std::string session_id) {
  return [scope, session_id]() -> Task<Status> {
    auto report = co_await scope->dispose();
    if (!report) co_return Status{};
    report_scope_disposal("instance", session_id, *report);
    if (report->errors.empty()) co_return Status{};
    const Error& first = report->errors.front().error;
    co_return Error::plain(first.message.empty() ? first.code : first.code + ": " + first.message);
  };
}

// The settings and endpoints the launch reads.
struct LaunchReads {
  std::optional<std::string> isolated_home;
  std::optional<std::string> default_model;
  std::vector<services::ApiEndpoint> endpoints;
};

}  // namespace

// ---- texts ---------------------------------------------------------------------------------------

std::optional<std::string> context_window_startup_error(std::string_view text) {
  if (text.find("CONTEXT_WINDOW_TOO_LARGE:") != std::string_view::npos)
    return "ACP_STARTUP_FAILED: CONTEXT_WINDOW_TOO_LARGE: restore the original capacity and compact before retrying";
  if (text.find("CONTEXT_WINDOW_UNCONFIRMED:") != std::string_view::npos)
    return "ACP_STARTUP_FAILED: CONTEXT_WINDOW_UNCONFIRMED: restore the original model to verify persisted history";
  if (text.find("CONTEXT_WINDOW_UNSUPPORTED:") != std::string_view::npos)
    return "ACP_STARTUP_FAILED: CONTEXT_WINDOW_UNSUPPORTED: provider context budget requires at least 64000 "
           "tokens and native auto-compaction";
  return std::nullopt;
}

std::string classify_startup_error(std::string_view text, std::string_view fallback) {
  if (worker::is_billing_error(text)) return std::string(text);
  if (text.find("MODEL_CONFIRMATION_FAILED") != std::string_view::npos ||
      text.find("Couldn't confirm model") != std::string_view::npos)
    return std::string(kModelConfirmationFailed);
  if (auto cw = context_window_startup_error(text)) return *cw;
  return std::string(fallback);
}

std::string with_stderr_tail(std::string text, const std::vector<std::string>& lines) {
  if (lines.empty()) return text;
  text += "\n\n--- Agent stderr (last " + std::to_string(lines.size()) + " lines) ---\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

std::shared_ptr<RuntimePreparer> plain_runtime_preparer() { return std::make_shared<PlainPreparer>(); }

void report_scope_disposal(std::string_view scope_kind, std::string_view scope_id,
                           const rl::ScopeDisposeReport& report) {
  if (report.errors.empty()) {
    logger()->info("ACP lifecycle scope disposed scope_kind={} scope_id={} disposed_scopes={} disposed_effects={}",
                   scope_kind, scope_id, report.disposed_scopes, report.disposed_effects);
    return;
  }
  for (const auto& f : report.errors) {
    logger()->warn("ACP lifecycle disposer reported a redacted cleanup error scope_kind={} scope_id={} "
                   "error_code={} resource={}",
                   scope_kind, scope_id, f.error.code, f.resource);
  }
}

// ---- the launcher ----------------------------------------------------------------------------------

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
    services::DiagnosticContext context;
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

  // The checks of a creation, under the pool lock: an error, the session's connection when it
  // has one (touched), or null to go on.
  static Result<AcpRuntimeHandlePtr> check_creation(AcpConnectionManager& m, const CreateRequest& r);

  static void emit(const LaunchServices& s, const Launch& l, events::AcpEvent event) {
    if (s.events) events::emit_next_acp_event(*s.events, l.state, l.shared->session_id, std::move(event));
  }

  static Task<jsonrpc::RpcResult<void>> start_agent_connection(std::shared_ptr<ConnectionLauncher> self,
                                                                Launch& l);
  static Task<void> run_connection_task(std::shared_ptr<ConnectionLauncher> self, std::shared_ptr<Launch> l);
  static Task<void> auto_clean_instance_task(std::weak_ptr<ConnectionLauncher> launcher, std::string session_id,
                                             std::uint64_t instance_id);
  static Task<Result<AcpRuntimeHandlePtr>> get_or_create(std::shared_ptr<ConnectionLauncher> self, CreateRequest r);
};

ConnectionLauncher::ConnectionLauncher(std::shared_ptr<AcpPool> pool, LaunchServices services)
    : pool_(std::move(pool)),
      services_(std::move(services)),
      lifecycle_(std::make_unique<AcpLifecycleAdapter>(AcpLifecycleAdapter::new_root())) {
  if (!services_.preparer) services_.preparer = plain_runtime_preparer();
}

ConnectionLauncher::~ConnectionLauncher() = default;

std::shared_ptr<ConnectionLauncher> ConnectionLauncher::create(std::shared_ptr<AcpPool> pool,
                                                               LaunchServices services) {
  std::shared_ptr<ConnectionLauncher> launcher(new ConnectionLauncher(std::move(pool), std::move(services)));
  // Sessions whose configuration changed are switched through this launcher.
  install_reload_worker(launcher);
  return launcher;
}

Task<jsonrpc::RpcResult<void>> ConnectionLauncher::Impl::start_agent_connection(
    std::shared_ptr<ConnectionLauncher> self, Launch& l) {
  const LaunchServices& s = self->services_;
  auto& pool = *self->pool_;
  const std::string& session_id = l.shared->session_id;
  auto internal = [](std::string text) { return jsonrpc::RpcError::internal(std::move(text)); };
  auto application = [](std::string text) {
    jsonrpc::RpcError e;
    e.code = -32000;
    e.message = std::move(text);
    return e;
  };

  // 1. Runtime preparation.
  std::optional<std::string> pool_endpoint;
  {
    auto lock = co_await pool.lock();
    pool_endpoint = pool.manager().session_endpoint(session_id);
  }
  // Without a history id from the caller, the stored session decides what is restored, before
  // the preparation so that the runtime entry is built for that agent session. A refusal is
  // handed to the worker with its own text.
  std::optional<std::string> history_id = l.history_id;
  std::optional<HistoryDecision> decided;
  if (!history_id && s.db) {
    decided = co_await resolve_startup_history(pool, *s.db, session_id);
    if (decided->ok() && **decided) history_id = **decided;
  }
  Result<PreparedLaunch> prepared = Error::plain("");
  if (l.prepared) {
    prepared = *l.prepared;
    if (history_id) prepared->history = std::optional<std::string>(*history_id);
  } else if (l.frozen_config) {
    // Prepared by the caller for exactly this work: nothing is prepared again.
    prepared = co_await launch_from_runtime_config(*l.frozen_config, session_id,
                                                   HistoryRequest::classify(history_id), s.runtime);
  } else {
    PreparationRequest req{session_id, l.project.project,    pool_endpoint, l.model_override,
                           history_id, l.shared->generation, l.context};
    auto guard = RuntimeProgress::enter_resources(l.context);
    prepared = co_await s.preparer->prepare(std::move(req));
  }
  if (!prepared) co_return internal(prepared.error().text());

  // 2-3. Ownership: still this instance, nothing invalidated, still starting.
  {
    auto lock = co_await pool.lock();
    auto& m = pool.manager();
    const auto current = m.connection_instance(session_id);
    // A reload requested while this runtime prepared makes what it prepared stale.
    const bool owner = current && *current == l.shared->instance_id &&
                       m.runtime_reload_status(session_id).generation == l.shared->generation &&
                       m.preparation_invalidated(session_id).ok() && l.lifecycle.scope &&
                       l.lifecycle.scope->state() == rl::LifecycleState::Loading;
    if (!owner) co_return internal(std::string(kViewOwnerNotCurrent));
    m.set_capability_set(session_id, prepared->capability_ids);
  }

  // 4. Environment, endpoint and credentials.
  LaunchReads reads;
  if (s.db) {
    auto job = [](services::db::Connection& c) -> Result<LaunchReads> {
      LaunchReads r;
      if (auto home = services::db::query_setting(c, "isolatedCliHome")) r.isolated_home = std::move(*home);
      if (auto def = services::db::query_setting(c, "defaultModel")) r.default_model = std::move(*def);
      if (auto all = services::db::query_api_endpoints(c)) r.endpoints = std::move(*all);
      return r;
    };
    if (auto got = co_await s.db->run(std::move(job))) reads = std::move(*got);
  }
  LaunchSelectionInputs sel_in;
  sel_in.has_runtime_entry = prepared->has_runtime_entry;
  sel_in.entry_endpoint = prepared->endpoint;
  sel_in.entry_model = prepared->model;
  sel_in.pool_endpoint_id = pool_endpoint;
  sel_in.endpoints = std::move(reads.endpoints);
  sel_in.default_model_setting = reads.default_model;
  sel_in.model_override = l.model_override;
  if (!s.db) co_return internal("the database is not available");
  auto selection = resolve_launch_selection(sel_in, s.db->credentials());
  if (!selection) co_return application(selection.error().text());

  const auto home = isolated_cli_home(reads.isolated_home);
  if (home) {
    const fs::path h(*home);
    (void)co_await s.runtime->blocking([h] { return ensure_claude_onboarding_flag(h); });
    logger()->warn("Using isolated CLI home directory isolated_home={}", *home);
  }
  std::vector<std::string> tokens = agent_environment(home, l.program, *selection);

  // 5. Session meta.
  std::optional<nlohmann::ordered_json> meta;
  if (prepared->has_runtime_entry) {
    meta = prepared->session_meta;
  } else {
    meta = new_session_meta(selection->endpoint, selection->agent_model);
  }
  logger()->warn("Session meta constructed for NewSessionRequest has_meta={}", meta.has_value());

  // 6-11. The command line.
  const char* path_env = std::getenv("PATH");
  logger()->warn("ACP agent launching agent_path={} launch={} path_env={}", l.program.program.string(),
                 l.program.describe(), path_env ? path_env : "");
  for (auto& t : l.program.command()) tokens.push_back(std::move(t));
  logger()->info("Launching ACP agent launch={}", l.program.describe());
  auto parsed = agent_transport::AgentLaunch::from_command_line(tokens);
  if (!parsed) co_return internal(parsed.error().text());
  agent_transport::AgentLaunch launch = std::move(*parsed);
  launch.working_dir = l.program.working_dir ? *l.program.working_dir : fs::path(l.project.project);
  std::weak_ptr<ConnectionShared> weak = l.shared;
  launch.line_observer = [weak](std::string_view line, agent_transport::LineDirection) {
    if (auto sh = weak.lock()) sh->stderr_lines.push(line);
  };
  launch.observed_lines =
      agent_transport::LineDirections::only(agent_transport::LineDirection::Stderr);

  agent_transport::TransportOptions topts;
  topts.stderr_log_name = "corvane-acp-stderr-" + std::to_string(l.shared->instance_id) + ".log";
  topts.terminate_grace =
      std::chrono::duration_cast<std::chrono::milliseconds>(named(s, kAgentTerminateGraceName, kAgentTerminateGrace));
  {
    const std::string header = "\n=== ACP session start [" + std::to_string(unix_seconds()) +
                               "] pid=" + std::to_string(::getpid()) + " agent=" + l.program.program.string() +
                               " ===\n";
    const std::string name = topts.stderr_log_name;
    (void)co_await s.runtime->blocking([name, header] {
      if (auto log = agent_transport::StderrLog::open(name)) (void)log->append(header);
      return 0;
    });
  }

  // 14. The window learns that this instance is starting its agent, numbered like the rest.
  emit(s, l, events::AcpEvent::status_changed("connecting"));
  auto process = co_await agent_transport::AgentProcess::launch(*s.runtime, std::move(launch), topts);
  if (!process) {
    co_return internal(with_stderr_tail(process.error().text(), l.shared->stderr_lines.snapshot()));
  }
  l.shared->set_process(*process);
  logger()->debug("ACP agent spawned session_id={} pid={}", session_id, (*process)->pid());

  protocol::ClientOptions copts;
  copts.timeouts = s.timeouts;
  copts.wake = l.wake;
  worker::WorkerNeighbours neighbours = s.neighbours;
  // The end of a turn may free the session for a reload owed to it: the reload worker and the
  // admissions waiting on the gate look again.
  {
    PoolNotificationsPtr notify = pool.manager().notifications();
    auto queue = std::move(neighbours.wake_queue);
    neighbours.wake_queue = [notify, queue] {
      if (queue) queue();
      notify->gate.signal();
    };
  }
  auto handlers = worker::bind_connection_requests(
      neighbours, worker::ConnectionRequestSetup{session_id, l.project.project, l.state, l.cells});
  // Started from this task, which goes on to run the session worker: the reader and the
  // worker that takes its inbox then share one strand, and each update stays on one thread.
  auto client = protocol::AcpClient::start(co_await boost::asio::this_coro::executor, *process,
                                           std::move(handlers), copts);
  {
    std::lock_guard lock(l.shared->mu);
    l.shared->client = client;
  }

  // 15. The session worker.
  worker::WorkerParams p;
  p.client = client;
  p.session_id = session_id;
  p.shared = l.state;
  p.cells = l.cells;
  p.commands = std::move(l.commands);
  p.wake = l.wake;
  auto& st = p.startup;
  st.project_dir = l.project.project;
  st.history = decided && !decided->ok() ? *decided : prepared->history;
  st.gateway_credentials = protocol::GatewayCredentials{selection->base_url, selection->api_key};
  st.session_meta = std::move(meta);
  st.cwd = prepared->cwd;
  st.mcp_servers = prepared->mcp_servers;
  st.runtime_meta = prepared->runtime_meta;
  st.model_override = selection->agent_model;
  st.generation = l.shared->generation;
  st.endpoint_protocol = selection->protocol;
  st.endpoint_models = selection->endpoint.models;
  rl::LifecycleHandle lifecycle = l.lifecycle;
  st.signal_readiness = [lifecycle](int node) -> Status {
    auto r = rl::signal_runtime_readiness(lifecycle, static_cast<std::uint8_t>(node));
    if (!r) return Error::plain(r.error().message);
    return {};
  };
  RuntimeProgress::Ptr progress = l.progress;
  ReadySender ready = l.ready;
  auto became_ready = l.became_ready;
  st.progress = [progress, ready, became_ready](std::string_view phase) {
    if (phase == "restoring") progress->transition(Phase::Restoring);
    if (phase == "ready") {
      progress->transition(Phase::Ready);
      became_ready->store(true);
      ready.set(true);
    }
  };
  st.progress_failed = [progress](std::string_view code) { progress->fail(std::string(code)); };
  p.services.events = s.events;
  p.services.trace = s.trace;
  p.services.db = s.db;
  p.services.runs = s.runs;
  p.services.timeouts = s.timeouts;
  p.services.neighbours = std::move(neighbours);
  p.services.notification_seams = s.notification_seams;

  auto result = co_await worker::run_conversation(std::move(p));
  client->close();
  if (!result) {
    auto e = std::move(result).error();
    // The raw failure: our own failures carry it as their data text.
    const std::string text = e.data_text().value_or(e.message);
    co_return internal(with_stderr_tail(text, l.shared->stderr_lines.snapshot()));
  }
  co_return jsonrpc::RpcResult<void>{};
}

Task<void> ConnectionLauncher::Impl::run_connection_task(std::shared_ptr<ConnectionLauncher> self,
                                                         std::shared_ptr<Launch> l) {
  const LaunchServices& s = self->services_;
  auto result = co_await start_agent_connection(self, *l);
  const bool was_ready = l->became_ready->load();
  std::string error_text;
  if (!result) {
    error_text = result.error().data_text().value_or(result.error().message);
    if (!was_ready && l->progress->phase() != Phase::Failed) {
      l->progress->fail(classify_startup_error(error_text, kStartupFailedDefault));
    }
  }
  l->ready.release();
  services::record_connection_exit(l->context, !result.ok());
  if (result) {
    if (l->cells->turn_active.load()) {
      logger()->warn("ACP connection exited while prompting was active, notifying frontend");
      emit(s, *l, events::AcpEvent::error(std::string(kConnectionClosedUnexpectedly)));
      emit(s, *l, events::AcpEvent::status_changed("disconnected"));
    }
  } else {
    if (l->lifecycle.scope && l->lifecycle.scope->state() == rl::LifecycleState::Loading) {
      (void)rl::signal_runtime_readiness_failure(
          l->lifecycle, 3, rl::lifecycle_error(kStartupFailedCode, std::string(kStartupFailedSummary)));
    }
    logger()->error("ACP connection error error={}", error_text);
    std::string window = error_text;
    const bool keep = worker::is_billing_error(error_text) ||
                      error_text.find("ACP_HISTORY_UNAVAILABLE") != std::string::npos ||
                      error_text.find("ACP_HISTORY_RESTORE_UNSUPPORTED") != std::string::npos || was_ready;
    if (!keep) window = classify_startup_error(error_text, kStartupFailedWindow);
    // The agent's own not-found and credential refusals say what to fix: show them as they are.
    if (error_text.rfind("ACP_AGENT_NOT_FOUND", 0) == 0 || error_text.rfind("MODEL_SELECTION_FAILED", 0) == 0 ||
        error_text.rfind("API_KEY_UNREADABLE", 0) == 0 || error_text.rfind("ACP_STARTUP_FAILED: ", 0) == 0)
      window = error_text;
    emit(s, *l, events::AcpEvent::error(window));
    emit(s, *l, events::AcpEvent::status_changed("disconnected"));
  }
  if (s.runtime) {
    spawn_detached(s.runtime->executor(),
                   auto_clean_instance_task(l->launcher, l->shared->session_id, l->shared->instance_id));
  }
}

Task<void> ConnectionLauncher::Impl::auto_clean_instance_task(std::weak_ptr<ConnectionLauncher> launcher,
                                                              std::string session_id, std::uint64_t instance_id) {
  if (auto self = launcher.lock()) co_await self->remove_instance_and_dispose(session_id, instance_id);
  logger()->info("Auto-cleaned matching connection instance after task exit session_id={} instance_token={}",
                 session_id, instance_id);
}

Result<AcpRuntimeHandlePtr> ConnectionLauncher::Impl::check_creation(AcpConnectionManager& m, const CreateRequest& r) {
  const std::string& session_id = r.session_id;
  if (r.reload) {
    if (!m.is_switch_generation_current(*r.reload)) return Error::plain(std::string(kReloadSuperseded));
    if (m.connection(session_id)) return Error::plain(std::string(kReloadContextMissing));
    if (!m.session_endpoint(session_id) && r.reload->request.endpoint_id)
      m.set_session_endpoint(session_id, *r.reload->request.endpoint_id);
    if (!m.session_endpoint(session_id)) return Error::plain(std::string(kSessionEndpointUnresolved));
    return AcpRuntimeHandlePtr();
  }
  if (r.preheat) {
    if (auto st = m.check_pending_input(session_id); !st) return std::move(st).error();
  }
  if (auto st = m.check_reload_state(session_id); !st) return std::move(st).error();
  const PreparationGuard* guard = r.options.preparation;
  if (guard) {
    std::optional<FrozenConfiguration> frozen;
    if (r.options.frozen_config) frozen = FrozenConfiguration::from_runtime_config(*r.options.frozen_config, session_id);
    if (auto st = m.check_preparation(session_id, *guard, frozen ? &*frozen : nullptr); !st)
      return std::move(st).error();
  } else if (r.options.frozen_config) {
    return Error::plain(std::string(kPreparationOwnerMissing));
  }
  if (r.transition) {
    if (!guard) return Error::from_text(kPreparationInvalidated);
    const auto& t = *r.transition;
    if (auto st = m.check_transition_target(session_id, t.native_session_id, *guard, t.target_instance, t.record); !st)
      return std::move(st).error();
  }
  if (!m.session_endpoint(session_id)) return Error::plain(std::string(kSessionEndpointUnresolved));
  if (auto h = m.connection(session_id)) {
    m.touch_session(session_id);
    return h;
  }
  return AcpRuntimeHandlePtr();
}

Task<Result<AcpRuntimeHandlePtr>> ConnectionLauncher::Impl::get_or_create(std::shared_ptr<ConnectionLauncher> self,
                                                                          CreateRequest r) {
  auto& pool = *self->pool_;
  const LaunchServices& s = self->services_;
  const std::string& session_id = r.session_id;
  // Phase 1: the checks, under the lock.
  {
    auto lock = co_await pool.lock();
    if (self->exiting_) co_return Error::plain(std::string(kLauncherExiting));
    auto found = check_creation(pool.manager(), r);
    if (!found || *found) co_return found;
  }
  // Phase 2: the instance number and the program, without the lock. A transition's target
  // number was allocated and recorded by the transition itself.
  if (!s.db || !s.runtime) co_return Error::plain("the connection launcher is not ready");
  Result<std::uint64_t> instance =
      r.transition ? Result<std::uint64_t>(r.transition->target_instance) : co_await allocate_instance_id(s.db);
  if (!instance) co_return std::move(instance).error();
  const fs::path root = s.resource_root;
  const sidecar::SidecarService* sidecar = s.sidecar;
  // While the runtime is being downloaded the agent waits for it: started now it would find the
  // Node there and the agent not yet, and fail after its start-up time with nothing to say why.
  if (sidecar && sidecar->provisioning()) {
    const auto bound = sidecar->timeouts().run_bound(sidecar->manifest().packages.size());
    logger()->warn("Agent start waits for the runtime provisioning session_id={} bound_ms={}", session_id,
                   bound.count());
    const bool done = co_await sidecar->wait_for_runs(bound);
    logger()->warn("Agent start after the runtime provisioning session_id={} finished={} state={}", session_id, done,
                   sidecar::status_json(sidecar->status())["state"].get<std::string>());
  }
  auto program = co_await s.runtime->blocking([root, sidecar] { return resolve_agent_program(root, sidecar); });
  // The stand-in agent only ever replaces a missing program, and only under the test switch.
  const bool use_mock = !program && program.error().text() == kAgentNotFound && mock_connections_enabled();
  if (!program && !use_mock) co_return std::move(program).error();

  // Phase 3: the checks again, then the connection, under the lock.
  auto lock = co_await pool.lock();
  auto& m = pool.manager();
  if (self->exiting_) co_return Error::plain(std::string(kLauncherExiting));
  {
    auto found = check_creation(m, r);
    if (!found || *found) co_return found;
  }
  const ProjectPath& project = r.project;
  const std::optional<std::string>& history_id = r.history_id;
  const bool preheat = r.preheat;
  const std::uint64_t generation = r.reload ? r.reload->generation
                                  : r.options.frozen_config ? r.options.frozen_config->generation
                                                            : m.reload_generation_for(session_id);
  // Room for one more runtime: idle ones of other sessions leave first.
  {
    auto evicted = m.evict_idle_for_capacity();
    if (!evicted) co_return std::move(evicted).error();
    if (!evicted->empty()) start_idle_exit_tasks(self->pool_, s.events, std::move(*evicted));
  }
  if (r.reload && r.reload->released) m.drop_released_instance(session_id, r.reload->released->number);
  auto lifecycle = self->lifecycle_->create_instance(session_id, *instance, generation);
  if (!lifecycle) co_return Error::plain(lifecycle.error().message.empty() ? lifecycle.error().text()
                                                                           : lifecycle.error().code + ": " +
                                                                                 lifecycle.error().message);

  if (use_mock) {
    std::shared_ptr<EventSink> sink(std::shared_ptr<EventSink>(), s.events);
    auto mock = MockAcpConnection::create(self->pool_, sink, *lifecycle, *instance);
    if (!mock) co_return std::move(mock).error();
    auto handle = (*mock)->handle(generation);
    rl::RuntimeScope::Ptr scope = lifecycle->scope;
    handle->verified_exit = verified_exit_of(scope, session_id);
    handle->alive = [scope] { return scope->is_open(); };
    handle->dispose = [exit = handle->verified_exit]() -> Task<void> { (void)co_await exit(); };
    if (!m.store_connection(session_id, handle)) co_return Error::plain("the session already has a connection");
    m.set_project_path(session_id, project);
    logger()->warn("Started a mock ACP connection (test switch) session_id={} instance_token={}", session_id, *instance);
    co_return handle;
  }

  auto l = std::make_shared<Launch>();
  l->launcher = self;
  l->shared = std::make_shared<ConnectionShared>();
  l->shared->session_id = session_id;
  l->shared->instance_id = *instance;
  l->shared->generation = generation;
  l->lifecycle = *lifecycle;
  static const Timeouts kDefaults;
  l->progress = start_runtime_progress(*instance, generation, s.timeouts ? *s.timeouts : kDefaults, s.events,
                                       session_id);
  auto flag = make_ready_flag(false);
  l->ready = flag.tx;
  l->state = events::AcpSharedState::create(*instance);
  l->context.instance = *instance;
  l->context.generation = generation;
  l->state.diagnostic_context = l->context;
  l->cells = std::make_shared<worker::ConnectionCells>();
  l->wake = std::make_shared<Notify>();
  auto channel = worker::make_command_channel(l->wake);
  l->commands = std::move(channel.rx);
  l->program = std::move(*program);
  l->project = project;
  l->model_override = r.reload && r.reload->request.model_id ? r.reload->request.model_id : m.session_model(session_id);
  l->history_id = history_id;
  l->frozen_config = r.options.frozen_config;
  l->prepared = r.prepared;

  auto handle = std::make_shared<AcpRuntimeHandle>();
  handle->kind = AcpRuntimeHandle::Kind::live;
  handle->instance_id = *instance;
  handle->turn_active = std::shared_ptr<std::atomic<bool>>(l->cells, &l->cells->turn_active);
  handle->native_compaction =
      std::shared_ptr<std::atomic<bool>>(l->state.flags, &l->state.flags->native_compaction_supported);
  handle->ready = flag.rx;
  handle->control = std::make_shared<LiveControl>(worker::AcpConnection(channel.tx, l->state, l->cells), channel.tx,
                                                  l->shared);
  handle->history_id = history_id;
  std::weak_ptr<ConnectionShared> weak_shared = l->shared;
  handle->abort_task = [weak_shared] {
    if (auto sh = weak_shared.lock()) sh->slot.abort_task();
  };
  rl::RuntimeScope::Ptr scope = lifecycle->scope;
  std::string sid = session_id;
  handle->dispose = [scope, sid]() -> Task<void> {
    auto report = co_await scope->dispose();
    if (report) report_scope_disposal("instance", sid, *report);
  };
  handle->verified_exit = verified_exit_of(scope, sid);
  handle->alive = [weak_shared] {
    auto sh = weak_shared.lock();
    return sh && sh->slot.is_running();
  };
  l->handle = handle;

  const Duration stop_wait = named(s, kTaskStopName, kTaskStop);
  auto shared = l->shared;
  worker::CommandSender sender = channel.tx;
  auto effect = rl::make_effect([shared, sender, stop_wait]() -> Task<Status> {
    return cleanup_connection(shared, sender, stop_wait);
  });
  if (auto added = scope->add_effect(std::string(kConnectionEffectName), std::move(effect)); !added) {
    co_return Error::plain(added.error().code + ": " + added.error().message);
  }
  if (!m.store_connection(session_id, handle)) co_return Error::plain("the session already has a connection");
  m.set_project_path(session_id, project);
  if (preheat) m.touch_session(session_id);

  if (auto st = l->shared->slot.install(s.runtime->executor(), run_connection_task(self, l)); !st) {
    co_return std::move(st).error();
  }
  l->shared->slot.release();
  co_return handle;
}

Task<Result<AcpRuntimeHandlePtr>> ConnectionLauncher::create_connection(std::string session_id, ProjectPath project,
                                                                        std::optional<std::string> history_id,
                                                                        ConnectionOptions options) {
  Impl::CreateRequest r;
  r.session_id = std::move(session_id);
  r.project = std::move(project);
  r.history_id = std::move(history_id);
  r.options = std::move(options);
  return Impl::get_or_create(shared_from_this(), std::move(r));
}

Task<Result<AcpRuntimeHandlePtr>> ConnectionLauncher::create_transition_connection(
    std::string session_id, ProjectPath project, std::string native_session_id, const PreparationGuard& preparation,
    std::uint64_t target_instance, TransitionMaintenance record,
    std::shared_ptr<const services::endpoints::AgentRuntimeConfig> frozen_config) {
  Impl::CreateRequest r;
  r.session_id = std::move(session_id);
  r.project = std::move(project);
  r.history_id = native_session_id;
  r.options.frozen_config = std::move(frozen_config);
  r.options.preparation = &preparation;
  r.transition = Impl::CreateRequest::Transition{std::move(native_session_id), target_instance, std::move(record)};
  return Impl::get_or_create(shared_from_this(), std::move(r));
}

Task<Result<AcpRuntimeHandlePtr>> ConnectionLauncher::launch_reload(std::shared_ptr<IsolatedReloadJob> job,
                                                                    std::shared_ptr<const PreparedLaunch> prepared) {
  if (job->request.history.kind == HistoryIdentity::Kind::unknown)
    co_return Error::plain(std::string(kReloadHistoryIdMissing));
  Impl::CreateRequest r;
  r.session_id = job->session_id;
  r.project = job->request.project_path;
  if (job->request.history.kind == HistoryIdentity::Kind::known) r.history_id = job->request.history.session_id;
  r.reload = std::move(job);
  r.prepared = std::move(prepared);
  co_return co_await Impl::get_or_create(shared_from_this(), std::move(r));
}

Task<Status> ConnectionLauncher::preheat(std::string session_id, ProjectPath project,
                                         std::optional<std::string> history_id) {
  Impl::CreateRequest r;
  r.session_id = std::move(session_id);
  r.project = std::move(project);
  r.history_id = std::move(history_id);
  r.preheat = true;
  auto created = co_await Impl::get_or_create(shared_from_this(), std::move(r));
  if (!created) co_return std::move(created).error();
  co_return Status{};
}

Task<std::optional<rl::ScopeDisposeReportPtr>> ConnectionLauncher::remove_session_and_dispose(std::string session_id) {
  rl::RuntimeScope::Ptr scope;
  std::function<Task<void>()> instance_dispose;
  {
    auto lock = co_await pool_->lock();
    auto removed = pool_->manager().retire_session(session_id);
    if (auto taken = lifecycle_->take_session_scope(session_id)) {
      scope = *taken;
    } else if (removed && removed->dispose) {
      instance_dispose = removed->dispose;  // no session scope: the instance's own disposal
    }
  }
  if (instance_dispose) co_await instance_dispose();
  if (!scope) co_return std::nullopt;
  auto report = co_await scope->dispose();
  if (report) report_scope_disposal("session", session_id, *report);
  co_return report;
}

Task<void> ConnectionLauncher::remove_instance_and_dispose(std::string session_id, std::uint64_t instance_id) {
  co_await pool_->remove_instance_and_dispose(std::move(session_id), instance_id);
}

Task<Status> ConnectionLauncher::dispose_all(Duration bound) {
  std::vector<AcpRuntimeHandlePtr> removed;
  rl::RuntimeScope::Ptr root;
  {
    auto lock = co_await pool_->lock();
    exiting_ = true;
    auto& m = pool_->manager();
    for (const auto& session : m.connected_sessions()) {
      if (auto h = m.retire_session(session)) removed.push_back(std::move(h));
      (void)lifecycle_->take_session_scope(session);
    }
    root = lifecycle_->root();
  }
  auto disposed = co_await timeout(bound, root->dispose());
  if (!disposed) {
    // Ask every task to stop at once; the transports end their trees as they unwind.
    for (auto& h : removed)
      if (h->abort_task) h->abort_task();
    logger()->warn("ACP connections did not end within the exit bound connections={}", removed.size());
    co_return Error::plain("ACP connections did not end within the exit bound");
  }
  if (*disposed) report_scope_disposal("root", "claude-acp", **disposed);
  if (*disposed && !(*disposed)->errors.empty()) {
    co_return Error::plain(fmt::format("{} ACP cleanup failures at exit", (*disposed)->errors.size()));
  }
  co_return Status{};
}

}  // namespace corvane::acp
