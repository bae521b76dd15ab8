// The names under which the agent sees Corvane's own host tools: the window serves them as one
// MCP server, and the agent calls each "mcp__<server>__<tool>". Kept here so the services that
// name those tools (a team lead's allowed list) and the server itself agree on one spelling.
#pragma once

#include <string>
#include <string_view>

namespace corvane::services::endpoints {

inline constexpr std::string_view kHostToolsServerName = "corvane";
// The agent's permission rule that covers every tool of the server: Corvane's own tools are
// never put to the user.
inline constexpr std::string_view kHostToolsAllowRule = "mcp__corvane";

// The agent's name for one tool of the server.
inline std::string host_tool_name(std::string_view tool) {
  return std::string(kHostToolsAllowRule) + "__" + std::string(tool);
}

}  // namespace corvane::services::endpoints
