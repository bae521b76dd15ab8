/*
 * Builds, narrows and checks runtime configurations as plain values. new_runtime_config fills a
 * fresh one, apply_runtime_config_entry cuts a copy down to one session, and
 * runtime_view_mcp_links derives the server list from a configuration.
 * check_expert_mcp_availability differs in writing its findings into the caller's map. Servers are
 * matched through server_name, so a server is known here by its "name" field.
 */
#include "acp/runtime_prep/runtime_config_entries.h"

#include <algorithm>
#include <set>

namespace corvane::acp {

using services::endpoints::AgentRuntimeConfig;

AgentRuntimeConfig new_runtime_config(std::uint64_t generation,
                                      std::vector<nlohmann::json> mcp_servers,
                                      std::vector<std::filesystem::path> directories) {
  AgentRuntimeConfig config;
  config.generation = generation;
  config.mcp_servers = std::move(mcp_servers);
  config.default_resource_roots = std::move(directories);
  return config;
}

namespace {

template <class Map>
void keep_only(Map& table, const std::string& session) {
  // erase returns the next iterator, so the loop steps forward itself only past a kept entry. A
  // session missing from the table leaves the table empty.
  for (auto it = table.begin(); it != table.end();) {
    if (it->first == session) {
      ++it;
    } else {
      it = table.erase(it);
    }
  }
}

std::string server_name(const nlohmann::json& server) {
  // A server that is no object, or has no text name, yields an empty name instead of throwing, so
  // callers can look the result up directly.
  if (!server.is_object()) return {};
  auto n = server.find("name");
  return n != server.end() && n->is_string() ? n->get<std::string>() : std::string();
}

}  // namespace

AgentRuntimeConfig apply_runtime_config_entry(const AgentRuntimeConfig& snapshot,
                                              const std::string& session) {
  AgentRuntimeConfig out = snapshot;

  auto own = out.session_view_roots.find(session);
  // The empty key is only the fallback. With neither entry present, the shared folders copied from
  // the snapshot stay in force.
  if (own == out.session_view_roots.end()) own = out.session_view_roots.find(std::string());
  if (own != out.session_view_roots.end()) out.default_resource_roots = own->second;
  for (auto it = out.session_view_roots.begin(); it != out.session_view_roots.end();) {
    if (it->first == session || it->first.empty()) {
      ++it;
    } else {
      it = out.session_view_roots.erase(it);
    }
  }
  // The views held for other sessions stay held by the snapshot; the cut only stops naming them.
  for (auto it = out.held_views.begin(); it != out.held_views.end();) {
    if (it->first == session || it->first.empty()) {
      ++it;
    } else {
      it = out.held_views.erase(it);
    }
  }

  // Comes after the folder lookup so that the expert's view folder wins over the session's own
  // list. Servers keep the snapshot's order, not the selection's: servers a, b, c with the
  // selection c, a leave a, c.
  if (auto member = out.experts.find(session); member != out.experts.end()) {
    const auto& entry = member->second;
    out.expert = entry.profile;
    const std::vector<std::string> selected = services::endpoints::selected_mcp_ids(entry.profile);
    const std::set<std::string> keep(selected.begin(), selected.end());
    std::vector<nlohmann::json> servers;
    for (const auto& s : out.mcp_servers)
      if (keep.count(server_name(s)) != 0) servers.push_back(s);
    out.mcp_servers = std::move(servers);
    out.default_resource_roots = {entry.view_root};
  }

  keep_only(out.experts, session);
  keep_only(out.session_entries, session);
  keep_only(out.sessions, session);
  keep_only(out.base_options, session);
  return out;
}

std::vector<nlohmann::json> runtime_view_mcp_links(const AgentRuntimeConfig& config) {
  std::vector<nlohmann::json> servers = config.mcp_servers;
  if (!config.expert || !config.expert->team) return servers;
  const auto unique = services::endpoints::unique_mcp_server_names(*config.expert);
  // The lookup uses the name before renaming. A server without a mapping keeps its name and stays
  // in the list.
  for (auto& s : servers) {
    auto mapped = unique.find(server_name(s));
    if (mapped != unique.end() && s.is_object()) s["name"] = mapped->second;
  }
  return servers;
}

void check_expert_mcp_availability(
    std::map<std::string, std::string>& failed,
    const std::map<std::string, services::endpoints::ExpertRuntimeEntry>& experts,
    const std::vector<nlohmann::json>& loaded) {
  std::set<std::string> names;
  for (const auto& s : loaded) names.insert(server_name(s));
  for (const auto& [session, entry] : experts) {
    // A team needs only the connections its materials call required; the preparation renders
    // them with the servers that loaded, and the runtime drops the rest.
    if (entry.profile.team) continue;
    // The bound entries carry server names: an id counts as available under its own name or
    // under the unique name the session's runtime gives it.
    const auto name_of = services::endpoints::unique_mcp_server_names(entry.profile);
    for (const auto& id : services::endpoints::selected_mcp_ids(entry.profile)) {
      auto named = name_of.find(id);
      const bool found = names.count(id) != 0 || (named != name_of.end() && names.count(named->second) != 0);
      if (!found) {
        // Only the first missing id is reported: if x and y are selected in that order and neither
        // loaded, the text names x.
        failed.emplace(session, std::string(kExpertMcpUnavailablePrefix) + id + std::string(kExpertMcpUnavailableSuffix));
        break;
      }
    }
  }
}

}  // namespace corvane::acp
