// The test action of an MCP server in the window's MCP views.
//
//   mcp_server_test  server_id  -> {"success", "reloadRequired", "error"} (members in this order,
//                                  null where they have no value)
//
// Runs the server probe (agent_transport/mcp_server_probe.h) and changes nothing in the
// registry. A failed test is recorded as an operation-error diagnostic (source "mcp", phase
// "test_connection", with serverId and elapsedMs); the command itself fails only when no result
// can be built (the server is not registered, the registry cannot be read, a built-in server's
// Node runtime is not provisioned yet).
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask mcp_server_test(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
