#include "app/setup.h"

#include <cmath>

#include "commands/context/app_state.h"
#include "commands/chat_send.h"
#include "commands/context/feature_flags.h"
#include "commands/session_queue.h"
#include "core/logging.h"
#include "app/features/updates_setup.h"
#include "app/main_window.h"
#include "app/runtime_experts.h"
#include "app/runtime_credentials.h"
#include "app/runtime_extensions.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "platform/folders.h"
#include "services/session_queue/queue_store.h"
#include "services/auth/auth_state.h"
#include "services/background_results/background_result.h"
#include "services/account/device_service.h"
#include "services/account/signin.h"
#include "services/account/token_reporter.h"
#include "services/connection_pool/connection_shared_list.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/endpoints/endpoint_state.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/project_skills.h"
#include "chat/gateway/bridge.h"
#include "services/gateway/gateway_service.h"
#include "chat/host_actions/host_action_broker.h"
#include "chat/host_actions/host_tools_server.h"
#include "chat/permissions/connection_requests.h"
#include "chat/queue/queue_dispatch.h"
#include "chat/permissions/permission_rules.h"
#include "chat/steering/steering_seams.h"
#include "acp/worker/steering_prompt.h"
#include "acp/worker/support.h"
#include "services/legacy_import/legacy_roots.h"
#include "services/lumidex/config_store.h"
#include "services/lumidex/legacy_settings.h"
#include "services/marketplace/marketplace_map.h"
#include "services/project_files/native_drops.h"
#include "services/project_files/project_file_state.h"
#include "services/rules/rules_injection.h"
#include "acp/connection/connection_task.h"
#include "acp/connection/launch_preparation.h"
#include "acp/compaction/notifications.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_store.h"
#include "services/sidecar/sidecar_service.h"
#include "services/terminal/terminal_manager.h"
#include "services/trace_store/trace_store.h"

