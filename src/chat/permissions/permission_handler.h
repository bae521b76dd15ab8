// The handler of `session/request_permission` for one agent connection.
//
// For each request, as a task of its own: the tool call in its ACP JSON form (with the agent's
// own `name` of the tool, which the rules match on); background work
// (`_meta.corvaneBackground` of the tool call holds a UUID text) or the worker's current turn;
// then either approval by the user's rules (never for a question; only with an allow_once
// option, so the agent never stores a lasting grant the user did not make) or registration in
// the connection's PendingPermissions with its deadline task, the run's blockers written and
// `permission_request` sent to the window. It returns without waiting for the user.
//
// An auto-approval whose answer cannot be handed to the agent marks the run for recovery and
// tells the window (RUN_RECOVERY_REQUIRED); a registration whose blockers cannot be written is
// answered "cancelled" and never shown.
//
// Thread safety: the handler may run for several requests of one connection at once; they
// meet in the registry's lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acp/jsonrpc/connection.h"
#include "acp/protocol/messages.h"
#include "core/runtime.h"
#include "core/task.h"
#include "chat/permissions/pending_permissions.h"

namespace corvane::chat::permissions {

class PermissionRuleSet;

inline constexpr const char* kSentToFrontendLine = "[ACP] Permission request sent to frontend: ";

// The current turn of the worker as the handler sees it (a copy), with the route its events go
// out under; none between turns.
struct CurrentTurn {
  PendingTurn turn;
  AcpEventRoute route;
};

struct PermissionHandlerContext {
  std::shared_ptr<PendingPermissions> registry;
  std::shared_ptr<const PermissionRuleSet> rules;  // null: no rules (every request shown)
  // The blocking pool that resolves the links of a rule's path; null: resolved in place (tests).
  Runtime* runtime = nullptr;
  AcpEventRoute connection_route;  // the connection's shared state, outside any turn
  std::function<std::optional<CurrentTurn>()> current_turn;  // absent: never a turn
};

// The ACP form of a tool call update (toolCallId, then the agent's non-ACP `name` text, kind,
// status, title, content, locations, rawInput, rawOutput and _meta, each only when present),
// made by moving those values out of the request: a tool call may carry whole file contents.
nlohmann::json take_tool_call_json(acp::protocol::RequestPermissionRequest& request);
// The same value with its keys in that order, as the window receives it.
nlohmann::ordered_json ordered_tool_call(const nlohmann::json& tool_call);

// True when the tool call's `_meta.corvaneBackground` is a UUID text.
bool is_background_request(const nlohmann::json& tool_call);

Task<void> handle_permission_request(PermissionHandlerContext context,
                                     acp::protocol::RequestPermissionRequest request,
                                     acp::jsonrpc::Responder responder);

}  // namespace corvane::chat::permissions
