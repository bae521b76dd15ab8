/*
 * Assembles the callbacks that one agent connection runs on. It creates the registry of waiting
 * permissions and builds closures over it: some answer the agent's incoming requests, others let
 * the worker query, answer or cancel what is waiting. Both sides share the registry through a
 * shared_ptr, so an answer from the worker finds the entry made for the agent's request. Host
 * actions take a parallel path through a turn gate and a broker.
 */
#include "chat/permissions/connection_requests.h"

#include <utility>

#include "chat/permissions/permission_handler.h"

namespace corvane::chat::permissions {

using acp::worker::ConnectionCells;
using acp::worker::ConnectionRequests;
using acp::worker::ConnectionRequestSetup;

// Both references are needed only during the call, since the closures hold copies. The raw
// pointers among those copies, the event sink and the runtime, must outlive the returned
// callbacks.
ConnectionRequests connection_requests(const RequestServices& services,
                                       const ConnectionRequestSetup& setup,
                                       std::shared_ptr<PendingPermissions>* registry_out) {
  PermissionConnection pc;
  pc.session_id = setup.session_id;
  pc.executor = services.executor;
  pc.events = services.events;
  pc.trace = services.trace;
  pc.runs = services.runs;
  pc.timeouts = services.timeouts;
  auto registry = PendingPermissions::create(std::move(pc));
  if (registry_out) *registry_out = registry;

  std::shared_ptr<ConnectionCells> cells = setup.cells;
  PermissionHandlerContext permission;
  permission.registry = registry;
  permission.rules = services.rules;
  permission.runtime = services.runtime;
  permission.connection_route = setup.shared;
  // Evaluated per call, so the handler sees the turn active at that moment, or nullopt when there
  // is none. The step is a shared counter, so a trace record written later carries the step
  // reached by then.
  permission.current_turn = [cells]() -> std::optional<CurrentTurn> {
    auto active = cells->active_turn();
    if (!active) return std::nullopt;
    CurrentTurn t;
    t.turn.turn_id = active->trace.turn_id;
    t.turn.input_id = active->state.input_id;
    t.turn.turn_no = static_cast<std::uint64_t>(active->trace.turn_no);
    t.turn.step = active->trace.step;
    t.turn.run = active->state.managed_run;
    // Last, because it moves out the state that input_id and managed_run were just read from.
    t.route = std::move(active->state);
    return t;
  };

  // The gate is the connection's cell, kept alive with the cells.
  std::shared_ptr<host_actions::HostActionTurnGate> gate(cells, &cells->host_action_turn);
  host_actions::HostActionConnection host;
  host.session_id = setup.session_id;
  host.project_path = setup.project_dir;
  host.instance_id = setup.shared.instance_id;
  host.gate = gate;
  host_actions::HostActionServices hs;
  hs.executor = services.executor;
  hs.runtime = services.runtime;
  hs.broker = services.broker;
  hs.events = services.events;
  hs.instance_current = services.instance_current;
  hs.hold_if_current = services.hold_if_current;
  hs.files = services.files;
  hs.artifacts = services.artifacts;
  hs.timeouts = services.timeouts;

  ConnectionRequests r;
  r.handlers.permission = [permission](acp::protocol::RequestPermissionRequest request,
                                       acp::jsonrpc::Responder responder) -> Task<void> {
    return handle_permission_request(permission, std::move(request), std::move(responder));
  };
  r.handlers.host_action = [host, hs](acp::protocol::HostActionRequest request,
                                      acp::jsonrpc::Responder responder) -> Task<void> {
    return host_actions::handle_host_action_request(host, hs, std::move(request),
                                                    std::move(responder));
  };
  // The same handler behind the connection's own MCP secret, for agents that only call tools.
  if (services.host_tools) {
    // A tool call and a direct request thus run through the same gate and services. The hold moves
    // into the result, which keeps the secret valid as long as the hold is kept there.
    auto offered = services.host_tools->offer(r.handlers.host_action);
    r.host_tools = acp::worker::HostToolsEntry{std::move(offered.server),
                                               std::string(host_actions::kHostToolsAllowRule),
                                               std::move(offered.hold)};
  }
  // Each closure shares ownership of the registry. This query reads an atomic count and does not
  // wait for the registry's lock.
  r.has_pending_permissions = [registry] { return registry->has_pending(); };
  r.cancel_all_permissions = [registry]() -> Task<void> { return registry->cancel_all(); };
  r.respond_permission = [registry](std::string request_id, std::string option_id,
                                    std::optional<nlohmann::json> answers) -> Task<Status> {
    return registry->answer(std::move(request_id), std::move(option_id), std::move(answers));
  };
  const std::string session_id = setup.session_id;
  const std::uint64_t instance_id = setup.shared.instance_id;
  std::shared_ptr<host_actions::HostActionBroker> broker = services.broker;
  // Without a broker both callbacks stay unset, so a caller has to check them before use.
  if (broker) {
    r.cancel_host_actions = [broker, gate, session_id, instance_id] {
      broker->cancel_for_turn(*gate, session_id, instance_id);
    };
    r.end_host_action_turn = [broker, gate, session_id, instance_id](std::uint64_t turn) {
      broker->end_turn(*gate, session_id, instance_id, turn);
    };
  }
  return r;
}

}  // namespace corvane::chat::permissions
