// The Lumidex capability MCP server as a built-in server of the registry: its credentials
// (the external-client token and the project id), the check that the token only travels to
// an https or loopback address, and the server spec built from the stored template.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace corvane::lumidex {

inline constexpr std::string_view kCapabilityServerId = "lumidex-capability";
inline constexpr std::string_view kExternalClientTokenPrefix = "ldec_";
inline constexpr std::string_view kTokenRefused =
    "Corvane 内置 MCP 仅接受 Lumidex 外部接入方凭证（ldec_）";
inline constexpr std::string_view kProjectIdBlank = "X-Project-Id 不能为空";
inline constexpr std::string_view kTemplateMissing = "lumidex-capability mcp.json 缺少对应 server spec";
inline constexpr std::string_view kCapabilityUrlNotHttps = "能力网关地址必须使用 https";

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

}  // namespace corvane::lumidex
