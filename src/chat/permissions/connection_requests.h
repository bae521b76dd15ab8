// The request handling of one agent connection, made when the connection starts: its
// PendingPermissions, the handlers of `session/request_permission` and `_corvane/host_action`
// for its client (the latter also offered as the connection's host tools), and the worker's side (answers, cancellation, the host-action turn).
//
// The application's services come in once (RequestServices, from the set-up) and are shared
// by every connection; the per-connection parts come from the worker's setup.
//
// Thread safety: the result's members may be called from any task.
#pragma once

#include <functional>
#include <memory>

#include "acp/worker/worker.h"
#include "chat/host_actions/host_action_handler.h"
#include "chat/host_actions/host_tools_server.h"
#include "chat/permissions/pending_permissions.h"
#include "chat/permissions/permission_rules.h"

namespace corvane::chat::permissions {

struct RequestServices {
  Executor executor;
  Runtime* runtime = nullptr;  // the blocking pool of the host actions' and the rules' file checks
  EventSink* events = nullptr;
  std::shared_ptr<services::TraceStore> trace;
  std::shared_ptr<services::run_store::RunStore> runs;
  std::shared_ptr<const Timeouts> timeouts;
  std::shared_ptr<const PermissionRuleSet> rules;
  std::shared_ptr<host_actions::HostActionBroker> broker;
  // The pool's view of a session's current instance (host_actions::HostActionServices).
  std::function<Task<bool>(std::string, std::uint64_t)> instance_current;
  std::function<Task<std::shared_ptr<void>>(std::string, std::uint64_t)> hold_if_current;
  std::shared_ptr<const host_actions::HostActionProjectFiles> files;
  std::shared_ptr<host_actions::HostActionArtifacts> artifacts;
  // Where the host actions are offered as MCP tools too (null: only `_corvane/host_action`).
  std::shared_ptr<host_actions::HostToolsServer> host_tools;
};

// The registry is made here; `registry_out`, when given, receives it (tests and benchmarks).
acp::worker::ConnectionRequests connection_requests(
    const RequestServices& services, const acp::worker::ConnectionRequestSetup& setup,
    std::shared_ptr<PendingPermissions>* registry_out = nullptr);

}  // namespace corvane::chat::permissions
