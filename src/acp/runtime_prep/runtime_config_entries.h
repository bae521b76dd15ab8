// The entries of a runtime configuration snapshot (AgentRuntimeConfig): how an empty snapshot
// starts, how the configuration of one session is cut out of a snapshot that serves several
// (an expert team's members, for example), the MCP server list an agent session is given, and
// the check that every MCP server an expert selected could be loaded.
//
// Where the tables of a snapshot live: the folders given to every session are
// `default_resource_roots`; a session's own folder list is `session_view_roots[session]`, and
// the empty key there is the default list of every session; the prepared expert of a session
// (its profile and its view folder) is `experts[session]`.
//
// Pure functions over values; a snapshot is never changed in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/endpoints/session_options.h"

namespace corvane::acp {

inline constexpr std::string_view kExpertMcpUnavailablePrefix = "专家 MCP 已停用或无法加载：";
inline constexpr std::string_view kExpertMcpUnavailableSuffix = "，请检查扩展配置";

// A snapshot with those lists, no expert, no batch and every table empty.
services::endpoints::AgentRuntimeConfig new_runtime_config(
    std::uint64_t generation, std::vector<nlohmann::json> mcp_servers,
    std::vector<std::filesystem::path> directories);

// The configuration of `session` cut out of `snapshot`: its own folder list (else the default
// list of the empty key) replaces the shared folders; as a prepared expert it works as that
// expert, keeps only the MCP servers the expert selected (none when it selected none) and sees
// only its expert folder; every per-session table keeps only the session's entry (the folder
// table also keeps the empty key). Generation, batch and everything else are copied.
services::endpoints::AgentRuntimeConfig apply_runtime_config_entry(
    const services::endpoints::AgentRuntimeConfig& snapshot, const std::string& session);

// The MCP servers handed to the agent's session/new and session/load: the configuration's list,
// renamed to the expert's unique server names when it works as an expert with a team.
std::vector<nlohmann::json> runtime_view_mcp_links(
    const services::endpoints::AgentRuntimeConfig& config);

// For every expert of `experts` whose selected MCP ids are not all among the names of `loaded`,
// records kExpertMcpUnavailablePrefix + the first missing id + kExpertMcpUnavailableSuffix under its session in `failed`
// (an earlier entry of that session is kept). Experts with a team are not checked here.
void check_expert_mcp_availability(
    std::map<std::string, std::string>& failed,
    const std::map<std::string, services::endpoints::ExpertRuntimeEntry>& experts,
    const std::vector<nlohmann::json>& loaded);

}  // namespace corvane::acp
