// The shape of a stored MCP server configuration: which server object a configuration names, how that server is
// reached, the check a save runs, and the servers an agent settings file declares.
//
// A configuration is one JSON object in one of three forms: wrapped {"mcpServers": {"<name>": server}},
// the bare server object, or a named map {"<name>": server, ...}. A server object holds "type"
// ("stdio", "http" or "sse"), "command", "args", "env", "cwd", "url" and "headers".
//
// The transport rule is shared by the server test and the session binding, so that a test
// never succeeds for a server that the agent will not receive. Pure functions, apart from the
// file read of parse_claude_mcp_servers (blocking).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "services/db/registry_records.h"

namespace corvane::services::extensions {

inline constexpr std::string_view kMcpIdRequired = "MCP server id is required";
inline constexpr std::string_view kMcpSpecNotObject = "MCP server spec must be a JSON object";
inline constexpr std::string_view kMcpSpecNoTransport =
    "MCP server spec must have either 'command' (stdio) or 'url' (http/sse)";
inline constexpr std::string_view kClaudeSettingsSource = "claudeSettings";

// The one server object of `spec` (a reference into it): the first entry (smallest key) of a
// non-empty "mcpServers" object when that entry is an object; else the first top-level entry
// (key order) that is a non-empty object with a non-blank "command" or "url" text; else `spec`.
const nlohmann::json& resolve_mcp_servers_map(const nlohmann::json& spec);

enum class McpTransport { stdio, http, sse };

// How a resolved server object is reached: a text "type" decides ("stdio", "http", "sse",
// exactly; any other text reaches nothing); without one, a non-blank "command" text is stdio,
// else a non-blank "url" text is http. Stdio also needs that command and http/sse that url.
std::optional<McpTransport> mcp_server_transport(const nlohmann::json& server);

// Refusals of the address check (shown in the window as they are).
inline constexpr std::string_view kMcpPlainHttpUnconfirmed = "MCP_PLAIN_HTTP_UNCONFIRMED";

// "scheme://host:port" of an http or https URL, scheme and host in lower case and the port
// always written; none for any other URL.
std::optional<std::string> mcp_url_origin(std::string_view url);

// The origin of a plain-http server on another machine that the user has not confirmed yet
// (the server's confirmed origin is another or none); none for stdio, https and loopback.
std::optional<std::string> mcp_plain_http_origin_to_confirm(const McpServerConfig& config);

// What a server's address and headers must pass before anything is sent to it, by the test as
// by a session start: http or https with a host, header names that are HTTP tokens and values
// without CR, LF or NUL, and plain http only to loopback or to the origin the user confirmed
// (the credential headers travel in clear). Stdio servers pass.
Status check_mcp_server_reach(const McpServerConfig& config);

struct McpServerSpec {
  // Blank id, a configuration that is no object (a damaged stored row included), or a server that no
  // transport reaches: the first failing check's text.
  static Status validate(const McpServerConfig& config);
};

// The servers of an agent settings file ("mcpServers", in key order), each wrapped under its
// name with source "claudeSettings": the trimmed command, text args (only when there are
// some), the env names with empty values (the file's values never enter the registry) and a
// trimmed cwd. Entries without a command are left out; a file without "mcpServers" gives none.
// Errors: "Failed to read Claude settings <path>: ..." and "Failed to parse Claude settings
// <path>: ...".
Result<std::vector<McpServerRegistration>> parse_claude_mcp_servers(
    const std::filesystem::path& path);

}  // namespace corvane::services::extensions
