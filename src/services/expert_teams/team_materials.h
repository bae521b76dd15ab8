// The materials and connection notes of a team expert's roles: checked against the imported
// snapshot and appended to the rules of the lead and of every member, so they reach the lead's
// system prompt and each member's agent prompt.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/expert_teams/team_snapshot_store.h"
#include "services/experts/expert_profile.h"

namespace corvane::services::expert_teams {

struct RoleMaterialsInput {
  std::string* rules = nullptr;
  const std::optional<std::vector<std::string>>* material_keys = nullptr;
  std::vector<std::string> connection_keys;
  const std::vector<std::string>* lead_servers = nullptr;
  std::vector<std::string> own_servers;
};

TeamStatus append_role_materials(const RoleMaterialsInput& role, const std::map<std::string, std::string>& mappings,
                                 const TeamSnapshotCatalog& catalog, const std::set<std::string>& available);

// With `available_mcp_ids` the ids counted as available. On error the roles handled before
// the failing one have been extended; callers drop the copy.
TeamStatus render_team_materials_section(const TeamSnapshotStore& store, experts::ExpertProfile& profile,
                                         const std::set<std::string>& available_mcp_ids);

}  // namespace corvane::services::expert_teams
