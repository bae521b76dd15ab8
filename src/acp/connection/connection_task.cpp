/*
 * Creates agent connections for sessions and puts their handles in the pool. A request is checked
 * under the pool lock, gets its instance number and agent program without it, and is checked again
 * under it before anything is stored. The commit step then builds the lifecycle scope, the Launch
 * state shared with the connection task, and the handle through which the pool sends commands. The
 * task itself waits at a gate until its handle is stored. Creation, transition, reload and preheat
 * share this commit step and differ in the request they fill in. The text helpers turn raw
 * failures into what the window shows.
 */
#include "acp/connection/connection_task.h"

#include "acp/ledger/pool_record.h"
#include "acp/connection/connection_task_impl.h"
#include "acp/connection/instance_ids.h"
#include "acp/connection/mock_connection.h"
#include "acp/connection/reload_worker.h"
#include "acp/lifecycle_adapter.h"
#include "acp/worker/support.h"
#include "agent_transport/stderr_capture.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/temp_files.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::acp {
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& connection_log() {
  // Built on the first call and kept for the whole process, so callers may hold the returned
  // reference.
  static const auto log = log_target("corvane::acp::connection");
  return log;
}

namespace {

// ---- the preparation without neighbours ----

class PlainPreparer final : public RuntimePreparer {
 public:
  // Only the history id is carried over; the rest of the launch keeps its defaults. With no id the
  // history stays as PreparedLaunch sets it.
  Task<Result<PreparedLaunch>> prepare(PreparationRequest request) override {
    PreparedLaunch out;
    if (request.history_id) {
      // A blank id such as "  " is an error and does not mean a new conversation. Trimming serves
      // this test alone: the id is passed on as it was given.
      if (trim(*request.history_id).empty()) co_return Error::plain(std::string(kHistoryIdMissing));
      out.history = std::optional<std::string>(*request.history_id);
    }
    co_return out;
  }
};

// The pool's command side of a live connection.
class LiveControl final : public RuntimeControl {
 public:
  // The sender is kept beside the connection so that accepts_commands can ask whether the channel
  // is closed. The shared state is held weakly: a handle left in the pool must not keep the
  // connection's state, and the process reachable through it, alive.
  LiveControl(worker::AcpConnection connection, worker::CommandSender sender,
              std::weak_ptr<ConnectionShared> shared)
      : connection_(std::move(connection)), sender_(std::move(sender)), shared_(std::move(shared)) {}
  Task<Status> set_model(std::string model_id) override { return connection_.set_model(std::move(model_id)); }
  Task<Status> set_mode(std::string mode_id) override { return connection_.set_mode(std::move(mode_id)); }
  // Points into this object, as shared_state does, so neither pointer may be used after the
  // control is gone.
  services::endpoints::ContextChannel* context_channel() override { return &connection_; }
  Task<std::string> read_agent_session_id() override { co_return connection_.acp_session_id(); }
  std::string published_agent_session_id() const override { return connection_.acp_session_id(); }
  const events::AcpSharedState* shared_state() const override { return &connection_.shared(); }
  bool accepts_commands() const override { return !sender_.is_closed(); }
  Task<Status> respond_permission(std::string request_id, std::string option_id,
                                  std::optional<nlohmann::json> answers) override {
    return connection_.respond_permission(std::move(request_id), std::move(option_id), std::move(answers));
  }
  std::optional<std::string> check_steering() const override { return connection_.check_steering(); }
  bool probe_steering() const override { return connection_.probe_steering(); }
  Task<Status> send_steer(std::string run_id, std::string input_id) override {
    return connection_.send_steer(std::move(run_id), std::move(input_id));
  }
  Task<Status> start_native_compaction(std::string operation_id, std::string prompt) override {
    return connection_.start_native_compaction(std::move(operation_id), std::move(prompt));
  }
  // The one stop call that answers at once, for callers that cannot await; send_stop is the
  // awaited form.
  Status try_send_stop() override { return connection_.try_stop(); }
  Task<Status> send_stop() override { return connection_.stop(); }
  Task<Status> send_prompt(std::string text, std::optional<nlohmann::json> blocks,
                           std::optional<services::run_store::RunEventContext> run_context,
                           std::optional<std::string> input_id) override {
    return connection_.send_prompt(std::move(text), std::move(blocks), 1, std::move(run_context),
                                   std::move(input_id));
  }
  Task<Status> send_gateway_prompt(std::string text) override {
    return connection_.send_gateway_prompt(std::move(text), std::nullopt, worker::kGatewayOrigin);
  }
  // Empty when the shared state is gone, when it has no current process, or when there is no
  // usable group id.
  std::optional<services::run_store::UnixProcessGroup> process_group() const override {
    auto shared = shared_.lock();
    auto process = shared ? shared->current_process() : nullptr;
    if (!process) return std::nullopt;
    const platform::UnixProcessGroup& g = process->group();
    // This test must come before the cast below: a pgid of -1 would turn into 4294967295 as an
    // unsigned value.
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

}  // namespace

// A slot takes one task in its life. The installed flag is not reset here, so a second call gets
// an error and spawns nothing. The caller has to release the slot afterwards, or the task stays at
// its gate.
Status TaskSlot::install(const Executor& ex, Task<void> task) {
  if (installed.exchange(true)) return Error::plain(std::string(kTaskAlreadyInstalled));
  // Gate and task are parameters, not captures: a coroutine keeps its parameters in its own frame,
  // while captures would die with this closure when install returns.
  auto gated = [](std::shared_ptr<Notify> gate, Task<void> inner) -> Task<void> {
    co_await gate->notified();
    co_await std::move(inner);
  };
  auto handle = spawn(ex, gated(gate, std::move(task)));
  // The task may already be running on another thread, but only as far as the gate. With the
  // release coming after install, both handles are recorded before the connection's own code
  // begins.
  std::lock_guard lock(mu);
  // Copied first, because the next line moves the handle away.
  abort = handle;
  join = std::move(handle);
  return {};
}

// ---- texts ---------------------------------------------------------------------------------------

std::optional<std::string> context_window_startup_error(std::string_view text) {
  // The code may stand anywhere in the text, and the first match in this order wins. The text that
  // run_connection_task classifies already has the agent's stderr lines appended, so a code
  // printed there counts too.
  if (text.find("CONTEXT_WINDOW_TOO_LARGE:") != std::string_view::npos)
    return "ACP_STARTUP_FAILED: CONTEXT_WINDOW_TOO_LARGE: restore the original capacity and compact before retrying";
  if (text.find("CONTEXT_WINDOW_UNCONFIRMED:") != std::string_view::npos)
    return "ACP_STARTUP_FAILED: CONTEXT_WINDOW_UNCONFIRMED: restore the original model to verify persisted history";
  if (text.find("CONTEXT_WINDOW_UNSUPPORTED:") != std::string_view::npos)
    return "ACP_STARTUP_FAILED: CONTEXT_WINDOW_UNSUPPORTED: provider context budget requires at least 64000 "
           "tokens and native auto-compaction";
  return std::nullopt;
}

// The order decides when several patterns occur: billing errors come first and keep their full
// text, then model confirmation, then the context window codes. Any other text is replaced by the
// fallback, so a caller that still needs the detail must log it separately.
std::string classify_startup_error(std::string_view text, std::string_view fallback) {
  if (worker::is_billing_error(text)) return std::string(text);
  if (text.find("MODEL_CONFIRMATION_FAILED") != std::string_view::npos ||
      text.find("Couldn't confirm model") != std::string_view::npos)
    return std::string(kModelConfirmationFailed);
  if (auto cw = context_window_startup_error(text)) return *cw;
  return std::string(fallback);
}

// The text should be a phrase that can go on with a place: "See the log" becomes "See the log in
// <dir>/<log name>". Without a private temp directory it comes back unchanged.
std::string with_diagnostic_log(std::string_view text) {
  auto dir = platform::private_temp_dir();
  if (!dir) return std::string(text);
  return std::string(text) + " in " + (*dir / agent_transport::kStderrLogName).string();
}

// With no lines the text is returned as it came. For "failed" and the lines "a" and "b" the result
// is "failed", a blank line, the header with "last 2 lines", then "a" and "b" with no newline at
// the end.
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

// The answer of a preparer that does not override capture, PlainPreparer among them: an error, so
// a caller has to be ready for a launch without a captured configuration.
Task<Result<services::endpoints::AgentRuntimeConfig>> RuntimePreparer::capture(PreparationRequest) {
  co_return Error::from_text(kRuntimeCaptureUnavailable);
}

// ---- the launcher ----------------------------------------------------------------------------------

ConnectionLauncher::ConnectionLauncher(std::shared_ptr<AcpPool> pool, LaunchServices services)
    : pool_(std::move(pool)),
      services_(std::move(services)),
      lifecycle_(std::make_unique<AcpLifecycleAdapter>(AcpLifecycleAdapter::new_root())) {
  // From here on services_.preparer is never null unless someone clears it.
  if (!services_.preparer) services_.preparer = plain_runtime_preparer();
}

ConnectionLauncher::~ConnectionLauncher() = default;

std::shared_ptr<ConnectionLauncher> ConnectionLauncher::create(std::shared_ptr<AcpPool> pool,
                                                               LaunchServices services) {
  // The launcher must be owned by a shared_ptr: its public calls use shared_from_this to stay
  // alive across their waits. The reload worker takes that pointer too, so it is installed here
  // and not in the constructor, where no owner exists yet.
  std::shared_ptr<ConnectionLauncher> launcher(new ConnectionLauncher(std::move(pool), std::move(services)));
  // Sessions whose configuration changed are switched through this launcher.
  install_reload_worker(launcher);
  return launcher;
}

// Has three outcomes: an error refuses the request, a handle is the connection that already serves
// the session, and a null handle means go on and create one. It runs twice for requests through
// get_or_create, so whatever it changes must bear repeating. The caller holds the pool lock.
Result<AcpRuntimeHandlePtr> ConnectionLauncher::Impl::check_creation(AcpConnectionManager& m, const CreateRequest& r) {
  const std::string& session_id = r.session_id;
  // A reload is judged by its own rules and returns from this branch, so the pending input,
  // preparation and transition checks below do not apply to it.
  if (r.reload) {
    if (!m.is_switch_generation_current(*r.reload)) return Error::plain(std::string(kReloadSuperseded), kReloadSupersededReason);
    // For a reload an existing connection is an error, not something to reuse: the replacement
    // needs the session's place empty.
    if (m.connection(session_id)) return Error::plain(std::string(kReloadContextMissing));
    // The job's endpoint only fills a gap. An endpoint the session already has is kept, which also
    // makes the second run of these checks harmless.
    if (!m.session_endpoint(session_id) && r.reload->request.endpoint_id)
      m.set_session_endpoint(session_id, *r.reload->request.endpoint_id);
    if (!m.session_endpoint(session_id)) return Error::plain(std::string(kSessionEndpointUnresolved));
    return AcpRuntimeHandlePtr();
  }
  // Input waiting for the session stops a preheat only; an ordinary creation goes ahead.
  if (r.preheat) {
    if (auto st = m.check_pending_input(session_id); !st) return std::move(st).error();
  }
  if (auto st = m.check_reload_state(session_id); !st) return std::move(st).error();
  const PreparationGuard* guard = r.options.preparation;
  if (guard) {
    std::optional<FrozenConfiguration> frozen;
    // Converted so that the guard check can compare it with what was prepared; without a frozen
    // configuration the check gets null.
    if (r.options.frozen_config) frozen = FrozenConfiguration::from_runtime_config(*r.options.frozen_config, session_id);
    if (auto st = m.check_preparation(session_id, *guard, frozen ? &*frozen : nullptr); !st)
      return std::move(st).error();
  } else if (r.options.frozen_config) {
    // A frozen configuration is accepted only together with the guard it was prepared under.
    return Error::plain(std::string(kPreparationOwnerMissing));
  }
  if (r.transition) {
    if (!guard) return Error::from_text(kPreparationInvalidated);
    const auto& t = *r.transition;
    if (auto st = m.check_transition_target(session_id, t.native_session_id, *guard, t.target_instance, t.record); !st)
      return std::move(st).error();
  }
  // Tested before the lookup below, so a session without an endpoint is refused even if it has a
  // connection.
  if (!m.session_endpoint(session_id)) return Error::plain(std::string(kSessionEndpointUnresolved));
  if (auto h = m.connection(session_id)) {
    // Reuse counts as activity of the session.
    m.touch_session(session_id);
    return h;
  }
  return AcpRuntimeHandlePtr();
}

// While the runtime is being downloaded the agent waits for it: started now it would find the
// Node there and the agent not yet, and fail after its start-up time with nothing to say why.
Task<Result<AgentLauncher>> ConnectionLauncher::Impl::resolve_program(const LaunchServices& s,
                                                                      const std::string& session_id) {
  // The root is copied and the sidecar pointer taken here for the blocking lambda below. The
  // sidecar is not owned and may be null: then there is no wait, and the null is handed on to
  // resolve_agent_program.
  const fs::path root = s.resource_root;
  const sidecar::SidecarService* sidecar = s.sidecar;
  if (sidecar && sidecar->provisioning()) {
    // The bound depends on the number of packages in the manifest.
    const auto bound = sidecar->timeouts().run_bound(sidecar->manifest().packages.size());
    connection_log()->warn("Agent start waits for the runtime provisioning session_id={} bound_ms={}", session_id,
                           bound.count());
    // The result is only logged. When the bound runs out first, the lookup below still runs and
    // its own error says what is absent.
    const bool done = co_await sidecar->wait_for_runs(bound);
    connection_log()->warn("Agent start after the runtime provisioning session_id={} finished={} state={}",
                           session_id, done, sidecar::status_json(sidecar->status())["state"].get<std::string>());
  }
  // The lookup goes through the runtime's blocking call so that it does not hold up the thread
  // that runs this coroutine.
  co_return co_await s.runtime->blocking([root, sidecar] { return resolve_agent_program(root, sidecar); });
}

Result<AcpRuntimeHandlePtr> ConnectionLauncher::Impl::store_mock(ConnectionLauncher& self, AcpConnectionManager& m,
                                                                 const CreateRequest& r,
                                                                 const rl::LifecycleHandle& lifecycle,
                                                                 std::uint64_t instance, std::uint64_t generation) {
  const LaunchServices& s = self.services_;
  // A shared_ptr with no owner: it never deletes the sink and does not keep it alive, so the sink
  // has to outlive the mock.
  std::shared_ptr<EventSink> sink(std::shared_ptr<EventSink>(), s.events);
  auto mock = MockAcpConnection::create(self.pool_, sink, lifecycle, instance);
  if (!mock) return std::move(mock).error();
  auto handle = (*mock)->handle(generation);
  rl::RuntimeScope::Ptr scope = lifecycle.scope;
  // A mock has no connection task, so its scope stands in for one: it is alive while the scope is
  // open, and disposing of it means waiting for the verified exit.
  handle->verified_exit = verified_exit_of(scope, r.session_id);
  handle->alive = [scope] { return scope->is_open(); };
  handle->dispose = [exit = handle->verified_exit]() -> Task<void> { (void)co_await exit(); };
  // The pool takes one connection per session and refuses a second.
  if (!m.store_connection(r.session_id, handle)) return Error::plain("the session already has a connection");
  m.set_project_path(r.session_id, r.project);
  connection_log()->warn("Started a mock ACP connection (test switch) session_id={} instance_token={}", r.session_id,
                         instance);
  return handle;
}

// The connection's state, under the pool lock.
std::shared_ptr<ConnectionLauncher::Impl::Launch> ConnectionLauncher::Impl::new_launch(
    const std::shared_ptr<ConnectionLauncher>& self, AcpConnectionManager& m, const CreateRequest& r,
    const rl::LifecycleHandle& lifecycle, std::uint64_t instance, std::uint64_t generation) {
  const LaunchServices& s = self->services_;
  auto l = std::make_shared<Launch>();
  l->launcher = self;
  l->shared = std::make_shared<ConnectionShared>();
  l->shared->session_id = r.session_id;
  l->shared->instance_id = instance;
  l->shared->generation = generation;
  l->lifecycle = lifecycle;
  // Stands in when the launcher was given no timeouts; static, so one object serves every launch.
  static const Timeouts kDefaults;
  l->progress = start_runtime_progress(instance, generation, s.timeouts ? *s.timeouts : kDefaults, s.events,
                                       r.session_id);
  l->state = events::AcpSharedState::create(instance);
  l->context.instance = instance;
  l->context.generation = generation;
  // Assigned once both numbers are in the context; a later change to l->context would not show up
  // here.
  l->state.diagnostic_context = l->context;
  l->cells = std::make_shared<worker::ConnectionCells>();
  l->wake = std::make_shared<Notify>();
  l->project = r.project;
  // The model a reload asks for goes first. A reload that names none, like any other request, uses
  // the model set for the session.
  l->model_override =
      r.reload && r.reload->request.model_id ? r.reload->request.model_id : m.session_model(r.session_id);
  l->history_id = r.history_id;
  l->frozen_config = r.options.frozen_config;
  l->expected_binding = r.options.expected_binding;
  // Set by launch_reload only; null for other requests.
  l->prepared = r.prepared;
  l->limits = ConnectionLimits::read(s.timeouts.get());
  return l;
}

// The pool's handle of a live connection.
AcpRuntimeHandlePtr ConnectionLauncher::Impl::new_handle(Launch& l, worker::CommandSender sender,
                                                         ReadyReceiver ready) {
  auto handle = std::make_shared<AcpRuntimeHandle>();
  handle->kind = AcpRuntimeHandle::Kind::live;
  handle->instance_id = l.shared->instance_id;
  handle->generation = l.shared->generation;
  // This pointer and the two after it point at a single flag but share ownership of the whole
  // object around it, so the pool can read them even after the task has ended.
  handle->turn_active = std::shared_ptr<std::atomic<bool>>(l.cells, &l.cells->turn_active);
  handle->agent_cycle = std::shared_ptr<std::atomic<bool>>(l.cells, &l.cells->agent_cycle);
  handle->native_compaction =
      std::shared_ptr<std::atomic<bool>>(l.state.flags, &l.state.flags->native_compaction_supported);
  handle->ready = std::move(ready);
  // The control gets its own copy of the sender next to the one inside the connection.
  handle->control =
      std::make_shared<LiveControl>(worker::AcpConnection(sender, l.state, l.cells), sender, l.shared);
  handle->history_id = l.history_id;
  // The callbacks below hold the state weakly, so the handle does not prolong the connection's
  // life. Once the state is gone, abort_task does nothing and alive answers false.
  std::weak_ptr<ConnectionShared> weak_shared = l.shared;
  handle->abort_task = [weak_shared] {
    if (auto sh = weak_shared.lock()) sh->slot.abort_task();
  };
  rl::RuntimeScope::Ptr scope = l.lifecycle.scope;
  std::string sid = l.shared->session_id;
  handle->dispose = [scope, sid]() -> Task<void> {
    // The scope's effects include the cleanup that store_live adds, so disposing of the scope is
    // what stops the connection.
    auto report = co_await scope->dispose();
    if (report) report_scope_disposal("instance", sid, *report);
  };
  handle->verified_exit = verified_exit_of(scope, sid);
  handle->alive = [weak_shared] {
    auto sh = weak_shared.lock();
    return sh && sh->slot.is_running();
  };
  // store_live takes the handle for the pool from here.
  l.handle = handle;
  return handle;
}

// The request is taken by value because the coroutine outlives the call. The launcher is passed as
// a shared_ptr for the same reason.
Task<Result<AcpRuntimeHandlePtr>> ConnectionLauncher::Impl::get_or_create(std::shared_ptr<ConnectionLauncher> self,
                                                                          CreateRequest r) {
  auto& pool = *self->pool_;
  const LaunchServices& s = self->services_;
  const std::string& session_id = r.session_id;
  // Phase 1: the checks, under the lock.
  {
    auto lock = co_await pool.lock();
    if (self->exiting_) co_return Error::plain(std::string(kLauncherExiting));
    auto found = check_creation(PoolRecord::of(pool), r);
    // Leaves on an error and equally on an existing connection; only a null handle goes on to the
    // next phase.
    if (!found || *found) co_return found;
  }
  // Phase 2: the instance number and the program, without the lock. A transition's target
  // number was allocated and recorded by the transition itself.
  if (!s.db || !s.runtime) co_return Error::plain("the connection launcher is not ready");
  // If another request stores a connection in the meantime, the number allocated here is simply
  // not used.
  Result<std::uint64_t> instance =
      r.transition ? Result<std::uint64_t>(r.transition->target_instance) : co_await allocate_instance_id(s.db);
  if (!instance) co_return std::move(instance).error();
  auto program = co_await resolve_or_mock(s, session_id);
  if (!program) co_return std::move(program).error();

  // Phase 3: the checks again, then the connection, under the lock.
  auto lock = co_await pool.lock();
  // While the lock was free, another request may have connected the session or the launcher may
  // have begun to exit, so commit checks both again. It does not suspend, so everything from that
  // check to the stored handle happens under one hold of the lock.
  co_return commit(self, PoolRecord::of(pool), r, *instance, std::move(*program));
}

Task<Result<ConnectionLauncher::ResolvedProgram>> ConnectionLauncher::Impl::resolve_or_mock(
    const LaunchServices& s, const std::string& session_id) {
  auto program = co_await resolve_program(s, session_id);
  // The program is set here and left empty for the mock; commit tells the two apart by that alone.
  if (program) co_return ResolvedProgram{std::move(*program)};
  // The stand-in agent only ever replaces a missing program, and only under the test switch.
  if (program.error().is(kAgentNotFoundReason) && mock_connections_enabled()) co_return ResolvedProgram{};
  co_return std::move(program).error();
}

// Needs the pool lock held by the caller, since it reads and changes the manager directly. The
// program must already be resolved, because nothing here can wait for it.
Result<AcpRuntimeHandlePtr> ConnectionLauncher::Impl::commit(const std::shared_ptr<ConnectionLauncher>& self,
                                                             AcpConnectionManager& m, const CreateRequest& r,
                                                             std::uint64_t instance_id, ResolvedProgram program) {
  const std::string& session_id = r.session_id;
  const std::optional<std::uint64_t> instance = instance_id;
  const bool use_mock = !program.program;
  if (self->exiting_) return Error::plain(std::string(kLauncherExiting));
  {
    auto found = check_creation(m, r);
    if (!found || *found) return found;
  }
  // A reload brings its own generation and a frozen configuration the one it was frozen with;
  // otherwise the pool's current reload generation for the session applies.
  const std::uint64_t generation = r.reload                ? r.reload->generation
                                   : r.options.frozen_config ? r.options.frozen_config->generation
                                                             : m.reload_generation_for(session_id);
  // Room for one more runtime: idle ones of other sessions leave first.
  {
    // The idle connections are taken out here under the lock, but their exits run in tasks of
    // their own, so this request does not wait for them. If no room can be made, the creation
    // fails.
    auto evicted = m.evict_idle_for_capacity();
    if (!evicted) return std::move(evicted).error();
    if (!evicted->empty()) start_idle_exit_tasks(self->pool_, std::move(*evicted));
  }
  if (r.reload && r.reload->released) m.drop_released_instance(session_id, r.reload->released->number);
  auto lifecycle = self->lifecycle_->create_instance(session_id, *instance, generation);
  // Code "X" with message "y" gives "X: y"; an error without a message falls back to its own text.
  if (!lifecycle) return Error::plain(lifecycle.error().message.empty() ? lifecycle.error().text()
                                                                           : lifecycle.error().code + ": " +
                                                                                 lifecycle.error().message);
  if (use_mock) return store_mock(*self, m, r, *lifecycle, *instance, generation);

  auto l = new_launch(self, m, r, *lifecycle, *instance, generation);
  // The sending end goes to the launch, where the worker's "ready" phase sets it to true, and the
  // receiving end goes to the handle.
  auto flag = make_ready_flag(false);
  l->ready = flag.tx;
  // The channel shares the launch's wake object, which the client and the worker are also given,
  // so new_launch has to run first.
  auto channel = worker::make_command_channel(l->wake);
  l->commands = std::move(channel.rx);
  l->program = std::move(*program.program);
  auto handle = new_handle(*l, channel.tx, flag.rx);
  if (auto st = store_live(self, m, r, l, channel.tx); !st) return std::move(st).error();
  return handle;
}

// The cleanup effect on the instance scope, the handle in the pool, and the task started.
Status ConnectionLauncher::Impl::store_live(const std::shared_ptr<ConnectionLauncher>& self, AcpConnectionManager& m,
                                            const CreateRequest& r, const std::shared_ptr<Launch>& l,
                                            worker::CommandSender sender) {
  auto shared = l->shared;
  // Captures the shared state, a sender and the stop limit, but not the Launch, so the effect does
  // not hold the rest of the launch alive.
  auto effect = rl::make_effect([shared, sender, stop_wait = l->limits.task_stop]() -> Task<Status> {
    return cleanup_connection(shared, sender, stop_wait);
  });
  // Added before the handle is stored and the task started, so no running connection exists whose
  // scope cannot clean it up.
  if (auto added = l->lifecycle.scope->add_effect(std::string(kConnectionEffectName), std::move(effect)); !added) {
    return Error::plain(added.error().code + ": " + added.error().message);
  }
  if (!m.store_connection(r.session_id, l->handle)) return Error::plain("the session already has a connection");
  m.set_project_path(r.session_id, r.project);
  if (r.preheat) m.touch_session(r.session_id);
  // This only parks the task at the gate; its body has not begun when install returns.
  if (auto st = shared->slot.install(self->services_.runtime->executor(), run_connection_task(self, l)); !st) {
    return st;
  }
  // Opens the gate last, when the handle is in the pool and the slot has its abort and join
  // handles.
  shared->slot.release();
  return Status{};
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
  // Copied here because the transition below takes the string by move. The native session id
  // serves both as the history to restore and as the target to check.
  r.history_id = native_session_id;
  r.options.frozen_config = std::move(frozen_config);
  // Only the address is kept, and it is read in both rounds of checks, so the guard must live
  // until the returned task has finished.
  r.options.preparation = &preparation;
  r.transition = Impl::CreateRequest::Transition{std::move(native_session_id), target_instance, std::move(record)};
  return Impl::get_or_create(shared_from_this(), std::move(r));
}

// The waiting half of a transition, to be awaited before the pool lock is taken; its result goes
// into commit_transition_connection.
Task<Result<ConnectionLauncher::ResolvedProgram>> ConnectionLauncher::resolve_connection_program(
    std::string session_id) {
  if (!services_.runtime) co_return Error::plain("the connection launcher is not ready");
  co_return co_await Impl::resolve_or_mock(services_, session_id);
}

// For a caller that already holds the pool lock and passes in its manager. It takes no lock
// itself, and going through create_transition_connection instead would wait for the lock the
// caller holds.
Result<AcpRuntimeHandlePtr> ConnectionLauncher::commit_transition_connection(
    AcpConnectionManager& manager, std::string session_id, ProjectPath project, std::string native_session_id,
    const PreparationGuard& preparation, std::uint64_t target_instance, TransitionMaintenance record,
    std::shared_ptr<const services::endpoints::AgentRuntimeConfig> frozen_config, ResolvedProgram program) {
  Impl::CreateRequest r;
  r.session_id = std::move(session_id);
  r.project = std::move(project);
  r.history_id = native_session_id;
  r.options.frozen_config = std::move(frozen_config);
  r.options.preparation = &preparation;
  r.transition = Impl::CreateRequest::Transition{std::move(native_session_id), target_instance, std::move(record)};
  if (!services_.db || !services_.runtime) return Error::plain("the connection launcher is not ready");
  // The same target number goes in here and into the transition record above, so the checked
  // instance and the created one agree.
  return Impl::commit(shared_from_this(), manager, r, target_instance, std::move(program));
}

Task<Result<AcpRuntimeHandlePtr>> ConnectionLauncher::launch_reload(std::shared_ptr<IsolatedReloadJob> job,
                                                                    std::shared_ptr<const PreparedLaunch> prepared) {
  // An unknown history is refused, since starting without it would silently begin a new
  // conversation. A known one passes its id on; any other kind starts with no id.
  if (job->request.history.kind == HistoryIdentity::Kind::unknown)
    co_return Error::plain(std::string(kReloadHistoryIdMissing));
  Impl::CreateRequest r;
  r.session_id = job->session_id;
  r.project = job->request.project_path;
  if (job->request.history.kind == HistoryIdentity::Kind::known) r.history_id = job->request.history.session_id;
  // Moved only after the fields above have been read from the job.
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
  // Makes the checks refuse a session with pending input, and marks the session as touched when
  // its new live connection is stored.
  r.preheat = true;
  auto created = co_await Impl::get_or_create(shared_from_this(), std::move(r));
  // Success means that the session has a connection, new or already there. It does not mean that
  // the agent is ready: that shows on the handle's ready flag, and the handle is dropped here
  // because the pool keeps it.
  if (!created) co_return std::move(created).error();
  co_return Status{};
}

}  // namespace corvane::acp
