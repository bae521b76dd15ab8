#include "services/experts/expert_profile.h"

#include <algorithm>

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::services::experts {
namespace {

// The one escaping of the stored form: '"' and '\' escaped, \b \t \n \f \r, other control
// characters as \u00xx in lower case, everything else ("/" and non-ASCII) as its UTF-8 bytes.
// The texts come from parsed JSON, so they are valid UTF-8 and json_quote keeps them byte for
// byte.
void put_text(std::string& out, std::string_view text) { append_json_quoted(out, text); }

void put_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    put_text(out, list[i]);
  }
  out += ']';
}

void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    put_text(out, *text);
  else
    out += "null";
}

// A member: `resourceKeys` and `connectionKeys` only when given, `authorizedMcpIds` only when
// not empty.
void write_member(std::string& out, const ExpertTeamMember& m) {
  out += '{';
  put_key(out, "id", true);
  put_text(out, m.id);
  put_key(out, "name");
  put_text(out, m.name);
  put_key(out, "role");
  put_text(out, m.role);
  put_key(out, "whenToUse");
  put_text(out, m.when_to_use);
  put_key(out, "rules");
  put_text(out, m.rules);
  put_key(out, "skillIds");
  put_list(out, m.skill_ids);
  put_key(out, "mcpIds");
  put_list(out, m.mcp_ids);
  if (m.resource_keys) {
    put_key(out, "resourceKeys");
    put_list(out, *m.resource_keys);
  }
  if (m.connection_keys) {
    put_key(out, "connectionKeys");
    put_list(out, *m.connection_keys);
  }
  if (!m.authorized_mcp_ids.empty()) {
    put_key(out, "authorizedMcpIds");
    put_list(out, m.authorized_mcp_ids);
  }
  out += '}';
}

template <class T>
Result<T> from_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  return read_json_record<T>(*parsed);
}

}  // namespace

Result<ExpertResourceSnapshot> ExpertResourceSnapshot::from_json_text(std::string_view text) {
  return from_text<ExpertResourceSnapshot>(text);
}

Result<ExpertResourceSnapshot> ExpertResourceSnapshot::from_json_value(const nlohmann::json& value) {
  return read_json_record<ExpertResourceSnapshot>(value);
}

std::string ExpertResourceSnapshot::serialize() const {
  std::string out = "{\"id\":";
  put_text(out, id);
  put_key(out, "version");
  put_text(out, version);
  put_key(out, "digest");
  put_text(out, digest);
  out += '}';
  return out;
}

// `allowMemberExecution` only when true, the two key lists only when given,
// `connectionMappings` only when not empty (its keys in byte order, as the map keeps them).
void write_expert_team(std::string& out, const ExpertTeamConfig& t) {
  out += '{';
  if (t.allow_member_execution) out += "\"allowMemberExecution\":true,";
  put_key(out, "leadName", true);
  put_text(out, t.lead_name);
  put_key(out, "description");
  put_text(out, t.description);
  put_key(out, "quickPrompts");
  put_list(out, t.quick_prompts);
  put_key(out, "members");
  out += '[';
  for (std::size_t i = 0; i < t.members.size(); ++i) {
    if (i) out += ',';
    write_member(out, t.members[i]);
  }
  out += ']';
  if (t.resource_keys) {
    put_key(out, "resourceKeys");
    put_list(out, *t.resource_keys);
  }
  if (t.connection_keys) {
    put_key(out, "connectionKeys");
    put_list(out, *t.connection_keys);
  }
  if (!t.connection_mappings.empty()) {
    put_key(out, "connectionMappings");
    out += '{';
    bool first = true;
    for (const auto& [k, v] : t.connection_mappings) {
      if (!first) out += ',';
      first = false;
      put_text(out, k);
      out += ':';
      put_text(out, v);
    }
    out += '}';
  }
  out += '}';
}

Result<ExpertProfile> ExpertProfile::from_json_text(std::string_view text) {
  return from_text<ExpertProfile>(text);
}

Result<ExpertProfile> ExpertProfile::from_json_value(const nlohmann::json& value) {
  return read_json_record<ExpertProfile>(value);
}

// `group` only when not empty; `endpointId` and `modelId` always (null when absent); `team`
// and `resourceSnapshot` only when present.
std::string ExpertProfile::serialize() const {
  std::string out = "{\"id\":";
  put_text(out, id);
  put_key(out, "projectPath");
  put_text(out, project_path);
  put_key(out, "name");
  put_text(out, name);
  if (!group.empty()) {
    put_key(out, "group");
    put_text(out, group);
  }
  put_key(out, "role");
  put_text(out, role);
  put_key(out, "skillIds");
  put_list(out, skill_ids);
  put_key(out, "mcpIds");
  put_list(out, mcp_ids);
  put_key(out, "builtinTools");
  put_list(out, builtin_tools);
  put_key(out, "rules");
  put_text(out, rules);
  put_key(out, "endpointId");
  put_optional_text(out, endpoint_id);
  put_key(out, "modelId");
  put_optional_text(out, model_id);
  if (team) {
    put_key(out, "team");
    write_expert_team(out, *team);
  }
  if (resource_snapshot) {
    put_key(out, "resourceSnapshot");
    out += resource_snapshot->serialize();
  }
  out += '}';
  return out;
}

nlohmann::ordered_json ExpertProfile::to_value() const {
  // The canonical text parsed back keeps its key order in an ordered value.
  return nlohmann::ordered_json::parse(serialize());
}

std::vector<std::string> ExpertProfile::all_skill_ids() const {
  std::vector<std::string> out = skill_ids;
  if (team)
    for (const auto& m : team->members)
      for (const auto& id : m.skill_ids)
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  return out;
}

}  // namespace corvane::services::experts
