// The session worker's start-up: from initialize to a ready session (see worker.h).
#include <algorithm>

#include "acp/startup/readiness_wait.h"
#include "acp/events/update_mapping.h"
#include "acp/worker/worker_impl.h"
#include "core/event_sink.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/endpoints/model_catalog.h"
#include "services/endpoints/session_selection.h"
#include "services/redaction/redactor.h"
#include "services/run_store/legs.h"
#include "services/run_store/run_queries.h"

namespace corvane::acp::worker {

using events::AcpEvent;
using jsonrpc::RpcResult;
using nlohmann::json;

namespace {

// The agent's session modes: the one in which it decides permissions itself, and the one in
// which it asks before every tool that changes something.
constexpr std::string_view kAgentDecidesMode = "auto";
constexpr std::string_view kAlwaysAskMode = "default";

}  // namespace

void Worker::stage(std::string_view name, std::string_view status) {
  if (status == "started") open_stage_ = std::string(name);
  if (status != "started" && open_stage_ == name) open_stage_.reset();
  if (p_.startup.stage) p_.startup.stage(name, status);
}

void Worker::close_open_stage() {
  if (open_stage_ && p_.startup.stage) p_.startup.stage(*open_stage_, "unfinished");
  open_stage_.reset();
}

Status Worker::readiness(int node) {
  if (!p_.startup.signal_readiness) return Status();
  return p_.startup.signal_readiness(node);
}

Task<RpcResult<void>> Worker::start_up() {
  WorkerStartup& s = p_.startup;
  if (auto bad = project_directory_unavailable(s.project_dir)) co_return worker_error(*bad);
  auto history = history_gate(s.history);
  if (!history) co_return std::move(history).error();
  history_id_ = *history;
  if (history_id_ && check_nonblank_text(history_id_) == NonblankKind::Blank) {
    co_return worker_error(kHistoryUnavailable);
  }
  history_forgotten_ = s.history_forgotten && !history_id_;

  if (auto st = co_await initialize_agent(); !st) co_return st;
  if (auto st = co_await authenticate(); !st) co_return st;
  const std::string cwd = s.cwd.value_or(s.project_dir);
  logger()->debug("ACP session cwd cwd={}", cwd);
  stage("resources", "started");
  stage("resources", "completed");

  auto session = history_id_ ? co_await load_agent_session(cwd) : co_await open_agent_session(cwd);
  if (!session) co_return std::move(session).error();
  logger()->debug("ACP session ready session_id={}", session->id);
  p_.cells->set_acp_session_id(session->id);
  if (history_forgotten_) co_await record_forgotten_history();
  if (auto st = co_await leave_agent_decides_mode(*session); !st) co_return st;
  announce_model_list(*session);

  // The replay of a restored session never reaches the window.
  if (history_id_) {
    stage("replay_drain", "started");
    std::size_t drained = co_await drain_replay();
    if (drained > 0) {
      logger()->warn("Drained LoadSession replay events before ready signal drained={}", drained);
    }
    stage("replay_drain", "completed");
  }
  if (!readiness(1)) co_return worker_error(kSessionReadinessFailed);
  if (auto st = co_await apply_model_override(session->id); !st) co_return st;

  if (!readiness(2) || !readiness(3)) co_return worker_error(kActivationFailed);
  // The connection is ready before anyone is told so: a model switch woken by the ready signal
  // asks the connection at once and must not find it still starting.
  p_.cells->set_ready();
  if (s.progress) s.progress("ready");
  out_.compaction_capability(p_.shared.native_compaction_supported());
  stage("ready", "started");
  stage("ready", "completed");
  co_await read_turn_base();
  co_return RpcResult<void>();
}

Task<RpcResult<void>> Worker::initialize_agent() {
  stage("initialize", "started");
  logger()->debug("Sending ACP initialize");
  auto init = co_await client().initialize(p_.startup.gateway_credentials.has_value(), limits_.initialize);
  if (!init) {
    if (init.error().local == jsonrpc::LocalFailure::TimedOut) {
      logger()->warn("ACP initialize timed out");
      co_return worker_error(kInitializeTimedOut);
    }
    logger()->warn("ACP initialize failed error={}", init.error().text());
    co_return std::move(init).error();
  }
  initialize_ = std::move(*init);
  const auto& caps = initialize_.agent_capabilities;
  p_.shared.flags->steering_supported.store(caps.corvane.steering);
  p_.shared.flags->input_ack_supported.store(caps.corvane.input_ack);
  p_.shared.flags->session_steering_supported.store(initialize_.offers_session_steering());
  const bool standard_compaction = !caps.corvane.compaction && initialize_.reports_standard_compaction();
  p_.shared.flags->standard_compaction_reports.store(standard_compaction);
  p_.shared.flags->native_compaction_supported.store(caps.corvane.compaction || standard_compaction);
  logger()->info("Agent capabilities load_session={} session_caps={}", caps.load_session,
                 caps.session_capabilities.dump());
  stage("initialize", "completed");
  if (!readiness(0)) co_return worker_error(kInitializeReadinessFailed);
  out_.status(idle_route(), "connected");
  co_return RpcResult<void>();
}

Task<RpcResult<void>> Worker::authenticate() {
  const auto& credentials = p_.startup.gateway_credentials;
  if (!credentials) co_return RpcResult<void>();
  if (!initialize_.offers_auth_method(protocol::kGatewayAuthMethod)) {
    logger()->warn(
        "Agent did not offer 'gateway' auth method; credentials will not be injected "
        "auth_methods={}",
        json(initialize_.auth_method_ids()).dump());
    co_return worker_error(kGatewayAuthUnavailable);
  }
  stage("authenticate", "started");
  logger()->info("Sending gateway authenticate request base_url={}",
                 services::redact_diagnostic_text(credentials->base_url));
  auto auth = co_await client().authenticate(std::string(protocol::kGatewayAuthMethod), credentials,
                                             limits_.session_setup);
  if (!auth) {
    logger()->warn("Gateway authenticate failed error={}", auth.error().text());
    co_return std::move(auth).error();
  }
  logger()->info("Gateway authenticate accepted");
  stage("authenticate", "completed");
  co_return RpcResult<void>();
}

Task<RpcResult<Worker::AgentSession>> Worker::open_agent_session(const std::string& cwd) {
  const WorkerStartup& s = p_.startup;
  stage("session_new", "started");
  SessionServers servers = session_servers(s, initialize_.agent_capabilities.mcp_http);
  auto created = co_await client().new_session(cwd, std::move(servers.mcp_servers), s.additional_directories,
                                               std::move(servers.session_meta), limits_.session_setup);
  if (!created) co_return std::move(created).error();
  stage("session_new", "completed");
  // A new agent conversation holds nothing yet: before its first report its size is known to be
  // none, so a switch or a capacity check of a session whose earlier messages never reached an
  // agent is not refused for want of a figure.
  if (p_.shared.context_usage) p_.shared.context_usage->record(0, 0, std::nullopt);
  co_return AgentSession{created->session_id, created->config_options, created->modes};
}

Task<RpcResult<Worker::AgentSession>> Worker::load_agent_session(const std::string& cwd) {
  const WorkerStartup& s = p_.startup;
  if (!initialize_.agent_capabilities.load_session) {
    if (s.progress_failed) s.progress_failed(kRestoreUnsupported);
    co_return worker_error(kRestoreUnsupported);
  }
  if (s.progress) s.progress("restoring");
  logger()->info("Loading existing ACP session stored_sid={}", *history_id_);
  stage("session_load", "started");
  SessionServers servers = session_servers(s, initialize_.agent_capabilities.mcp_http);
  auto loaded =
      co_await client().load_session(*history_id_, cwd, std::move(servers.mcp_servers), s.additional_directories,
                                     std::move(servers.session_meta), limits_.session_setup);
  if (!loaded) {
    // The agent holds no conversation under that id (its session folder is gone, or the id
    // never reached it): the chat goes on with a new one and says what the agent forgot.
    if (loaded.error().local == jsonrpc::LocalFailure::None &&
        loaded.error().code == jsonrpc::kResourceNotFound) {
      logger()->warn(
          "The agent holds no conversation under the stored session; starting a new one instance={} "
          "runtime_generation={} stored_sid={}",
          p_.shared.instance_id, s.generation, *history_id_);
      stage("session_load", "unfinished");
      history_id_.reset();
      history_forgotten_ = true;
      co_return co_await open_agent_session(cwd);
    }
    const std::string text = loaded.error().text();
    if (is_billing_error(text)) {
      logger()->warn(
          "ACP session/load failed due to upstream billing instance={} runtime_generation={} "
          "stage=session/load",
          p_.shared.instance_id, s.generation);
    } else {
      logger()->warn(
          "ACP history restore failed; original association retained instance={} "
          "runtime_generation={} stage=session/load",
          p_.shared.instance_id, s.generation);
    }
    co_return worker_error(load_failure_text(text));
  }
  stage("session_load", "completed");
  co_return AgentSession{*history_id_, loaded->config_options, loaded->modes};
}

// The chat keeps the notice as its own message, once; the window is sent the stored message. A
// notice that cannot be stored still reaches the window, as the session's error.
Task<void> Worker::record_forgotten_history() {
  if (!p_.services.db) co_return;
  auto saved = co_await p_.services.db->run([sid = p_.session_id](services::db::Connection& c) {
    return services::db::save_chat_notice(c, sid, kHistoryForgottenNotice);
  });
  if (!saved) {
    logger()->warn("Saving the notice of the forgotten history failed error={}", saved.error().text());
    out_.error(idle_route(), kHistoryForgottenNotice);
    co_return;
  }
  if (*saved && p_.services.events) p_.services.events->emit(kChatNoticeEvent, (*saved)->to_json());
}

// In its own "auto" mode the agent decides its permissions itself, with a check that needs
// its vendor's service: against the user's endpoint it runs tools unasked or refuses them.
// Corvane asks the user (and applies the user's rules), so such a session is switched to the
// mode that always asks before it can take a prompt; a mode the project chose stays.
Task<RpcResult<void>> Worker::leave_agent_decides_mode(const AgentSession& session) {
  const auto& modes = session.modes;
  if (!modes || modes->current_mode_id != kAgentDecidesMode ||
      std::none_of(modes->available_modes.begin(), modes->available_modes.end(),
                   [](const protocol::SessionMode& m) { return m.id == kAlwaysAskMode; })) {
    co_return RpcResult<void>();
  }
  stage("set_mode", "started");
  auto switched = co_await client().set_mode(session.id, std::string(kAlwaysAskMode), limits_.session_setup);
  if (!switched) {
    logger()->warn("Switching the agent session to the asking mode failed error={}", switched.error().text());
    co_return std::move(switched).error();
  }
  logger()->info("Agent session switched from mode {} to {}", kAgentDecidesMode, kAlwaysAskMode);
  stage("set_mode", "completed");
  co_return RpcResult<void>();
}

void Worker::announce_model_list(const AgentSession& session) {
  if (!session.config_options) return;
  auto model = events::model_options_from_config(*session.config_options);
  if (!model) return;
  std::vector<std::string> ids;
  for (const auto& m : model->models) ids.push_back(m.id);
  logger()->warn("Model list ready from config_options current={} count={} model_ids={}",
                 model->current, model->models.size(), json(ids).dump());
  current_model_ = model->current;
  if (p_.shared.context_usage) p_.shared.context_usage->model_confirmed(model->current);
  out_.emit(idle_route(), AcpEvent{AcpEvent::ModelListReady{
                              model->models, services::endpoints::normalize_model_id(model->current)}});
}

// Counts and discards what the agent replays until it has been quiet for the limit.
Task<std::size_t> Worker::drain_replay() {
  std::size_t drained = 0;
  for (;;) {
    auto next = co_await timeout(limits_.replay_quiet, inbox().recv());
    if (!next || !*next) break;
    ++drained;
  }
  co_return drained;
}

Task<RpcResult<void>> Worker::apply_model_override(const std::string& acp_session_id) {
  const WorkerStartup& s = p_.startup;
  logger()->warn("Checking model override after session creation model_override={}",
                 s.model_override.value_or("<none>"));
  if (!s.model_override) co_return RpcResult<void>();
  auto [agent_id, base_id] = services::endpoints::agent_model_ids(s.endpoint_models, *s.model_override);
  if (acp_session_id.empty() || !needs_model_switch(agent_id, current_model_)) co_return RpcResult<void>();
  stage("set_model", "started");
  logger()->warn("Sending SetSessionConfigOptionRequest for model model={} stored={}", agent_id,
                 *s.model_override);
  auto answer = co_await client().set_config_option(acp_session_id, "model", agent_id, limits_.session_setup);
  if (answer) {
    logger()->warn("SetModel after session creation succeeded model={}", agent_id);
    current_model_ = agent_id;
    if (p_.shared.context_usage) p_.shared.context_usage->model_confirmed(agent_id);
    out_.session_config_trace(nullptr, *s.model_override);
    out_.emit(idle_route(), AcpEvent{AcpEvent::ModelChanged{base_id, base_id}});
    stage("set_model", "completed");
    co_return RpcResult<void>();
  }
  logger()->warn("SetModel after session creation failed error={} model={} stored={}", answer.error().text(),
                 agent_id, *s.model_override);
  // A restored session goes on with the model it had: the window is told the switch failed.
  if (!history_id_) co_return std::move(answer).error();
  out_.error(idle_route(), "Failed to switch model to " + *s.model_override + ": " + answer.error().text());
  stage("set_model", "completed");
  co_return RpcResult<void>();
}

Task<void> Worker::read_turn_base() {
  if (!p_.services.db) co_return;
  auto base = co_await services::run_store::next_turn_number(p_.services.db, p_.session_id);
  turn_base_ = base && *base > 0 ? static_cast<std::uint64_t>(*base) : 0;
}

}  // namespace corvane::acp::worker
