// The team runtime of an expert session: the members become the agent's own sub-agent
// definitions, each with its prompt, tools and skills; the lead becomes the session's main
// agent, allowed to start exactly those members; every sub-agent is pinned to the session's
// resolved model.
//
// The lead's list names three of the window's own tools ("mcp__corvane__open_file",
// "mcp__corvane__open_turn_review", "mcp__corvane__register_artifact"), as the agent sees the
// host tools server that every session is offered.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/endpoints/session_options.h"
#include "services/expert_teams/team_snapshot_store.h"
#include "services/experts/team_packages.h"

namespace corvane::services::expert_teams {

inline constexpr std::string_view kLeadAgentId = "corvane-team-lead";

// "mcp__<name>__*" for the server's unique name.
Result<std::string> mcp_tool_pattern(const std::string& id, const std::map<std::string, std::string>& names);
// The note naming the agent's prefix of each connection whose name differs from its id.
std::string connection_name_mapping_text(const std::vector<std::string>& ids,
                                         const std::map<std::string, std::string>& names);
// The selected skills' texts, read from the runtime view (each capped, never cut).
Result<std::string> team_skill_text(const std::filesystem::path& view_root, const std::vector<std::string>& names);

// Adds `agents`, `agent` and the sub-agent environment to the options. A profile without a
// team changes nothing.
Status build_team_runtime(const endpoints::ExpertRuntimeEntry& entry, const std::string& append,
                          nlohmann::json& options, const std::map<std::string, std::string>& server_names);

// The runtime and the package access the experts use, over one snapshot store.
class TeamRuntime final : public endpoints::ExpertTeamRuntime, public experts::TeamPackages {
 public:
  explicit TeamRuntime(std::filesystem::path claude_dir) : store_(std::move(claude_dir)) {}

  Status render_team_materials_section(endpoints::ExpertOptionsProfile profile_copy,
                                       const std::set<std::string>& available_mcp_ids) override;
  Status build_team_runtime(const endpoints::ExpertRuntimeEntry& entry, const std::string& append,
                            nlohmann::json& claude_code_options,
                            const std::map<std::string, std::string>& server_names) override;

  Result<std::filesystem::path> load_team_snapshot(const experts::ExpertResourceSnapshot& snapshot) const override;
  Result<std::filesystem::path> find_team_work_method(const experts::ExpertResourceSnapshot& snapshot,
                                                      const std::string& key) const override;
  Status render_team_materials_section(experts::ExpertProfile& profile,
                                       const std::set<std::string>& available_mcp_ids) const override;

  const TeamSnapshotStore& store() const { return store_; }

 private:
  TeamSnapshotStore store_;
};

}  // namespace corvane::services::expert_teams
