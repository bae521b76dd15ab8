/*
 * Runs one agent connection as a single task: start-up, then the idle loop, then a cleanup that
 * ends an open agent cycle and withdraws waiting permission requests. The model, mode and
 * permission handlers each take a command and answer its reply channel on every path they return
 * by. The callbacks of other subsystems are optional, so they are tested before use. Before a
 * connection's client starts, its request handlers are bound into the neighbours, and the MCP
 * servers and `_meta` for its session are merged from the start-up values.
 */
#include "acp/worker/worker_impl.h"

#include "core/logging.h"
#include "services/endpoints/model_catalog.h"
#include "services/endpoints/session_selection.h"
#include "services/redaction/redactor.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/input_trace.h"

namespace corvane::acp::worker {

using jsonrpc::RpcError;
using jsonrpc::RpcResult;
using protocol::InboxItem;

namespace {

constexpr const char* kNotPending = "NOT_PENDING: 请求已经回答、取消或过期";

}  // namespace

const std::shared_ptr<spdlog::logger>& Worker::logger() {
  static const auto log = log_target("corvane::acp::worker");
  return log;
}

// `p` is moved from first, so the other members read `p_`. Members are initialised in the order of
// their declaration, so `p_` must stay declared before `out_` and `limits_`.
Worker::Worker(WorkerParams p)
    : p_(std::move(p)),
      out_(notification_context(p_), p_.shared, p_.session_id),
      limits_(ConnectionLimits::read(p_.services.timeouts.get())),
      rng_(std::random_device{}()) {}

events::NotificationContext Worker::notification_context(WorkerParams& p) {
  events::NotificationContext c;
  c.events = p.services.events;
  // Raw pointers: the shared pointers in the parameters keep these services alive, so the context
  // must not outlive them.
  c.trace = p.services.trace.get();
  c.run_store = p.services.runs.get();
  if (p.services.runs) c.legacy = services::run_store::legacy_question_calls(*p.services.runs);
  c.seams = p.services.notification_seams;
  if (p.services.scanner) c.scanner = p.services.scanner;
  // A seam supplied with the services wins; the queue's own function only fills the gap.
  if (!c.seams.acknowledge_queue) c.seams.acknowledge_queue = p.services.neighbours.acknowledge_queue_input;
  return c;
}

Task<RpcResult<void>> Worker::run() {
  auto started = co_await start_up();
  if (!started) {
    // Start-up can fail in the middle of a stage, and the agent may already have asked the user
    // something. Both are settled before the error is returned, since the idle loop and its
    // cleanup are not reached.
    close_open_stage();
    co_await cancel_permissions();
    co_return std::move(started).error();
  }
  co_await idle_loop();
  // The agent's own cycle that was running when the worker ended did not finish.
  co_await end_cycle(true);
  // A worker that ends without closing its session (a lost agent, a failed turn) leaves
  // nothing waiting for the user either.
  if (!session_closed_) co_await cancel_permissions();
  co_return RpcResult<void>();
}

// ---- helpers the loops share ---------------------------------------------------------------

services::StopCommandConnection Worker::stop_connection(const Route& route) const {
  services::StopCommandConnection c;
  c.current_input_id = route.input_id;
  c.runtime_instance_id = p_.shared.instance_id;
  if (route.managed_run) {
    // Taken once, so the run and leg ids come from the same lease. Without a managed run both keep
    // their defaults.
    auto lease = route.managed_run->lease();
    c.run_id = lease.run_id;
    c.leg_id = lease.leg_id;
  }
  return c;
}

services::DiagnosticContext Worker::diagnostic_context() const {
  // A shared context is used whole; the fallback fills in just the instance and generation.
  if (p_.shared.diagnostic_context) return *p_.shared.diagnostic_context;
  services::DiagnosticContext c;
  c.instance = p_.shared.instance_id;
  c.generation = p_.startup.generation;
  return c;
}

// The next inbox item; once the inbox has ended every take is the closed-stream error.
std::optional<InboxItem> Worker::take_inbox() {
  // The queue is tried before the end is tested, so an answer that arrived ahead of the close is
  // still handled. An empty result means that nothing is waiting but the inbox is still open.
  if (auto item = inbox().try_pop()) return item;
  if (inbox().ended()) {
    return InboxItem::stream_error(RpcError::internal(
        std::string(protocol::kSessionChannelClosed), jsonrpc::LocalFailure::Closed));
  }
  return std::nullopt;
}

std::string Worker::item_error_text(const InboxItem& item) {
  return item.error ? item.error->text() : std::string(protocol::kSessionChannelClosed);
}

// A model switch on the agent for `command` (already logged by the loop that took it), bounded
// so that the loops keep serving Stop and their timers; the window and the trace learn of an
// accepted one under `route` (`trace`: the turn's, null while idle).
Task<void> Worker::switch_model(SetModelCommand command, const std::string& acp_session_id, const Route& route,
                                const events::TurnTraceState* trace) {
  const std::string where = trace ? "during prompting" : "in idle loop";
  // Three forms of the id are in play: the agent is asked for `agent_id`, the trace records the id
  // as requested, and the window is shown the normalised one.
  const std::string agent_id = services::endpoints::agent_model_id(p_.startup.endpoint_models, command.model_id);
  // Already on it (a dispatch aligning the model it started with): nothing to ask the agent,
  // whose option may not list the model it was started on.
  if (!needs_model_switch(agent_id, current_model_)) {
    // Success without an event or a trace row, since nothing changed. An alias does not get here:
    // needs_model_switch is true for it even when it equals `current_model_`, so the agent is
    // asked again.
    command.reply.send(Status());
    co_return;
  }
  auto answer = co_await client().set_config_option(acp_session_id, "model", agent_id, limits_.model_switch);
  if (!answer) {
    // A time-out is a local failure without an answer from the agent, so it gets a fixed text.
    // `current_model_` is left alone on failure, so a repeated request for the new model is sent
    // again.
    const std::string text = answer.error().local == jsonrpc::LocalFailure::TimedOut ? std::string(kModelSwitchTimedOut)
                                                                                     : answer.error().text();
    logger()->warn("SetModel failed {} error={} model={}", where, text, agent_id);
    command.reply.send(Error::from_text(services::model_route_error_hint(text)));
    co_return;
  }
  logger()->info("SetModel accepted{} model={}", trace ? " during prompting" : "", agent_id);
  // Recorded only once the agent has accepted, because the next call compares against it.
  current_model_ = agent_id;
  if (p_.shared.context_usage) p_.shared.context_usage->model_confirmed(agent_id);
  out_.session_config_trace(trace, command.model_id);
  const std::string display = services::endpoints::normalize_model_id(command.model_id);
  out_.emit(route, events::AcpEvent{events::AcpEvent::ModelChanged{display, display}});
  // The reply goes last, so whoever waits for it finds the recorded model, the trace and the
  // window's event already handled.
  command.reply.send(Status());
}

// The run's steering inputs: their trace rows and "chat://steering". A failed read is dropped.
Task<void> Worker::publish_steering(std::string run_id, std::optional<std::string> changed) {
  // All three are needed: the database to read the inputs, the trace and the event sink to publish
  // them.
  if (!p_.services.db || !p_.services.trace || !p_.services.events) co_return;
  auto views =
      co_await services::run_store::load_run_steering_views(p_.services.db, {std::move(run_id)});
  if (!views) co_return;
  // Every input that was loaded is recorded, not just one; `changed` is handed on unaltered with
  // each.
  for (const auto& view : *views) {
    if (changed)
      services::record_input_trace(*p_.services.trace, *p_.services.events, view, *changed);
    else
      services::record_input_trace(*p_.services.trace, *p_.services.events, view);
  }
}

Task<void> Worker::switch_mode(SetModeCommand command) {
  // A copy, so the id stays the same across the wait below. It is empty until an agent session
  // exists, and then the agent is not asked.
  const std::string sid = p_.cells->acp_session_id();
  if (sid.empty()) {
    command.reply.send(Error::from_text(kNoSessionForModeSwitch));
    co_return;
  }
  // Mode changes share the time limit of model switches.
  auto answer = co_await client().set_mode(sid, command.mode_id, limits_.model_switch);
  if (!answer) {
    const bool late = answer.error().local == jsonrpc::LocalFailure::TimedOut;
    logger()->warn("SetMode failed mode={} error={}", command.mode_id, answer.error().text());
    // The time-out text already carries the prefix; an agent's own text gets it here, so "busy"
    // becomes "MODE_SWITCH_FAILED: busy".
    command.reply.send(Error::from_text(late ? std::string(kModeSwitchTimedOut)
                                             : kModeSwitchFailedPrefix + answer.error().text()));
    co_return;
  }
  logger()->info("SetMode accepted mode={}", command.mode_id);
  command.reply.send(Status());
}

Task<void> Worker::answer_permission(RespondPermissionCommand command) {
  auto& respond = p_.services.neighbours.respond_permission;
  // Stands as the answer when no responder is bound, so the reply channel still gets a result.
  Status result = Error::from_text(kNotPending);
  if (respond) {
    result = co_await respond(command.request_id, command.option_id, command.answers);
  }
  command.reply.send(std::move(result));
}

Task<void> Worker::cancel_permissions() {
  if (p_.services.neighbours.cancel_all_permissions) {
    co_await p_.services.neighbours.cancel_all_permissions();
  }
}

bool Worker::permissions_pending() const {
  const auto& pending = p_.services.neighbours.has_pending_permissions;
  return pending && pending();
}

Task<void> Worker::mark_recovery(const std::shared_ptr<services::run_store::ManagedRun>& run) {
  if (!run) co_return;
  // With a store the run is updated against it, and a returned failure is dropped so that it does
  // not hold up the caller. Without one only the run object itself is marked.
  if (p_.services.runs) {
    (void)co_await run->update_pending_response(*p_.services.runs);
  } else {
    run->mark_recovery_required();
  }
}

services::run_store::TerminalNeighbours Worker::terminal_neighbours() {
  // These neighbours need all three services; if one is absent the caller gets a
  // default-constructed set.
  if (p_.services.trace && p_.services.events && p_.services.db) {
    return services::run_store::terminal_neighbours(*p_.services.trace, *p_.services.events,
                                                    p_.services.db);
  }
  return {};
}

// ---- entry points --------------------------------------------------------------------------

Task<RpcResult<void>> run_conversation(WorkerParams params) {
  // The worker's state lives in one allocation; destroying it releases the command receiver,
  // which closes the channel and drops what was still queued (their reply channels with them).
  auto worker = std::make_unique<Worker>(std::move(params));
  auto result = co_await worker->run();
  // The result is already held outside the worker, so it survives this; the reset closes the
  // command channel before the result is handed back.
  worker.reset();
  co_return result;
}

protocol::ClientHandlers bind_connection_requests(WorkerNeighbours& neighbours,
                                                  const ConnectionRequestSetup& setup) {
  if (!neighbours.connection_requests) return {};
  ConnectionRequests r = neighbours.connection_requests(setup);
  // Each member is overwritten even when the new one is empty, so no callback of an earlier
  // connection stays behind. `connection_requests` itself is kept, which lets the same neighbours
  // be bound again for a later connection.
  neighbours.has_pending_permissions = std::move(r.has_pending_permissions);
  neighbours.cancel_all_permissions = std::move(r.cancel_all_permissions);
  neighbours.respond_permission = std::move(r.respond_permission);
  neighbours.cancel_host_actions = std::move(r.cancel_host_actions);
  neighbours.end_host_action_turn = std::move(r.end_host_action_turn);
  neighbours.host_tools = std::move(r.host_tools);
  return std::move(r.handlers);
}

SessionServers session_servers(const WorkerStartup& startup, bool agent_takes_http) {
  // Works on copies, so the start-up values stay as they were for another call.
  SessionServers out{startup.mcp_servers, startup.session_meta};
  if (!startup.host_tools || !agent_takes_http) return out;
  const HostToolsEntry& tools = *startup.host_tools;
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  const auto name = tools.server.find("name");
  // A list that is no array is dropped, leaving the host's server as the only entry.
  if (out.mcp_servers.is_array())
    for (auto& server : out.mcp_servers) {
      auto other = server.is_object() ? server.find("name") : server.end();
      // Only an entry with the same name is left out; entries without a name are kept. With a host
      // server "h", the list a, h, b becomes a, b and then the host's own "h" at the end.
      if (name != tools.server.end() && other != server.end() && *other == *name) continue;
      servers.push_back(std::move(server));
    }
  servers.push_back(tools.server);
  out.mcp_servers = std::move(servers);
  if (tools.allow_rule.empty()) return out;
  if (!out.session_meta || !out.session_meta->is_object()) out.session_meta = nlohmann::ordered_json::object();
  // Each level that is missing or of the wrong type becomes an empty container, while other
  // members stay. ordered_json keeps its members in a vector, so adding one to a parent could
  // invalidate the references below; each step therefore adds only to the innermost value.
  nlohmann::ordered_json& cc = (*out.session_meta)["claudeCode"];
  if (!cc.is_object()) cc = nlohmann::ordered_json::object();
  nlohmann::ordered_json& options = cc["options"];
  if (!options.is_object()) options = nlohmann::ordered_json::object();
  nlohmann::ordered_json& allowed = options["allowedTools"];
  if (!allowed.is_array()) allowed = nlohmann::ordered_json::array();
  // A rule that is already listed is not added twice: ["Read"] gains the rule once, and a list
  // that holds it stays as it is.
  for (const auto& rule : allowed)
    if (rule == tools.allow_rule) return out;
  allowed.push_back(tools.allow_rule);
  return out;
}

}  // namespace corvane::acp::worker
