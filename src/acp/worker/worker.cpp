#include "acp/worker/worker.h"

#include <boost/asio/this_coro.hpp>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>
#include <utility>

#include "acp/connection/readiness_wait.h"
#include "acp/events/emission.h"
#include "acp/events/shared_state.h"
#include "acp/events/update_mapping.h"
#include "acp/protocol/client.h"
#include "acp/worker/support.h"
#include "acp/worker/worker_events.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/uuid.h"
#include "services/diagnostics/operation_records.h"
#include "services/endpoints/model_catalog.h"
#include "services/endpoints/session_selection.h"
#include "services/redaction/redactor.h"
#include "services/run_store/legs.h"
#include "services/run_store/managed_run.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/chat_phase.h"
#include "services/trace_store/input_trace.h"

namespace corvane::acp::worker {

using events::AcpEvent;
using events::AcpSharedState;
using jsonrpc::PendingResponse;
using jsonrpc::RpcError;
using jsonrpc::RpcResult;
using nlohmann::json;
using nlohmann::ordered_json;
using protocol::InboxItem;
using services::run_store::ManagedRun;
using services::run_store::RunCheckpoint;
using Route = events::AcpSharedState;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log_target("corvane::acp::worker");
  return log;
}

constexpr const char* kNotPending = "NOT_PENDING: 请求已经回答、取消或过期";
// The agent's session modes: the one in which it decides permissions itself, and the one in
// which it asks before every tool that changes something.
constexpr std::string_view kAgentDecidesMode = "auto";
constexpr std::string_view kAlwaysAskMode = "default";

// The prompt response as the worker needs it: the stop reason as received (an unknown one
// is an outcome, not a broken answer), the token counts when the agent gave both of the
// counts, and the `_meta`.
struct PromptAnswer {
  std::string stop_reason;
  std::optional<events::TokenUsage> usage;
  std::optional<json> meta;
};

