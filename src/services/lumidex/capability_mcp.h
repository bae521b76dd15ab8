// The Lumidex capability MCP server as a built-in server of the registry: its credentials
// (the external-client token and the project id), the check that the token only travels to
// an https or loopback address, the server configuration built from the stored template, one JSON-RPC
// request posted to the server; the end-to-end check behind the window's test action is
// capability_check.h.
//
// The checks and the configuration builder are pure functions; the request runs as a task on its
// own HTTP request. All are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"

namespace corvane {
class HttpClient;
}

namespace corvane::lumidex {

inline constexpr std::string_view kCapabilityServerId = "lumidex-capability";
inline constexpr std::string_view kExternalClientTokenPrefix = "ldec_";
inline constexpr std::string_view kTokenRefused =
    "Corvane 内置 MCP 仅接受 Lumidex 外部接入方凭证（ldec_）";
inline constexpr std::string_view kProjectIdBlank = "X-Project-Id 不能为空";
inline constexpr std::string_view kTemplateMissing = "lumidex-capability mcp.json 缺少对应 server spec";
inline constexpr std::string_view kCapabilityUrlNotHttps = "能力网关地址必须使用 https";
inline constexpr std::string_view kNotJsonRpc = "MCP 响应不是有效 JSON-RPC: ";

// The total limit of each request to the capability server, from connecting until the whole
// answer is read (Timeouts name and production value).
inline constexpr const char* kCapabilityRequestName = "lumidex.capability_request";
inline constexpr std::chrono::seconds kCapabilityRequest{15};

// The credentials the capability server is reached with, both trimmed and non-empty.
struct CapabilityMcpSettings {
  std::string token;
  std::string project_id;
};

// Valid when longer than the prefix and starting with it (case-sensitive); else kTokenRefused.
Status validate_external_client_token(std::string_view token);
// kProjectIdBlank when blank.
Status validate_capability_project_id(std::string_view project_id);
// The bearer token is sent only over https, or plain http to a loopback host.
Status check_capability_url(std::string_view url);

// A copy of `template_spec` whose "mcpServers"."lumidex-capability" entry becomes an http server
// at `url` with exactly the headers Authorization ("Bearer " + token) and X-Project-Id. Checks
// the token, the project id, the template (kTemplateMissing) and the address, in that order.
Result<nlohmann::json> build_capability_mcp_spec(const nlohmann::json& template_spec,
                                                 const CapabilityMcpSettings& settings,
                                                 std::string_view url);

// The spec a session start gives the capability server in place of its stored template:
// nullopt for any other server (`server_id`), an error when it cannot be bound now (no
// credentials, or build_capability_mcp_spec's errors). `url` is the active environment's
// capability address; the program's Lumidex store when empty.
std::optional<Result<nlohmann::json>> capability_server_spec(std::string_view server_id, const nlohmann::json& spec,
                                                             const std::optional<CapabilityMcpSettings>& settings,
                                                             const std::function<Result<std::string>()>& url);

// The JSON value of an answer body: the whole body when it is one JSON value, else the first
// line (line feeds end lines, a carriage return before one is dropped) that is longer than
// "data:", begins with it and whose rest, trimmed, is one JSON value. Nothing otherwise.
std::optional<nlohmann::json> parse_jsonrpc_body(std::string_view body);

// POSTs `request` to `url` with the bearer token and the project id, Accept naming JSON and
// event streams, and answers parse_jsonrpc_body of the body. The address is checked first
// (check_capability_url): nothing is sent elsewhere. Errors: the client's own text; "HTTP " +
// status with its reason phrase + ": " + body for a status outside 2xx; kNotJsonRpc + body when
// nothing parses. The answer's "id" is not looked at. `limit` bounds the whole request;
// `client` must outlive the task.
Task<Result<nlohmann::json>> post_capability_mcp(HttpClient& client, std::string url,
                                                 CapabilityMcpSettings settings, nlohmann::json request,
                                                 std::chrono::milliseconds limit);

}  // namespace corvane::lumidex