namespace corvane::app {
namespace {

constexpr const char* kAppIdentifier = "com.corvane.app";

Error fatal(std::string_view text, const Error& cause) {
  return Error::plain(fmt::format("{}: {}", text, cause.text()));
}

// 1-2. The application data folder.
Status make_app_data_dir(AppState& state) {
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return fatal(kFatalResolveAppData, data_dir.error());
  if (Status made = platform::ensure_dir(*data_dir); !made)
    return fatal(kFatalCreateAppData, made.error());
  state.app_data_dir = *data_dir;
  return {};
}

// 3. The provisioning service, from the manifest beside the executable.
Status create_sidecar(AppState& state) {
  state.resource_root = platform::resource_root();
  auto sidecar = sidecar::SidecarService::create(state.resource_root);
  if (!sidecar) return fatal(kFatalSidecar, sidecar.error());
  state.sidecar = std::move(*sidecar);
  return {};
}

// 4. The Lumidex environments, for the whole process.
Status load_lumidex_environments(AppState& state) {
  auto lumidex_path =
      lumidex::LumidexConfigStore::initialize(state.app_data_dir, state.resource_root);
  if (!lumidex_path) return fatal(kFatalLumidex, lumidex_path.error());
  log_target("lumidex")->info(
      "Initialized Lumidex environment configuration path={} environment={}",
      lumidex_path->string(), lumidex::environment_name(lumidex::lumidex_active_environment()));
  // The platform's pages are framed from the address read now, as the window reads it once.
  if (state.window_server) {
    if (auto url = lumidex::active_web_base_url())
      if (auto origin = lumidex::embeddable_web_origin(*url)) state.window_server->allow_frame_origin(*origin);
  }
  return {};
}

// 5. The database, and the one HTTP pool the endpoint commands send through.
Status open_database(AppState& state) {
  auto db = state.runtime->block_on(services::Database::open(state.app_data_dir));
  if (!db) return fatal(kFatalDatabase, db.error());
  state.db = std::move(*db);
  state.http();
  return {};
}

// 6. The connection pool, with admissions blocked until the reconciliation below; the run
// commands and the endpoint state (session bindings, reload requests of endpoint edits) reach
// this same pool.
Status create_connection_pool(AppState& state) {
  state.run_store = std::make_shared<services::run_store::RunStore>(state.db);
  state.acp_pool = acp::AcpPool::create(state.runtime->executor());
  state.acp_pool->set_timeouts(state.timeouts);
  state.execution_pool = state.acp_pool;
  state.endpoints =
      std::make_shared<services::endpoints::EndpointState>(state.acp_pool, state.acp_pool->selection_pool());
  return {};
}

// The gateway's state. A remote turn whose runtime leaves the pool (closed, evicted, switched,
// retired, exit) ends its stream there, with a last frame telling the device why.
Status create_gateway(AppState& state) {
  state.gateway = std::make_shared<services::gateway::GatewayService>();
  if (!state.acp_pool) return {};
  state.runtime->block_on(chat::gateway::end_streams_of_removed_runtimes(state.acp_pool, state.gateway));
  return {};
}

// The session's pooled connection is `instance` (the lock held only for the look-up).
Task<bool> instance_is_current(std::shared_ptr<acp::AcpPool> pool, std::string session,
                               std::uint64_t instance) {
  co_return co_await acp::SessionLedger(std::move(pool), std::move(session)).is_instance(instance);
}

// The same, keeping the pool's lock while the holder lives.
Task<std::shared_ptr<void>> hold_if_instance_current(std::shared_ptr<acp::AcpPool> pool,
                                                      std::string session, std::uint64_t instance) {
  co_return co_await acp::SessionLedger(std::move(pool), std::move(session)).hold_if_instance(instance);
}

}  // namespace

// The rule set and the broker are made by later set-up steps; a connection only starts once
// set-up is complete.
std::function<acp::worker::ConnectionRequests(const acp::worker::ConnectionRequestSetup&)>
request_handling(AppState& state) {
  AppState* st = &state;
  return [st](const acp::worker::ConnectionRequestSetup& setup) {
    chat::permissions::RequestServices rs;
    rs.executor = st->runtime->executor();
    rs.runtime = st->runtime;
    rs.events = st->events.get();
    rs.trace = st->trace_store;
    rs.runs = st->run_store;
    rs.timeouts = st->timeouts;
    rs.rules = st->permission_rules;
    rs.broker = st->host_actions;
    rs.host_tools = st->host_tools;
    std::shared_ptr<acp::AcpPool> pool = st->acp_pool;
    if (pool) {
      rs.instance_current = [pool](std::string session, std::uint64_t instance) {
        return instance_is_current(pool, std::move(session), instance);
      };
      rs.hold_if_current = [pool](std::string session, std::uint64_t instance) {
        return hold_if_instance_current(pool, std::move(session), instance);
      };
    }
    rs.artifacts = chat::host_actions::project_artifacts({st->db, st->runtime, st->events.get()});
    return chat::permissions::connection_requests(rs, setup);
  };
}

namespace {

// What the compaction notices and turns publish through: one form for the seam and the worker.
acp::compaction::CompactionReporting compaction_reporting(AppState& state) {
  acp::compaction::CompactionReporting r;
  r.events = state.events.get();
  r.db = state.db;
  r.trace = state.trace_store;
  r.finish_compaction_run = [pool = std::weak_ptr<acp::AcpPool>(state.acp_pool)](
                                std::string session, std::string operation) -> Task<void> {
    auto held = pool.lock();
    if (!held) co_return;
    co_await acp::SessionLedger(std::move(held), std::move(session)).finish_compaction(operation);
  };
  return r;
}

}  // namespace

namespace {

// The rules each launch composes for the session's project.
class ComposedRules final : public acp::RuntimeRules {
 public:
  ComposedRules(std::shared_ptr<services::Database> db, Runtime* runtime) : db_(std::move(db)), runtime_(runtime) {}
  Task<services::endpoints::SessionInstructions> instructions_for(const std::filesystem::path& dir) override {
    auto sources = co_await services::rules::compose_rules_injection(*db_, runtime_, dir);
    auto built = services::rules::build_rules_injection(sources);
    co_return services::endpoints::SessionInstructions{std::move(built.claude_md_excludes), std::move(built.append)};
  }