std::optional<std::uint64_t> counter(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Result<PromptAnswer> read_prompt_answer(const json& v) {
  if (!v.is_object()) return Error::plain("prompt response is not an object");
  auto reason = v.find("stopReason");
  if (reason == v.end() || !reason->is_string()) {
    return Error::plain("prompt response has no stopReason");
  }
  PromptAnswer a;
  a.stop_reason = reason->get<std::string>();
  if (auto usage = v.find("usage"); usage != v.end() && usage->is_object()) {
    auto in = counter(*usage, "inputTokens");
    auto out = counter(*usage, "outputTokens");
    if (in && out) a.usage = events::TokenUsage{*in, *out, counter(*usage, "cachedReadTokens")};
  }
  if (auto meta = v.find("_meta"); meta != v.end() && meta->is_object()) a.meta = *meta;
  return a;
}

json usage_json(const std::optional<events::TokenUsage>& usage) {
  if (!usage) return nullptr;
  json u = {{"inputTokens", usage->input_tokens}, {"outputTokens", usage->output_tokens}};
  if (usage->cache_tokens) u["cacheTokens"] = *usage->cache_tokens;
  return u;
}

events::AcpStopReason stop_reason_of(const std::string& name) {
  auto r = events::read_stop_reason(json(name));
  return r ? *r : events::AcpStopReason::Unknown;
}

std::string path_env() {
  const char* p = std::getenv("PATH");
  if (!p || !is_valid_utf8(p)) return {};
  return p;
}

// One prompt request of the turn still to answer, with the input it carries ("" for a prompt
// without one).
struct InFlight {
  PendingResponse response;
  std::string identity;
};

enum class DrainKind { Drained, Failed, Interrupted };
struct DrainOutcome {
  DrainKind kind = DrainKind::Interrupted;
  std::string detail;  // the error's text, or the interrupt reason
};

// Reports a turn whose worker went away in the middle of it.
class PromptTaskGuard {
 public:
  PromptTaskGuard(WorkerOutput* out, Route route, std::shared_ptr<ConnectionCells> cells)
      : out_(out), route_(std::move(route)), cells_(std::move(cells)) {}
  PromptTaskGuard(const PromptTaskGuard&) = delete;
  ~PromptTaskGuard() {
    if (!armed_) return;
    armed_ = false;
    cells_->turn_active.store(false);
    out_->error(route_, kTurnInterrupted);
    out_->status(route_, "disconnected");
    out_->worker_trace("prompt_task_interrupted");
  }
  void disarm() {
    if (armed_) cells_->turn_active.store(false);
    armed_ = false;
  }
  bool armed() const { return armed_; }

 private:
  WorkerOutput* out_;
  Route route_;
  std::shared_ptr<ConnectionCells> cells_;
  bool armed_ = true;
};

// Closes the turn's host-action gate when the turn ends (whatever way): only this turn's, so a
// late guard never lowers a newer turn's gate.
class HostActionTurnGuard {
 public:
  HostActionTurnGuard(std::shared_ptr<ConnectionCells> cells, std::uint64_t sequence,
                      std::function<void()> cancel, std::function<void(std::uint64_t)> end_turn)
      : cells_(std::move(cells)),
        sequence_(sequence),
        cancel_(std::move(cancel)),
        end_turn_(std::move(end_turn)) {}
  HostActionTurnGuard(const HostActionTurnGuard&) = delete;
  ~HostActionTurnGuard() {
    if (end_turn_) {
      end_turn_(sequence_);
      return;
    }
    std::uint64_t word = cells_->host_action_turn.load();
    while ((word >> 2) == sequence_ && (word & 3) != 0 &&
           !cells_->host_action_turn.compare_exchange_weak(word, word & ~std::uint64_t{3})) {
    }
    if (cancel_) cancel_();
  }

 private:
  std::shared_ptr<ConnectionCells> cells_;
  std::uint64_t sequence_;
  std::function<void()> cancel_;
  std::function<void(std::uint64_t)> end_turn_;
};

class Worker {
 public:
  explicit Worker(WorkerParams p)
      : p_(std::move(p)),
        out_(notification_context(p_), p_.shared, p_.session_id),
        rng_(std::random_device{}()) {
    if (!p_.services.timeouts) p_.services.timeouts = std::make_shared<Timeouts>();
  }

  static events::NotificationContext notification_context(WorkerParams& p) {
    events::NotificationContext c;
    c.events = p.services.events;
    c.trace = p.services.trace.get();
    c.run_store = p.services.runs.get();
    if (p.services.runs) c.legacy = services::run_store::legacy_question_calls(*p.services.runs);
    c.seams = p.services.notification_seams;
    if (!c.seams.acknowledge_queue) c.seams.acknowledge_queue = p.services.neighbours.acknowledge_queue_input;
    return c;
  }

  Task<RpcResult<void>> run() {
    auto started = co_await start_up();
    if (!started) {
      close_open_stage();
      co_await cancel_permissions();
      co_return std::move(started).error();
    }
    co_await idle_loop();
    // A worker that ends without closing its session (a lost agent, a failed turn) leaves
    // nothing waiting for the user either.
    if (!session_closed_) co_await cancel_permissions();
    co_return RpcResult<void>();
  }

 private:
  // ---- helpers -------------------------------------------------------------------------------

  Duration limit(const char* name, Duration dflt) const {
    return p_.services.timeouts->get(name, dflt);
  }
  protocol::AcpClient& client() { return *p_.client; }
  protocol::SessionInbox& inbox() { return p_.client->inbox(); }
  const Route& idle_route() const { return p_.shared; }

  void stage(std::string_view name, std::string_view status) {
    if (status == "started") open_stage_ = std::string(name);
    if (status != "started" && open_stage_ == name) open_stage_.reset();
    if (p_.startup.stage) p_.startup.stage(name, status);
  }
  void close_open_stage() {
    if (open_stage_ && p_.startup.stage) p_.startup.stage(*open_stage_, "unfinished");
    open_stage_.reset();
  }
  Status readiness(int node) {
    if (!p_.startup.signal_readiness) return Status();
    return p_.startup.signal_readiness(node);
  }

  services::StopCommandConnection stop_connection(const Route& route) const {
    services::StopCommandConnection c;
    c.current_input_id = route.input_id;
    c.runtime_instance_id = p_.shared.instance_id;
    if (route.managed_run) {
      auto lease = route.managed_run->lease();
      c.run_id = lease.run_id;
      c.leg_id = lease.leg_id;
    }
    return c;
  }
  services::DiagnosticContext diagnostic_context() const {
    if (p_.shared.diagnostic_context) return *p_.shared.diagnostic_context;
    services::DiagnosticContext c;
    c.instance = p_.shared.instance_id;
    c.generation = p_.startup.generation;
    return c;
  }

  // The next inbox item; once the inbox has ended every take is the closed-stream error.
  std::optional<InboxItem> take_inbox() {
    if (auto item = inbox().try_pop()) return item;
    if (inbox().ended()) {
      return InboxItem::stream_error(RpcError::internal(
          std::string(protocol::kSessionChannelClosed), jsonrpc::LocalFailure::Closed));
    }
    return std::nullopt;
  }
  static std::string item_error_text(const InboxItem& item) {
    return item.error ? item.error->text() : std::string(protocol::kSessionChannelClosed);
  }

  bool commands_ended() const { return p_.commands.is_closed() && p_.commands.size() == 0; }

  // A model switch on the agent, bounded so that the loops keep serving Stop and their timers.
  Task<Status> switch_agent_model(const std::string& acp_session_id, const std::string& agent_id) {
    auto answer = co_await client().set_config_option(acp_session_id, "model", agent_id,
                                                      limit(services::endpoints::kLiveSwitchTimeoutName,
                                                            services::endpoints::kLiveSwitchTimeout));
    if (!answer) {
      if (answer.error().local == jsonrpc::LocalFailure::TimedOut) {
        co_return Error::plain(kModelSwitchTimedOut);
      }
      co_return Error::plain(answer.error().text());
    }
    co_return Status();
  }

  // ---- start-up --------------------------------------------------------------------------------

  Task<RpcResult<void>> start_up() {
    WorkerStartup& s = p_.startup;
    if (auto bad = project_directory_unavailable(s.project_dir)) co_return worker_error(*bad);

    auto history = history_gate(s.history);
    if (!history) co_return std::move(history).error();
    history_id_ = *history;
    if (history_id_ && check_nonblank_text(history_id_) == NonblankKind::Blank) {
      co_return worker_error(kHistoryUnavailable);
    }

    // initialize
    stage("initialize", "started");
    logger()->debug("Sending ACP initialize");
    const Duration init_limit =
        ready_timeout_from_env().value_or(limit(protocol::kInitializeTimeoutName, protocol::kInitializeTimeout));
    // The later start-up requests are bounded alike: a preheated session has nobody waiting.
    const Duration setup_limit =
        ready_timeout_from_env().value_or(limit(protocol::kSessionSetupTimeoutName, protocol::kSessionSetupTimeout));
    auto init = co_await client().initialize(s.gateway_credentials.has_value(), init_limit);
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
    p_.shared.flags->native_compaction_supported.store(caps.corvane.compaction);
    logger()->info("Agent capabilities load_session={} session_caps={}", caps.load_session,
                   caps.session_capabilities.dump());
    stage("initialize", "completed");
    if (!readiness(0)) co_return worker_error(kInitializeReadinessFailed);
    out_.status(idle_route(), "connected");

    // authenticate
    if (s.gateway_credentials) {
      if (!initialize_.offers_auth_method(protocol::kGatewayAuthMethod)) {
        logger()->warn(
            "Agent did not offer 'gateway' auth method; credentials will not be injected "
            "auth_methods={}",
            json(initialize_.auth_method_ids()).dump());
        co_return worker_error(kGatewayAuthUnavailable);
      }
      stage("authenticate", "started");
      logger()->info("Sending gateway authenticate request base_url={}",
                     services::redact_diagnostic_text(s.gateway_credentials->base_url));
      auto auth = co_await client().authenticate(std::string(protocol::kGatewayAuthMethod),
                                                 s.gateway_credentials, setup_limit);
      if (!auth) {
        logger()->warn("Gateway authenticate failed error={}", auth.error().text());
        co_return std::move(auth).error();
      }
      logger()->info("Gateway authenticate accepted");
      stage("authenticate", "completed");
    }

    const std::string cwd = s.cwd.value_or(s.project_dir);
    logger()->debug("ACP session cwd cwd={}", cwd);
    stage("resources", "started");
    stage("resources", "completed");

    // the agent session
    std::optional<std::vector<protocol::SessionConfigOption>> config_options;
    std::optional<protocol::SessionModeState> modes;
    std::string acp_session_id;
    if (!history_id_) {
      stage("session_new", "started");
      auto created = co_await client().new_session(cwd, s.mcp_servers, s.session_meta, setup_limit);
      if (!created) co_return std::move(created).error();
      stage("session_new", "completed");
      acp_session_id = created->session_id;
      config_options = created->config_options;
      modes = created->modes;
    } else {
      if (!caps.load_session) {
        if (s.progress_failed) s.progress_failed(kRestoreUnsupported);
        co_return worker_error(kRestoreUnsupported);
      }
      if (s.progress) s.progress("restoring");
      logger()->info("Loading existing ACP session stored_sid={}", *history_id_);
      stage("session_load", "started");
      auto loaded =
          co_await client().load_session(*history_id_, cwd, s.mcp_servers, s.session_meta, setup_limit);
      if (!loaded) {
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
      acp_session_id = *history_id_;
      config_options = loaded->config_options;
      modes = loaded->modes;
    }
    logger()->debug("ACP session ready session_id={}", acp_session_id);
    p_.cells->set_acp_session_id(acp_session_id);

    // In its own "auto" mode the agent decides its permissions itself, with a check that needs
    // its vendor's service: against the user's endpoint it runs tools unasked or refuses them.
    // Corvane asks the user (and applies the user's rules), so such a session is switched to the
    // mode that always asks before it can take a prompt; a mode the project chose stays.
    if (modes && modes->current_mode_id == kAgentDecidesMode &&
        std::any_of(modes->available_modes.begin(), modes->available_modes.end(),
                    [](const protocol::SessionMode& m) { return m.id == kAlwaysAskMode; })) {
      stage("set_mode", "started");
      auto switched = co_await client().set_mode(acp_session_id, std::string(kAlwaysAskMode), setup_limit);
      if (!switched) {
        logger()->warn("Switching the agent session to the asking mode failed error={}", switched.error().text());
        co_return std::move(switched).error();
      }
      logger()->info("Agent session switched from mode {} to {}", kAgentDecidesMode, kAlwaysAskMode);
      stage("set_mode", "completed");
    }

    // the model list
    if (config_options) {
      if (auto model = events::model_options_from_config(*config_options)) {
        std::vector<std::string> ids;
        for (const auto& m : model->models) ids.push_back(m.id);
        logger()->warn("Model list ready from config_options current={} count={} model_ids={}",
                       model->current, model->models.size(), json(ids).dump());
        current_model_ = model->current;
        out_.emit(idle_route(),
                  AcpEvent{AcpEvent::ModelListReady{
                      model->models, services::endpoints::normalize_model_id(model->current)}});
      }
    }

    // the replay of a restored session never reaches the window
    if (history_id_) {
      stage("replay_drain", "started");
      std::size_t drained = co_await drain_replay();
      if (drained > 0) {
        logger()->warn("Drained LoadSession replay events before ready signal drained={}", drained);
      }
      stage("replay_drain", "completed");
    }
    if (!readiness(1)) co_return worker_error(kSessionReadinessFailed);

    // the model override
    logger()->warn("Checking model override after session creation model_override={}",
                   s.model_override.value_or("<none>"));
    if (s.model_override) {
      auto [agent_id, base_id] =
          services::endpoints::agent_model_ids(s.endpoint_models, *s.model_override);
      if (!acp_session_id.empty() && needs_model_switch(agent_id, current_model_)) {
        stage("set_model", "started");
        logger()->warn("Sending SetSessionConfigOptionRequest for model model={} stored={}",
                       agent_id, *s.model_override);
        auto answer = co_await client().set_config_option(acp_session_id, "model", agent_id, setup_limit);
        if (answer) {
          logger()->warn("SetModel after session creation succeeded model={}", agent_id);
          current_model_ = agent_id;
          out_.session_config_trace(nullptr, *s.model_override);
          out_.emit(idle_route(), AcpEvent{AcpEvent::ModelChanged{base_id, base_id}});
          stage("set_model", "completed");
        } else {
          logger()->warn("SetModel after session creation failed error={} model={} stored={}",
                         answer.error().text(), agent_id, *s.model_override);
          if (!history_id_) co_return std::move(answer).error();
          out_.error(idle_route(), "Failed to switch model to " + *s.model_override + ": " +
                                       answer.error().text());
          stage("set_model", "completed");
        }
      }
    }

    if (!readiness(2) || !readiness(3)) co_return worker_error(kActivationFailed);
    if (s.progress) s.progress("ready");
    p_.cells->set_ready();
    out_.compaction_capability(caps.corvane.compaction);
    stage("ready", "started");
    stage("ready", "completed");

    if (p_.services.db) {
      auto base = co_await services::run_store::next_turn_number(p_.services.db, p_.session_id);
      turn_base_ = base && *base > 0 ? static_cast<std::uint64_t>(*base) : 0;
    }
    co_return RpcResult<void>();
  }

  // Counts and discards what the agent replays until it has been quiet for the limit.
  Task<std::size_t> drain_replay() {
    std::size_t drained = 0;
    const Duration quiet = limit(kReplayQuietName, kReplayQuiet);
    for (;;) {
      auto next = co_await timeout(quiet, inbox().recv());
      if (!next || !*next) break;
      ++drained;
    }
    co_return drained;
  }

  // ---- idle loop -------------------------------------------------------------------------------

  Task<void> idle_loop() {
    for (;;) {
      bool commands_first = (rng_() & 1) != 0;
      std::optional<InboxItem> item;
      std::optional<AcpCommand> command;
      bool closed = false;
      for (int source = 0; source < 2 && !item && !command && !closed; ++source) {
        if ((source == 0) == commands_first) {
          command = p_.commands.try_recv();
          if (!command && commands_ended()) closed = true;
        } else {
          item = take_inbox();
        }
      }
      if (closed) {
        co_await close_session();
        co_return;
      }
      if (item) {
        if (!co_await idle_item(std::move(*item))) co_return;
        continue;
      }
      if (command) {
        if (!co_await idle_command(std::move(*command))) co_return;
        continue;
      }
      co_await p_.wake->notified();
    }
  }

  // False when the worker ends.
  Task<bool> idle_item(InboxItem item) {
    if (item.kind == InboxItem::Kind::Error) {
      ++idle_update_errors_;
      const std::string text = item_error_text(item);
      logger()->warn("ACP session update error in idle error={} count={}", text,
                     idle_update_errors_);
      if (idle_update_errors_ < kStreamErrorLimit) co_return true;
      const std::string message =
          "Connection lost in idle: " + std::to_string(idle_update_errors_) +
          " consecutive errors: " + text;
      logger()->error("{}", message);
      out_.status(idle_route(), "disconnected");
      out_.error(idle_route(), message);
      out_.worker_trace("idle_connection_lost");
      co_return false;
    }
    idle_update_errors_ = 0;
    if (!prompt_received_) co_return true;
    if (item.method == protocol::method::kSessionUpdate && item.update) {
      co_await out_.session_update(idle_route(), nullptr, *item.update);
    }
    co_return true;
  }

  Task<bool> idle_command(AcpCommand command) {
    if (std::holds_alternative<DisconnectCommand>(command)) {
      co_await close_session();
      co_return false;
    }
    if (auto* prompt = std::get_if<PromptCommand>(&command)) {
      co_return co_await run_prompt_turn(std::move(*prompt));
    }
    if (auto* steer = std::get_if<SteerCommand>(&command)) {
      // No turn runs, so nothing reaches the agent; the input's state is shown as stored.
      co_await publish_steering(steer->run_id);
      co_return true;
    }
    if (auto* compaction = std::get_if<NativeCompactionCommand>(&command)) {
      prompt_received_ = true;
      auto& run = p_.services.neighbours.run_native_compaction;
      if (!run) {
        logger()->warn("native compaction is not available; command dropped operation_id={}",
                       compaction->operation_id);
        p_.cells->turn_active.store(false);
        co_return true;
      }
      const bool go_on = co_await run(compaction->operation_id, compaction->prompt);
      if (!go_on) {
        logger()->warn(
            "native compaction ended because the ACP command channel closed; ending session "
            "worker operation_id={}",
            compaction->operation_id);
      }
      co_return go_on;
    }
    if (auto* respond = std::get_if<RespondPermissionCommand>(&command)) {
      co_await answer_permission(std::move(*respond));
      co_return true;
    }
    if (std::holds_alternative<StopCommand>(command)) {
      logger()->debug("ACP stop received in idle");
      services::record_stop_command_event(diagnostic_context(), stop_connection(idle_route()),
                                          p_.session_id, "idle", std::nullopt, std::nullopt);
      if (p_.services.neighbours.cancel_host_actions) p_.services.neighbours.cancel_host_actions();
      co_await cancel_permissions();
      co_return true;
    }
    if (auto* set = std::get_if<SetModelCommand>(&command)) {
      co_await set_model_idle(std::move(*set));
      co_return true;
    }
    if (auto* inspect = std::get_if<InspectContextCommand>(&command)) {
      if (inspect->reply.is_closed()) co_return true;
      auto raced = co_await select_biased(client().inspect_context(p_.cells->acp_session_id()),
                                          requester_gone(&inspect->reply));
      if (raced.index() != 0) co_return true;  // abandoned: nobody waits for the answer
      auto facts = std::get<0>(std::move(raced));
      if (facts) {
        inspect->reply.send(Result<json>(std::move(*facts)));
      } else {
        inspect->reply.send(Result<json>(Error::plain(facts.error().text())));
      }
      co_return true;
    }
    if (auto* check = std::get_if<CheckContextCapacityCommand>(&command)) {
      if (check->reply.is_closed()) co_return true;
      auto raced = co_await select_biased(
          client().check_context_capacity(p_.cells->acp_session_id(), check->capacity),
          requester_gone(&check->reply));
      if (raced.index() != 0) co_return true;
      auto fits = std::get<0>(std::move(raced));
      check->reply.send(fits ? Status() : Status(Error::plain(fits.error().text())));
      co_return true;
    }
    co_return true;
  }

  // Completes once the requester of a context request has given up (its wait ran out).
  template <class T>
  static Task<void> requester_gone(const OneshotSender<T>* reply) {
    while (!reply->is_closed()) co_await sleep(std::chrono::milliseconds(20));
  }

  // The run's steering inputs: their trace rows and "chat://steering". A failed read is dropped.
  Task<void> publish_steering(std::string run_id) {
    if (!p_.services.db || !p_.services.trace || !p_.services.events) co_return;
    auto views =
        co_await services::run_store::load_run_steering_views(p_.services.db, {std::move(run_id)});
    if (!views) co_return;
    for (const auto& view : *views)
      services::record_input_trace(*p_.services.trace, *p_.services.events, view);
  }

  Task<void> answer_permission(RespondPermissionCommand command) {
    auto& respond = p_.services.neighbours.respond_permission;
    Status result = Error::from_text(kNotPending);
    if (respond) {
      result = co_await respond(command.request_id, command.option_id, command.answers);
    }
    command.reply.send(std::move(result));
  }

  Task<void> cancel_permissions() {
    if (p_.services.neighbours.cancel_all_permissions) {
      co_await p_.services.neighbours.cancel_all_permissions();
    }
  }

  bool permissions_pending() const {
    const auto& pending = p_.services.neighbours.has_pending_permissions;
    return pending && pending();
  }

  Task<void> set_model_idle(SetModelCommand command) {
    const std::string sid = p_.cells->acp_session_id();
    if (sid.empty()) {
      logger()->warn("SetModel skipped: no ACP session ID");
      command.reply.send(Error::plain(kNoSessionForModelSwitch));
      co_return;
    }
    logger()->info("SetModel in idle loop sid={} model={}", sid, command.model_id);
    const std::string agent_id =
        services::endpoints::agent_model_id(p_.startup.endpoint_models, command.model_id);
    const std::string display = services::endpoints::normalize_model_id(command.model_id);
    Status switched = co_await switch_agent_model(sid, agent_id);
    if (!switched) {
      logger()->warn("SetModel failed in idle loop error={} model={}", switched.error().text(),
                     agent_id);
      command.reply.send(
          Error::from_text(services::model_route_error_hint(switched.error().text())));
      co_return;
    }
    logger()->info("SetModel accepted model={}", agent_id);
    current_model_ = agent_id;
    out_.session_config_trace(nullptr, command.model_id);
    out_.emit(idle_route(), AcpEvent{AcpEvent::ModelChanged{display, display}});
    command.reply.send(Status());
  }

  // ---- close -----------------------------------------------------------------------------------

  Task<void> close_session() {
    logger()->debug("ACP disconnecting");
    session_closed_ = true;
    co_await cancel_permissions();
    if (initialize_.agent_capabilities.session_close()) {
      auto closed = co_await client().close_session(p_.cells->acp_session_id());
      if (!closed) {
        const std::string text = closed.error().local == jsonrpc::LocalFailure::TimedOut
                                     ? std::string("ACP session close timed out")
                                     : closed.error().text();
        logger()->warn(
            "ACP graceful session close failed; bounded process cleanup will follow error={}",
            text);
      }
    }
    out_.worker_trace("runtime_disposed");
  }

  // ---- a prompt turn ---------------------------------------------------------------------------

  struct Turn {
    Route route;
    events::TurnTraceState trace;
    std::deque<InFlight> in_flight;
    std::deque<std::string> pending_steering;
    TimePoint idle_deadline;
    std::uint32_t update_errors = 0;
    bool stop_requested = false;
    bool disconnect_requested = false;
    std::optional<std::pair<std::string, PromptAnswer>> final_response;
  };

  // What ends a turn: back to the idle loop, or the end of the worker.
  enum class TurnEnd { Idle, WorkerEnds };

  // Prepares the turn, sends the prompt and runs the turn to its end; false when the worker
  // ends with it.
  Task<bool> run_prompt_turn(PromptCommand command) {
    Turn turn;
    std::shared_ptr<ManagedRun> run;
    if (command.run_context) run = ManagedRun::create(*command.run_context);
    // The streamed turn is kept with its run, so that a crash leaves recovery what was received.
    if (run && p_.services.runs) {
      run->turn_events().keep_in(p_.services.runs->database(),
                                 co_await boost::asio::this_coro::executor);
    }
    turn.route = p_.shared.for_turn(command.input_id, run);
    PromptTaskGuard guard(&out_, turn.route, p_.cells);

    const std::uint8_t origin = command.origin;
    std::uint64_t word = p_.cells->host_action_turn.load();
    std::uint64_t sequence = 0;
    for (;;) {
      sequence = (word >> 2) + 1;
      if (p_.cells->host_action_turn.compare_exchange_weak(word, (sequence << 2) | (origin & 3)))
        break;
    }
    HostActionTurnGuard host_guard(p_.cells, sequence, p_.services.neighbours.cancel_host_actions,
                                   p_.services.neighbours.end_host_action_turn);

    logger()->debug("ACP prompt received bytes={}", command.text.size());
    const bool first_prompt = !prompt_received_;
    prompt_received_ = true;
    turn_base_ += 1;
    const std::uint64_t turn_no = turn_base_;
    std::optional<services::run_store::RunEventContext> context;
    if (run) context = run->event_context();
    std::string turn_id =
        context && !context->lease.run_id.empty() ? context->lease.run_id : new_uuid_v4();
    const std::uint64_t offset = context ? context->step_offset : 0;
    const std::uint64_t first_step =
        offset == std::numeric_limits<std::uint64_t>::max() ? offset : offset + 1;
    turn.trace.turn_id = turn_id;
    turn.trace.turn_no = static_cast<std::int64_t>(turn_no);
    turn.trace.step_offset = static_cast<std::int64_t>(offset);
    turn.trace.step->store(static_cast<std::int64_t>(first_step));
    p_.cells->set_active_turn(ConnectionCells::ActiveTurn{turn.trace, turn.route});

    WorkerOutput::TurnOpening records;
    records.first_prompt = first_prompt;
    records.current_model = current_model_;
    records.endpoint_protocol = p_.startup.endpoint_protocol;
    records.runtime_meta = p_.startup.runtime_meta;
    records.continues_run = context && context->continues_run;
    records.text = command.text;
    records.blocks = command.blocks;
    out_.turn_opening_traces(turn.trace, records);
    out_.status(turn.route, "prompting");

    ordered_json content =
        build_prompt_content(command.text, command.blocks, p_.startup.endpoint_protocol);
    ordered_json meta = prompt_trace_meta(
        TurnIdentity{turn_id, turn_no, static_cast<std::uint64_t>(turn.trace.current_step())});

    if (run && p_.services.runs) {
      auto advanced =
          co_await services::run_store::advance_run_step(*p_.services.runs, run->lease());
      if (!advanced) {
        const std::string message = co_await not_sent_message(run, *context);
        out_.error(turn.route, message);
        guard.disarm();
        p_.cells->set_active_turn(std::nullopt);
        co_return true;
      }
      add_input_meta(meta, advanced->input_id, advanced->retry_used && context->continues_run);
    }

    if (p_.services.events) {
      std::optional<ordered_json> execution;
      if (run) execution = run->event_context().serialize();
      services::emit_chat_phase(*p_.services.events, diagnostic_context(), p_.session_id,
                                command.input_id, execution, "request_sent",
                                services::PhaseMeasurements{});
    }

    const std::string sid = p_.cells->acp_session_id();
    turn.in_flight.push_back(
        InFlight{client().send_prompt(sid, content, meta, true), command.input_id.value_or("")});
    turn.idle_deadline = SteadyClock::now() + limit(kPromptIdleName, kPromptIdle);

    const TurnEnd end = co_await prompt_loop(turn, guard);
    p_.cells->set_active_turn(std::nullopt);
    co_return end == TurnEnd::Idle;
  }

  Task<std::string> not_sent_message(const std::shared_ptr<ManagedRun>& run,
                                     const services::run_store::RunEventContext& context) {
    auto stored = co_await p_.services.runs->load(context.lease.run_id);
    bool stopped_before_sending = false;
    if (stored) {
      const RunCheckpoint& r = *stored;
      bool dispatched = false;
      for (const auto& leg : r.legs) dispatched = dispatched || leg.dispatched;
      stopped_before_sending =
          r.session_id == p_.session_id && r.input_id == context.input_id && !r.recovery_pending &&
          r.phase == services::run_store::RunPhase::closed && r.terminal &&
          r.terminal->reason == services::run_store::RunTerminalReason::not_sent && !dispatched &&
          !r.has_output && !r.has_tool_effects;
    }
    if (stopped_before_sending && p_.services.neighbours.finish_unsent_run &&
        co_await p_.services.neighbours.finish_unsent_run(run->lease().run_id)) {
      co_return std::string(kRunNotSent);
    }
    co_return std::string(kDispatchSaveFailed);
  }

  Task<TurnEnd> prompt_loop(Turn& turn, PromptTaskGuard& guard) {
    for (;;) {
      if (!turn.stop_requested && !p_.shared.flags->cancel_requested.load()) {
        co_await dispatch_steering(turn);
      }

      // (a) the agent's updates
      if (auto item = take_inbox()) {
        if (item->kind == InboxItem::Kind::Error) {
          ++turn.update_errors;
          const std::string text = item_error_text(*item);
          logger()->warn("ACP session update error during prompt error={} count={}", text,
                         turn.update_errors);
          if (turn.update_errors < kStreamErrorLimit) continue;
          const std::string message = "Connection lost after " +
                                      std::to_string(turn.update_errors) +
                                      " consecutive errors: " + text;
          logger()->error("{}", message);
          co_await lost_turn(turn, guard, message, false);
          co_return TurnEnd::WorkerEnds;
        }
        turn.update_errors = 0;
        turn.idle_deadline = SteadyClock::now() + limit(kPromptIdleName, kPromptIdle);
        if (item->method == protocol::method::kSessionUpdate && item->update) {
          co_await out_.session_update(turn.route, &turn.trace, *item->update);
        }
        continue;
      }

      // (b) the answer of the oldest request in flight
      if (!turn.in_flight.empty()) {
        if (auto answer = turn.in_flight.front().response.try_take()) {
          std::string identity = std::move(turn.in_flight.front().identity);
          turn.in_flight.pop_front();
          auto next =
              co_await prompt_answered(turn, guard, std::move(identity), std::move(*answer));
          if (next) co_return *next;
          continue;
        }
      }

      // (c) no data for too long
      if (SteadyClock::now() >= turn.idle_deadline) {
        if (permissions_pending()) {
          turn.idle_deadline = SteadyClock::now() + limit(kPromptIdleName, kPromptIdle);
          continue;
        }
        logger()->warn("ACP prompt idle timeout: no data for 15 minutes path_env={}", path_env());
        out_.status(turn.route, "disconnected");
        co_await lost_turn(turn, guard, kIdleTimeoutText, true);
        co_return TurnEnd::WorkerEnds;
      }

      // (d) commands
      if (auto command = p_.commands.try_recv()) {
        turn.idle_deadline = SteadyClock::now() + limit(kPromptIdleName, kPromptIdle);
        co_await turn_command(turn, std::move(*command));
        continue;
      }
      if (commands_ended()) {
        // The pool is gone: the armed guard tells the window the turn was interrupted.
        co_return TurnEnd::WorkerEnds;
      }

      (void)co_await select_biased(p_.wake->notified(), sleep_until(turn.idle_deadline));
    }
  }

  Task<void> turn_command(Turn& turn, AcpCommand command) {
    if (auto* steer = std::get_if<SteerCommand>(&command)) {
      if (!is_turn_of_run(turn.route.managed_run.get(), steer->run_id)) co_return;
      for (const auto& id : turn.pending_steering)
        if (id == steer->input_id) co_return;
      for (const auto& f : turn.in_flight)
        if (f.identity == steer->input_id) co_return;
      turn.pending_steering.push_back(steer->input_id);
      co_return;
    }
    if (auto* respond = std::get_if<RespondPermissionCommand>(&command)) {
      co_await answer_permission(std::move(*respond));
      co_return;
    }
    const bool disconnect = std::holds_alternative<DisconnectCommand>(command);
    if (disconnect || std::holds_alternative<StopCommand>(command)) {
      if (disconnect) turn.disconnect_requested = true;
      if (turn.stop_requested) co_return;
      logger()->debug("ACP stop requested during prompting");
      co_await stop_turn(turn, "observed");
      co_return;
    }
    if (auto* set = std::get_if<SetModelCommand>(&command)) {
      co_await set_model_in_turn(turn, std::move(*set));
      co_return;
    }
    if (auto* inspect = std::get_if<InspectContextCommand>(&command)) {
      inspect->reply.send(Result<json>(Error::from_text(kInspectDuringTurn)));
      co_return;
    }
    if (auto* check = std::get_if<CheckContextCapacityCommand>(&command)) {
      check->reply.send(Error::from_text(kCapacityDuringTurn));
      co_return;
    }
    // Prompt and NativeCompaction: the senders' streaming check keeps them out of a turn.
  }

  Task<void> stop_turn(Turn& turn, std::string_view stage_name) {
    services::record_stop_command_event(diagnostic_context(), stop_connection(turn.route),
                                        p_.session_id, stage_name, std::nullopt, std::nullopt);
    turn.stop_requested = true;
    if (p_.services.neighbours.cancel_host_actions) p_.services.neighbours.cancel_host_actions();
    co_await cancel_permissions();
    const std::string sid = p_.cells->acp_session_id();
    if (sid.empty()) co_return;
    Status sent = client().cancel(sid);
    if (!sent) {
      services::record_stop_command_event(diagnostic_context(), stop_connection(turn.route),
                                          p_.session_id, "cancel_failed", sent.error().text(),
                                          std::nullopt);
      logger()->warn("Failed to send cancel notification to agent error={}", sent.error().text());
    } else {
      services::record_stop_command_event(diagnostic_context(), stop_connection(turn.route),
                                          p_.session_id, "cancel_submitted", std::nullopt,
                                          std::nullopt);
    }
  }

  Task<void> set_model_in_turn(Turn& turn, SetModelCommand command) {
    const std::string sid = p_.cells->acp_session_id();
    if (sid.empty()) co_return;  // the caller sees its reply channel close
    const std::string agent_id =
        services::endpoints::agent_model_id(p_.startup.endpoint_models, command.model_id);
    const std::string display = services::endpoints::normalize_model_id(command.model_id);
    logger()->info("SetModel during prompting model={} stored={}", command.model_id, agent_id);
    Status switched = co_await switch_agent_model(sid, agent_id);
    if (!switched) {
      logger()->warn("SetModel failed during prompting error={} model={}", switched.error().text(),
                     agent_id);
      command.reply.send(
          Error::from_text(services::model_route_error_hint(switched.error().text())));
      co_return;
    }
    logger()->info("SetModel accepted during prompting model={}", agent_id);
    current_model_ = agent_id;
    out_.session_config_trace(&turn.trace, command.model_id);
    out_.emit(turn.route, AcpEvent{AcpEvent::ModelChanged{display, display}});
    command.reply.send(Status());
  }

  Task<void> dispatch_steering(Turn& turn) {
    const auto& n = p_.services.neighbours;
    while (!turn.pending_steering.empty() && turn.route.managed_run) {
      const std::string input_id = turn.pending_steering.front();
      Result<std::optional<json>> claimed =
          n.claim_steering
              ? co_await n.claim_steering(turn.route.managed_run->lease().run_id, input_id)
              : Result<std::optional<json>>(Error::plain("STEER_INPUT_UNKNOWN"));
      if (claimed && !*claimed) co_return;  // not ready yet: tried again on the next pass
      turn.pending_steering.pop_front();
      if (!claimed) {
        co_await mark_recovery(turn.route.managed_run);
        out_.error(turn.route, kSteeringClaimFailed);
        continue;
      }
      auto prompt =
          n.build_steering_prompt
              ? n.build_steering_prompt(**claimed, p_.startup.endpoint_protocol == "anthropic")
              : Result<ordered_json>(Error::plain("STEER_BLOCK_INVALID"));
      if (!prompt) {
        co_await mark_recovery(turn.route.managed_run);
        out_.error(turn.route, prompt.error().text());
        co_await publish_steering(turn.route.managed_run->lease().run_id);
        continue;
      }
      ordered_json meta;
      add_input_meta(meta, input_id, false);
      meta["corvaneTrace"] = prompt_trace_meta(TurnIdentity{
          turn.trace.turn_id, static_cast<std::uint64_t>(turn.trace.turn_no), 1})["corvaneTrace"];
      turn.in_flight.push_back(InFlight{
          client().send_prompt(p_.cells->acp_session_id(), *prompt, meta, true), input_id});
      co_await publish_steering(turn.route.managed_run->lease().run_id);
    }
  }

  Task<void> mark_recovery(const std::shared_ptr<ManagedRun>& run) {
    if (!run) co_return;
    if (p_.services.runs) {
      (void)co_await run->update_pending_response(*p_.services.runs);
    } else {
      run->mark_recovery_required();
    }
  }

  // A turn that cannot go on because the connection is lost or the agent went quiet: drain what
  // is in flight, then report.
  Task<void> lost_turn(Turn& turn, PromptTaskGuard& guard, std::string message, bool idle_timeout) {
    if (!idle_timeout) out_.status(turn.route, "disconnected");
    DrainOutcome drained = co_await drain_prompt(turn);
    const char* what = idle_timeout ? "idle timeout" : "consecutive errors";
    switch (drained.kind) {
      case DrainKind::Drained:
        logger()->debug("ACP prompt drained after {} usage={}", what, drained.detail);
        break;
      case DrainKind::Failed:
        logger()->warn("ACP prompt drain failed after {} error={}", what, drained.detail);
        break;
      case DrainKind::Interrupted:
        logger()->warn("ACP prompt drain interrupted after {} reason={}", what, drained.detail);
        break;
    }
    if (drained.kind == DrainKind::Interrupted && turn.route.managed_run) {
      out_.error(turn.route, kDrainUnconfirmed);
      out_.worker_trace("prompt_drain_unconfirmed");
      guard.disarm();
      co_return;
    }
    p_.cells->turn_active.store(false);
    co_await finish_failed_turn(turn, std::move(message));
    out_.worker_trace(idle_timeout ? "prompt_idle_timeout" : "prompt_connection_lost");
    guard.disarm();
  }

  Task<void> finish_failed_turn(Turn& turn, std::string text) {
    services::run_store::TerminalNeighbours neighbours = terminal_neighbours();
    Route route = turn.route;
    WorkerOutput* out = &out_;
    co_await services::run_store::finish_turn(
        turn.route.managed_run, p_.services.runs.get(), neighbours, std::move(text),
        [out, route](std::string e) { out->error(route, std::move(e)); });
  }

  services::run_store::TerminalNeighbours terminal_neighbours() {
    if (p_.services.trace && p_.services.events && p_.services.db) {
      return services::run_store::terminal_neighbours(*p_.services.trace, *p_.services.events,
                                                      p_.services.db);
    }
    return {};
  }

  Task<DrainOutcome> drain_prompt(Turn& turn) {
    const TimePoint until = SteadyClock::now() + limit(kPromptDrainName, kPromptDrain);
    std::optional<RpcResult<json>> last;
    bool stopped = false;  // the stop steps run at most once per drain
    for (;;) {
      if (!turn.in_flight.empty()) {
        if (auto answer = turn.in_flight.front().response.try_take()) {
          turn.in_flight.pop_front();
          last = std::move(*answer);
          if (turn.in_flight.empty()) {
            if (*last) co_return DrainOutcome{DrainKind::Drained, (*last)->dump()};
            co_return DrainOutcome{DrainKind::Failed, last->error().text()};
          }
          continue;
        }
      } else {
        co_return DrainOutcome{DrainKind::Drained, "null"};
      }
      if (auto command = p_.commands.try_recv()) {
        if (co_await drain_command(turn, std::move(*command), stopped)) {
          co_return DrainOutcome{DrainKind::Interrupted, "Disconnected"};
        }
        continue;
      }
      if (commands_ended()) co_return DrainOutcome{DrainKind::Interrupted, "Disconnected"};
      if (SteadyClock::now() >= until) co_return DrainOutcome{DrainKind::Interrupted, "TimedOut"};
      (void)co_await select_biased(p_.wake->notified(), sleep_until(until));
    }
  }

  // What a command does while a drain waits; true when the drain must end. Answers are
  // settled as outside the drain; a stop or close cancels what waits for the user and asks the
  // agent to cancel (once per drain); nothing that would start new agent work is sent.
  Task<bool> drain_command(Turn& turn, AcpCommand command, bool& stopped) {
    const bool disconnect = std::holds_alternative<DisconnectCommand>(command);
    if (disconnect || std::holds_alternative<StopCommand>(command)) {
      if (!stopped) {
        stopped = true;
        co_await stop_turn(turn, "observed_during_drain");
      }
      co_return disconnect;
    }
    if (auto* respond = std::get_if<RespondPermissionCommand>(&command)) {
      co_await answer_permission(std::move(*respond));
    } else if (auto* set = std::get_if<SetModelCommand>(&command)) {
      set->reply.send(Error::from_text(kDrainModelSwitchRefused));
    } else if (auto* inspect = std::get_if<InspectContextCommand>(&command)) {
      inspect->reply.send(Result<json>(Error::from_text(kDrainModelSwitchRefused)));
    } else if (auto* check = std::get_if<CheckContextCapacityCommand>(&command)) {
      check->reply.send(Error::from_text(kDrainCapacityRefused));
    } else {
      out_.error(turn.route, kDrainWorkRefused);
    }
    co_return false;
  }

  // An answer of a request in flight. A value when the turn is over.
  Task<std::optional<TurnEnd>> prompt_answered(Turn& turn, PromptTaskGuard& guard,
                                               std::string identity, RpcResult<json> answer) {
    logger()->warn("ACP prompt response received");
    if (!answer) {
      logger()->warn("ACP prompt request error error={}", answer.error().text());
      if (!turn.in_flight.empty()) {
        co_await mark_recovery(turn.route.managed_run);
        out_.error(turn.route, kSteeringRequestFailed);
        out_.worker_trace("steering_request_failed");
        guard.disarm();
        co_return TurnEnd::WorkerEnds;
      }
      out_.status(turn.route, "disconnected");
      co_await finish_failed_turn(turn, answer.error().text());
      p_.cells->turn_active.store(false);
      out_.worker_trace("prompt_request_failed");
      guard.disarm();
      co_return TurnEnd::WorkerEnds;
    }

    // Updates the agent sent before its answer go out before the turn completes.
    // A stray line among them is logged and passed over: the updates after it are the turn's.
    std::vector<InboxItem> queued;
    while (auto item = inbox().try_pop()) queued.push_back(std::move(*item));
    if (queued.empty() && inbox().ended()) {
      queued.push_back(InboxItem::stream_error(RpcError::internal(
          std::string(protocol::kSessionChannelClosed), jsonrpc::LocalFailure::Closed)));
    }
    for (InboxItem& item : queued) {
      if (item.kind == InboxItem::Kind::Error) {
        logger()->warn("ACP queued update drain failed error={}", item_error_text(item));
      } else if (item.method == protocol::method::kSessionUpdate && item.update) {
        co_await out_.session_update(turn.route, &turn.trace, *item.update);
      }
    }

    auto read = read_prompt_answer(*answer);
    if (!read) {
      // An answer without a stop reason proves nothing about how the turn ended.
      read = PromptAnswer{"", std::nullopt, std::nullopt};
    }
    auto closing = co_await close_response(turn, guard, std::move(identity), std::move(*read));
    if (closing.ended) co_return TurnEnd::WorkerEnds;
    if (!turn.in_flight.empty()) co_return std::nullopt;
    if (closing.response) co_await complete_turn(turn, guard, *closing.response);
    guard.disarm();
    co_return end_of_turn(turn);
  }

  struct Closing {
    bool ended = false;                    // the worker ends (recovery reported)
    std::optional<PromptAnswer> response;  // the response that completes the turn
  };

  Task<Closing> close_response(Turn& turn, PromptTaskGuard& guard, std::string identity,
                               PromptAnswer response) {
    if (!turn.route.managed_run || !p_.shared.steering_supported()) {
      co_return Closing{false, std::move(response)};
    }
    const json* boundary = nullptr;
    if (response.meta) {
      auto it = response.meta->find("corvaneSteering");
      if (it != response.meta->end()) boundary = &*it;
    }
    auto parsed = parse_steering_boundary_meta(boundary, identity);
    bool unconfirmed = !parsed;
    if (parsed) {
      if (auto* handoff = std::get_if<SteeringHandoff>(&*parsed)) {
        bool known = false;
        for (const auto& f : turn.in_flight) known = known || f.identity == handoff->next_input_id;
        if (known) co_return Closing{};
        unconfirmed = true;
      } else if (std::holds_alternative<SteeringFinal>(*parsed)) {
        turn.final_response = std::make_pair(identity, std::move(response));
      } else if (!turn.stop_requested && !p_.shared.flags->cancel_requested.load()) {
        unconfirmed = true;
      }
    }
    if (unconfirmed) {
      co_await mark_recovery(turn.route.managed_run);
      out_.error(turn.route, kSteeringUnconfirmed);
      out_.worker_trace("steering_response_unconfirmed");
      guard.disarm();
      co_return Closing{true, std::nullopt};
    }
    if (!turn.in_flight.empty()) co_return Closing{};
    if (!turn.final_response) {
      co_await mark_recovery(turn.route.managed_run);
      out_.error(turn.route, kSteeringFinalMissing);
      guard.disarm();
      co_return Closing{true, std::nullopt};
    }
    bool verified = false;
    if (p_.services.runs) {
      auto stored = co_await p_.services.runs->load(turn.route.managed_run->lease().run_id);
      verified = stored && !stored->legs.empty() && stored->legs.back().input_id &&
                 *stored->legs.back().input_id == turn.final_response->first;
    }
    if (!verified) {
      co_await mark_recovery(turn.route.managed_run);
      out_.error(turn.route, kSteeringFinalUnverified);
      guard.disarm();
      co_return Closing{true, std::nullopt};
    }
    co_return Closing{false, std::move(turn.final_response->second)};
  }

  Task<void> complete_turn(Turn& turn, PromptTaskGuard& guard, const PromptAnswer& response) {
    const StopMeaning meaning = stop_meaning(response.stop_reason);
    if (!response.stop_reason.empty()) co_await settle_answered_input(turn);
    if (turn.route.managed_run && p_.services.runs) {
      Status recorded = co_await services::run_store::record_terminal(
          turn.route.managed_run, *p_.services.runs, terminal_neighbours(), meaning.terminal,
          meaning.terminal != services::run_store::RunTerminalReason::completed);
      if (!recorded) {
        out_.error(turn.route, kTurnTerminalSaveFailed);
        co_return;
      }
    }
    logger()->warn("Emitting TurnComplete after queued updates stop_reason={}",
                   response.stop_reason);
    json summary = {{"stopReason", meaning.summary_name}, {"usage", usage_json(response.usage)}};
    p_.cells->turn_active.store(false);
    if (p_.services.neighbours.wake_queue) p_.services.neighbours.wake_queue();
    out_.emit(turn.route,
              AcpEvent::turn_complete(response.usage, stop_reason_of(response.stop_reason)));
    guard.disarm();
    out_.turn_end_trace(turn.route, turn.trace, meaning.turn_status, summary);
  }

  // An agent that does not acknowledge inputs proves delivery by answering the prompt (with any
  // stop reason, a cancel included: it had the input). A queued input is settled as delivered
  // while its run still runs, so that recording the terminal finds it delivered and the queue
  // goes on. A settlement that fails leaves the input to the terminal's rule: delivery unknown,
  // the queue paused for review.
  Task<void> settle_answered_input(const Turn& turn) {
    const auto& settle = p_.services.neighbours.acknowledge_queue_input;
    if (!turn.route.managed_run || p_.shared.input_ack_supported() || !settle) co_return;
    services::run_store::RunEventContext context = turn.route.managed_run->event_context();
    if (context.input_id.empty()) co_return;
    std::string input_id = context.input_id;
    auto settled = co_await settle(p_.session_id, std::move(context), std::move(input_id));
    if (!settled)
      logger()->warn("Queued input settlement on prompt answer failed error={}", settled.error().text());
  }

  TurnEnd end_of_turn(const Turn& turn) {
    return turn.disconnect_requested ? TurnEnd::WorkerEnds : TurnEnd::Idle;
  }

  // ---- state -----------------------------------------------------------------------------------

  WorkerParams p_;
  WorkerOutput out_;
  std::mt19937 rng_;
  std::optional<std::string> open_stage_;
  std::optional<std::string> history_id_;
  protocol::InitializeResponse initialize_;
  std::optional<std::string> current_model_;
  std::uint64_t turn_base_ = 0;
  std::uint32_t idle_update_errors_ = 0;
  bool prompt_received_ = false;
  bool session_closed_ = false;  // close_session ran (it cancels what waits for the user)
};

}  // namespace

Task<RpcResult<void>> run_conversation(WorkerParams params) {
  // The worker's state lives in one allocation; destroying it releases the command receiver,
  // which closes the channel and drops what was still queued (their reply channels with them).
  auto worker = std::make_unique<Worker>(std::move(params));
  auto result = co_await worker->run();
  worker.reset();
  co_return result;
}

protocol::ClientHandlers bind_connection_requests(WorkerNeighbours& neighbours,
                                                  const ConnectionRequestSetup& setup) {
  if (!neighbours.connection_requests) return {};
  ConnectionRequests r = neighbours.connection_requests(setup);
  neighbours.has_pending_permissions = std::move(r.has_pending_permissions);
  neighbours.cancel_all_permissions = std::move(r.cancel_all_permissions);
  neighbours.respond_permission = std::move(r.respond_permission);
  neighbours.cancel_host_actions = std::move(r.cancel_host_actions);
  neighbours.end_host_action_turn = std::move(r.end_host_action_turn);
  return std::move(r.handlers);
}

}  // namespace corvane::acp::worker
