/*
 * Extends the rules text of a team's lead and members with the materials they may read and the
 * state of each connection they need. render_team_materials_section loads the snapshot's catalog,
 * checks the connection mappings, then calls append_role_materials for the lead and for each
 * member in turn. The profile is changed in place by appending, so a second run would repeat the
 * text, and an error can leave earlier roles already extended.
 */
#include "services/expert_teams/team_materials.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"

namespace corvane::services::expert_teams {

namespace {

TeamError materials_error(std::string m) { return TeamError{std::move(m), {}}; }

bool listed(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

bool unique_and_bounded(const std::vector<std::string>& keys) {
  if (keys.size() > 100) return false;
  std::unordered_set<std::string> seen;
  for (const auto& k : keys)
    if (!seen.insert(k).second) return false;
  return true;
}

// These two texts double as the test for a usable connection: a required connection passes only
// with one of them, so a new usable status must be added to that test too.
constexpr std::string_view kMemberAccess = "此成员可访问，实际取数结果仍须核实";
constexpr std::string_view kLeadAccess = "由总管访问，实际取数结果仍须核实";

}  // namespace

// `rules` and `lead_servers` are dereferenced without a check and must be set; `material_keys` may
// be null or hold no list, which skips the materials part.
TeamStatus append_role_materials(const RoleMaterialsInput& role, const std::map<std::string, std::string>& mappings,
                                 const TeamSnapshotCatalog& catalog, const std::set<std::string>& available) {
  std::string& rules = *role.rules;
  if (role.material_keys && *role.material_keys) {
    const auto& keys = **role.material_keys;
    if (!unique_and_bounded(keys)) return materials_error("工作资料引用重复或过多");
    std::vector<std::string> lines;
    for (const auto& k : keys) {
      auto it = catalog.resource_bindings.find(k);
      if (it == catalog.resource_bindings.end()) return materials_error("工作资料不在受管快照中：" + k);
      lines.push_back("- " + it->second);
    }
    // Appended only after every key has been resolved, so an unknown material leaves no partial
    // list in the rules.
    if (!lines.empty()) rules += "\n\n工作资料（按任务需要读取，不得把未提供当作不存在）：\n" + join(lines, "\n");
  }
  if (!unique_and_bounded(role.connection_keys)) return materials_error("连接引用重复或过多");
  for (const auto& key : role.connection_keys) {
    auto c = std::find_if(catalog.definition.connections.begin(), catalog.definition.connections.end(),
                          [&](const TeamConnection& x) { return x.key == key; });
    if (c == catalog.definition.connections.end()) return materials_error("连接声明不在受管快照中：" + key);
    std::string_view status;
    auto m = mappings.find(key);
    if (m == mappings.end() || m->second.empty()) {
      status = "未映射";
    } else {
      // Permission is tested before availability, and the member's own grant wins over the lead's.
      // A key mapped to "s1", with "s1" available and listed only in lead_servers, gets
      // kLeadAccess.
      const bool own = listed(role.own_servers, m->second);
      const bool lead = listed(*role.lead_servers, m->second);
      if (!own && !lead)
        status = "未由总管或此成员明确选择授权";
      else if (!available.contains(m->second))
        status = "已删除、停用或未加载";
      else
        status = own ? kMemberAccess : kLeadAccess;
    }
    // An optional connection that is unusable does not stop the run; its status goes into the
    // rules so the role knows of the gap.
    if (c->required && status != kMemberAccess && status != kLeadAccess)
      return materials_error("必要连接不可用：" + c->name + "（" + std::string(status) + "）");
    rules += "\n连接需求 " + c->name + "（" + (c->required ? "必要" : "可选") + "）：" + c->purpose + "；" +
             std::string(status) + "。未取得外部事实时明确缺口，不得声称查询完成。";
  }
  return {};
}

TeamStatus render_team_materials_section(const TeamSnapshotStore& store, experts::ExpertProfile& profile,
                                         const std::set<std::string>& available_mcp_ids) {
  if (!profile.team) return {};
  auto& team = *profile.team;
  // Without a snapshot there is nothing to resolve references against, so this succeeds only when
  // neither the team nor any member has material keys, connection keys or mappings.
  if (!profile.resource_snapshot) {
    auto empty = [](const std::optional<std::vector<std::string>>& l) { return !l || l->empty(); };
    bool bare = empty(team.resource_keys) && empty(team.connection_keys) && team.connection_mappings.empty();
    for (const auto& m : team.members) bare = bare && empty(m.resource_keys) && empty(m.connection_keys);
    if (bare) return {};
    return materials_error("资料或连接声明缺少受管快照，请重新导入");
  }
  auto catalog = store.read_team_snapshot_catalog(*profile.resource_snapshot);
  if (!catalog) return std::move(catalog).error();
  if (team.connection_mappings.size() > 100) return materials_error("连接映射无效或不在受管快照中");
  for (const auto& mapping : team.connection_mappings) {
    const std::string& key = mapping.first;
    const bool declared = std::any_of(catalog->definition.connections.begin(), catalog->definition.connections.end(),
                                      [&](const TeamConnection& c) { return c.key == key; });
    if (mapping.second.size() > 512 || !declared) return materials_error("连接映射无效或不在受管快照中");
  }
  RoleMaterialsInput lead;
  lead.rules = &profile.rules;
  lead.material_keys = &team.resource_keys;
  // An absent list falls back to the snapshot's definition, while a present but empty list means
  // no connections.
  lead.connection_keys = team.connection_keys ? *team.connection_keys : catalog->definition.lead.connection_keys;
  lead.lead_servers = &profile.mcp_ids;
  if (auto r = append_role_materials(lead, team.connection_mappings, *catalog, available_mcp_ids); !r) return r;
  for (auto& m : team.members) {
    RoleMaterialsInput role;
    role.rules = &m.rules;
    role.material_keys = &m.resource_keys;
    if (m.connection_keys) {
      role.connection_keys = *m.connection_keys;
    } else {
      // A member whose id is not in the definition keeps an empty connection list.
      for (const auto& d : catalog->definition.members)
        if (d.id == m.id) role.connection_keys = d.connection_keys;
    }
    role.lead_servers = &profile.mcp_ids;
    // Without member execution own_servers is left unset, so a member's own grants are not counted
    // and its connections can be reached only through the lead's servers.
    if (team.allow_member_execution) role.own_servers = m.authorized_mcp_ids;
    if (auto r = append_role_materials(role, team.connection_mappings, *catalog, available_mcp_ids); !r) return r;
  }
  return {};
}

}  // namespace corvane::services::expert_teams