 private:
  std::shared_ptr<services::Database> db_;
  Runtime* runtime_;
};

// The launcher of agent connections over the pool: the adapter under the resource folder, run
// by the provisioned Node.
Status create_connection_launcher(AppState& state) {
  acp::LaunchServices s;
  s.runtime = state.runtime;
  s.events = state.events.get();
  s.db = state.db;
  s.sidecar = state.sidecar.get();
  s.resource_root = state.resource_root;
  s.timeouts = state.timeouts;
  s.trace = state.trace_store;
  s.runs = state.run_store;
  s.neighbours.connection_requests = request_handling(state);
  s.notification_seams = worker_notification_seams(state);
  fill_compaction_neighbours(state, s.neighbours);
  fill_steering_neighbours(state, s.neighbours);
  s.neighbours.acknowledge_queue_input = [db = state.db, events = state.events.get(), trace = state.trace_store](
                                             std::string session, services::run_store::RunEventContext context,
                                             std::string input) {
    return services::session_queue::acknowledge_and_publish(db, events, trace, std::move(session),
                                                            std::move(context.lease), std::move(input));
  };
  // The launch prepares each session's runtime (endpoint, model, MCP servers, views) before the
  // agent starts; MCP servers that run on Node use the provisioned one.
  const sidecar::SidecarService* sidecar = state.sidecar.get();
  auto node_program = [sidecar]() -> std::optional<std::filesystem::path> {
    if (!sidecar) return std::nullopt;
    auto node = sidecar->binary_path("node");
    if (!node) return std::nullopt;
    return *node;
  };
  // The extension registry's views: made before the project table that fixes its consumer.
  std::shared_ptr<acp::RuntimeExtensions> extensions;
  std::shared_ptr<acp::RuntimeExperts> experts;
  if (auto claude_dir = services::extensions::app_claude_dir(); claude_dir) {
    experts = std::make_shared<AppRuntimeExperts>(state.db, *state.runtime, *claude_dir);
    extensions = std::make_shared<AppRuntimeExtensions>(state.db, *state.runtime, state.timeouts,
                                                        std::move(*claude_dir), state.project_skills);
  }
  // The pool's project slots are the project skills' table, so both see one entry per project.
  auto prep = acp::PreparationServices::for_app(
      state.db, *state.runtime, state.timeouts, std::move(node_program), std::move(extensions),
      state.project_skills ? state.project_skills->projects : nullptr);
  if (prep) {
    prep->rules = std::make_shared<ComposedRules>(state.db, state.runtime);
    if (experts) prep->experts = std::move(experts);
    prep->credentials = std::make_shared<AppRuntimeCredentials>(state.db);
    s.preparer = acp::snapshot_runtime_preparer(std::move(*prep));
  } else {
    // Without a home folder there is no agent configuration root to lay views out in; sessions
    // still start, with the plain preparation.
    log_target(kShellTarget)->warn("Runtime preparation unavailable error={}", prep.error().text());
  }
  state.acp_launcher = acp::ConnectionLauncher::create(state.acp_pool, std::move(s));
  install_queue_dispatcher(state);
  return {};
}

// 7. Start-up reconciliation: interrupted queues are paused, then every open run and open
// maintenance operation is reserved in the pool. While the block stays, the execution list
// repeats this.
Status reconcile_startup_executions(AppState& state) {
  const auto report = state.runtime->block_on(
      services::run_store::reconcile_startup_executions_reported(state.db, *state.execution_pool));
  // Which record stopped it: the log is where a damaged row is found again.
  const std::string error = report.error ? report.error->text() : std::string();
  switch (report.outcome) {
    case services::run_store::StartupReconciliation::reconciled:
      break;
    case services::run_store::StartupReconciliation::checkpoints_unavailable:
      log_target(kShellTarget)
          ->warn("Startup execution checkpoints unavailable; admissions remain blocked error={}", error);
      break;
    case services::run_store::StartupReconciliation::reservations_refused:
      log_target(kShellTarget)->warn("Startup execution reservations require recovery error={}", error);
      break;
  }
  return {};
}

// 8. The trace store; its recorder waits for the start signal of step 16.
Status create_trace_store(AppState& state) {
  state.trace_store =
      services::TraceStore::create(state.runtime->executor(), state.db, *state.events);
  return {};
}

// 9. The capability server's settings of older releases move to their present places; a
// failure is logged and start-up goes on (the rows stay, so the next start tries again).
Status migrate_legacy_lumidex_settings(AppState& state) {
  auto& store = lumidex::LumidexConfigStore::process();
  const std::string path = store.path().value_or(std::filesystem::path()).string();
  auto migrated = state.runtime->block_on(lumidex::migrate_legacy_capability_settings(*state.db, store));
  if (!migrated)
    log_target("extensions")->warn("Legacy Lumidex MCP settings migration failed error={}", migrated.error().text());
  else if (*migrated)
    log_target("extensions")->info("Migrated legacy Lumidex MCP settings to configuration file path={}", path);
  else
    log_target("extensions")->info("No legacy Lumidex MCP settings required migration path={}", path);
  return {};
}

// 10. The sign-in state.
Status load_sign_in_state(AppState& state) {
  auto auth = state.runtime->block_on(state.db->load_auth_session());
  if (!auth) return fatal(kFatalAuth, auth.error());
  state.auth = std::make_shared<services::AuthService>(std::move(*auth));
  // The account services' addresses, read once: what is unset or rejected stays off.
  state.account = std::make_shared<services::AccountState>();
  state.account->addresses = services::ServiceAddresses::from_environment(state.app_data_dir);
  for (const auto& problem : state.account->addresses.problems) log_target("auth")->warn("{}", problem);
  return {};
}

// 11-12. The device-report service, from the launch time the process entry took and the
// primary monitor as it is now.
Status create_device_service(AppState& state) {
  platform::MonitorInfo monitor;
  std::optional<platform::MonitorInfo> read;
  // Reading the monitor initialises GTK; a headless run must not pay for that.
  if (!state.headless && platform::primary_monitor(monitor)) read = monitor;
  ScreenFacts screen = screen_facts(read);
  services::DeviceStartFacts facts;
  facts.launch_time_ms = state.launch_time_ms;
  facts.app_id = kAppIdentifier;
  facts.app_version = CORVANE_VERSION;
  facts.screen_resolution = std::move(screen.resolution);
  facts.scale_factor = screen.scale_factor;
  services::DeviceServiceLinks links;
  links.endpoint = services::DeviceReportEndpoint::from_env();
  links.http = &state.http();
  links.runtime = state.runtime;
  links.timeouts = state.timeouts;
  state.device_service = std::make_shared<services::DeviceService>(std::move(facts), std::move(links));
  return {};
}

// 13.
Status create_token_reporter(AppState& state) {
  state.token_reporter = std::make_shared<services::TokenReporter>(
      CORVANE_VERSION, services::TokenEndpoint::from_env(), &state.http(), state.timeouts);
  state.usage_uploads = commands::make_usage_uploads(state);
  return {};
}

// 16. AppState is complete: the recorder may start writing.
Status start_trace_recorder(AppState& state) {
  state.trace_store->start();
  return {};
}

// Steps 14 and 17 create empty states that cannot fail.
template <auto Member, class T>
Status create_empty(AppState& state) {
  state.*Member = std::make_shared<T>();
  return {};
}

// The host actions waiting for the window, empty; their events go to the window's sink.
Status create_host_action_broker(AppState& state) {
  state.host_actions = std::make_shared<chat::host_actions::HostActionBroker>(state.events.get());
  // Agents that take no extension request reach the same actions as tools (none without the
  // window server: there is no loopback port to offer).
  if (state.window_server && state.runtime) {
    auto tools = chat::host_actions::HostToolsServer::create(
        state.runtime->executor(),
        state.window_server->origin() + std::string(chat::host_actions::kHostToolsPath));
    state.window_server->set_service(
        std::string(chat::host_actions::kHostToolsPath),
        [tools](shell::ServiceRequest request, shell::ServiceReply reply) {
          tools->serve(std::move(request), [reply](shell::ServiceResponse r) { reply.send(std::move(r)); });
        });
    state.host_tools = std::move(tools);
  }
  return {};
}

Status resolve_legacy_roots(AppState& state) {
  state.legacy_roots = std::make_shared<const services::legacy_import::LegacySyncRoots>(
      services::legacy_import::resolve_legacy_roots());
  return {};
}

namespace pf = services::project_files;

// Terminal output goes to the window through the state's event sink, which outlives it.
Status create_terminal_manager(AppState& state) {
  state.terminals = std::make_shared<services::terminal::TerminalManager>(state.events.get());
  return {};
}

constexpr SetupStep kSetupSteps[] = {
    {"app data folder", make_app_data_dir},
    {"sidecar", create_sidecar},
    {"lumidex environments", load_lumidex_environments},
    {"database", open_database},
    {"connection pool", create_connection_pool},
    {"startup reconciliation", reconcile_startup_executions},
    {"trace store", create_trace_store},
    {"project skills",
     create_empty<&AppState::project_skills, services::extensions::ProjectSkillsState>},
    {"connection launcher", create_connection_launcher},
    {"legacy lumidex settings", migrate_legacy_lumidex_settings},
    {"sign-in state", load_sign_in_state},
    {"device service", create_device_service},
    {"token reporter", create_token_reporter},
    {"legacy roots", resolve_legacy_roots},
    {"project file watch", create_empty<&AppState::project_file_watch, pf::ProjectFileWatchState>},
    {"project files", create_empty<&AppState::project_files, pf::ProjectFileState>},
    {"native file drops", create_empty<&AppState::native_file_drops, pf::NativeFileDrops>},
    {"updater", features::start_updates},
    {"marketplace map",
     create_empty<&AppState::marketplace_map, services::marketplace::MarketplaceMap>},
    // (The connection pool's lock was made with the pool, in step 6.)
    {"permission rules",
     create_empty<&AppState::permission_rules, chat::permissions::PermissionRuleSet>},
    {"host actions", create_host_action_broker},
    {"gateway", create_gateway},
    {"connection shared list", create_empty<&AppState::connection_shared_list,
                                            services::connection_pool::ConnectionSharedList>},
    {"trace recorder start", start_trace_recorder},
    {"terminal manager", create_terminal_manager},
};

}  // namespace

void install_queue_dispatcher(AppState& state) {
  chat::queue::QueueDispatchServices s;
  s.db = state.db;
  s.pool = state.acp_pool;
  s.trace = state.trace_store;
  s.events = state.events.get();
  s.runtime = state.runtime;
  // The start-of-turn review's git calls get the same named wait as the git views.
  if (state.timeouts)
    s.git_limits.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(state.timeouts->get("git.command", s.git_limits.timeout));
  s.queue_feature_on = commands::FeatureFlags::get().queue;
  s.dispatch = commands::dispatch_services(state);
  state.queue_dispatcher = std::make_shared<chat::queue::QueueDispatcher>(std::move(s));
}

void fill_compaction_neighbours(AppState& state, acp::worker::WorkerNeighbours& n) {
  n.finish_compaction_run = compaction_reporting(state).finish_compaction_run;
}

void fill_steering_neighbours(AppState& state, acp::worker::WorkerNeighbours& n) {
  const chat::steering::SteeringServices steering{state.db, state.events.get(), state.trace_store};
  n.claim_steering = [steering](services::run_store::RunLease lease, std::string input) {
    return chat::steering::claim_steering(steering, std::move(lease), std::move(input));
  };
  n.build_steering_prompt = &acp::worker::build_steering_prompt;
  // The input back at the head of the queue goes out as the next prompt once the run has closed:
  // the queue's dispatcher is started (and told) here, since nothing else may have started it.
  n.return_steering = [steering, owner = &state](std::string session, services::run_store::RunLease lease,
                                                 std::string input) -> Task<Status> {
    Status back =
        co_await chat::steering::return_steering(steering, std::move(session), std::move(lease), std::move(input));
    if (back) co_await commands::wake_queue_dispatcher(*owner);
    co_return back;
  };
}

acp::events::NotificationSeams worker_notification_seams(AppState& state) {
  acp::events::NotificationSeams seams;
  seams.compaction_notice = acp::compaction::compaction_notice_seam(compaction_reporting(state));
  seams.store_background_result = [db = state.db](std::string session, nlohmann::json value) {
    return services::background_results::store_background_result(db, std::move(session), std::move(value));
  };
  seams.store_agent_cycle = [db = state.db](std::string session, nlohmann::json value, nlohmann::json blocks) {
    return services::background_results::store_background_result(db, std::move(session), std::move(value),
                                                                  std::move(blocks));
  };
  seams.acknowledge_steering = [steering = chat::steering::SteeringServices{state.db, state.events.get(),
                                                                             state.trace_store}](
                                   std::string session, services::run_store::RunEventContext context,
                                   std::string input) {
    return chat::steering::acknowledge_steering(steering, std::move(session), std::move(context), std::move(input));
  };
  seams.chat_notice = [db = state.db, events = state.events.get()](std::string session, std::string text) -> Task<void> {
    auto saved = co_await db->run([session, text](services::db::Connection& c) {
      return services::db::save_chat_notice(c, session, text);
    });
    if (!saved) {
      log_target(kShellTarget)->warn("Saving an agent notice into the chat failed error={}", saved.error().text());
      co_return;
    }
    if (*saved && events) events->emit(acp::worker::kChatNoticeEvent, (*saved)->to_json());
  };
  return seams;
}

std::span<const SetupStep> setup_steps() { return kSetupSteps; }

ScreenFacts screen_facts(const std::optional<platform::MonitorInfo>& monitor) {
  ScreenFacts out;
  if (!monitor) return out;
  if (monitor->width > 0 && monitor->height > 0)
    out.resolution = fmt::format("{}x{}", monitor->width, monitor->height);
  if (std::isfinite(monitor->scale) && monitor->scale > 0) out.scale_factor = monitor->scale;
  return out;
}

Result<SetupOutcome> setup_app(AppState& state, std::vector<platform::SubmenuSpec> menu,
                               StartupTrace* trace) {
  auto traced = [trace](std::string_view name) {
    if (trace) trace->step(name);
  };
  for (const SetupStep& step : setup_steps()) {
    if (Status done = step.run(state); !done) return std::move(done).error();
    traced(step.name);
  }

  // 18-19.
  SetupOutcome outcome;
  outcome.tasks = start_launch_tasks(state);
  traced("launch tasks");
  outcome.main_window = create_main_window(state, std::move(menu));
  traced("main window settings");
  return outcome;
}

}  // namespace corvane::app
