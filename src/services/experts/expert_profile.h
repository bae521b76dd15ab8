// A saved expert: its profile record, the team part it may carry and the reference to an
// imported team package.
//
// One text form leaves memory for every use of a profile: the stored row, a session's frozen
// copy, the window's replies and the fingerprint's input. That form is a contract down to key
// order, omitted keys and escaping, so it is written by hand here rather than by the record
// codec, whose writer cannot leave out an empty group, a false flag or an empty list. Reading
// goes through the codec: the declarations below are the one list of each record's members.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_codec.h"

namespace corvane::services::experts {

// The imported team package a profile was built from. Unknown keys are refused.
struct ExpertResourceSnapshot {
  std::string id;
  std::string version;
  std::string digest;

  bool operator==(const ExpertResourceSnapshot&) const = default;

  static constexpr auto json_fields() {
    return json_record<ExpertResourceSnapshot>(
               "ExpertResourceSnapshot", json_field("id", &ExpertResourceSnapshot::id),
               json_field("version", &ExpertResourceSnapshot::version),
               json_field("digest", &ExpertResourceSnapshot::digest))
        .refuse_unknown()
        .object_or_array();
  }
  static Result<ExpertResourceSnapshot> from_json_text(std::string_view text);
  static Result<ExpertResourceSnapshot> from_json_value(const nlohmann::json& value);
  std::string serialize() const;
};

// One specialist of a team. Unknown keys are refused; `resourceKeys` and `connectionKeys`
// keep "not given" apart from an empty list.
struct ExpertTeamMember {
  std::string id;
  std::string name;
  std::string role;
  std::string when_to_use;
  std::string rules;
  std::vector<std::string> skill_ids;
  std::vector<std::string> mcp_ids;
  std::optional<std::vector<std::string>> resource_keys;
  std::optional<std::vector<std::string>> connection_keys;
  std::vector<std::string> authorized_mcp_ids;

  bool operator==(const ExpertTeamMember&) const = default;

  static constexpr auto json_fields() {
    using M = ExpertTeamMember;
    return json_record<M>("ExpertTeamMember", json_field("id", &M::id), json_field("name", &M::name),
                          json_field("role", &M::role), json_field("whenToUse", &M::when_to_use),
                          json_field("rules", &M::rules), json_field("skillIds", &M::skill_ids),
                          json_field("mcpIds", &M::mcp_ids),
                          json_field("resourceKeys", &M::resource_keys, json_defaulted),
                          json_field("connectionKeys", &M::connection_keys, json_defaulted),
                          json_field("authorizedMcpIds", &M::authorized_mcp_ids, json_defaulted))
        .refuse_unknown()
        .object_or_array();
  }
};

// The team part of a profile. Unknown keys are refused.
struct ExpertTeamConfig {
  bool allow_member_execution = false;
  std::string lead_name;
  std::string description;
  std::vector<std::string> quick_prompts;
  std::vector<ExpertTeamMember> members;
  std::optional<std::vector<std::string>> resource_keys;
  std::optional<std::vector<std::string>> connection_keys;
  std::map<std::string, std::string> connection_mappings;

  bool operator==(const ExpertTeamConfig&) const = default;

  static constexpr auto json_fields() {
    using T = ExpertTeamConfig;
    return json_record<T>("ExpertTeamConfig",
                          json_field("allowMemberExecution", &T::allow_member_execution, json_defaulted),
                          json_field("leadName", &T::lead_name), json_field("description", &T::description),
                          json_field("quickPrompts", &T::quick_prompts), json_field("members", &T::members),
                          json_field("resourceKeys", &T::resource_keys, json_defaulted),
                          json_field("connectionKeys", &T::connection_keys, json_defaulted),
                          json_field("connectionMappings", &T::connection_mappings, json_defaulted))
        .refuse_unknown()
        .object_or_array();
  }
};

// The saved expert. Keys the record does not declare are skipped when read and not written
// back. `project_path` is empty for a global expert, else the normalised project folder.
struct ExpertProfile {
  std::string id;
  std::string project_path;
  std::string name;
  std::string group;
  std::string role;
  std::vector<std::string> skill_ids;
  std::vector<std::string> mcp_ids;
  std::vector<std::string> builtin_tools;
  std::string rules;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> model_id;
  std::optional<ExpertTeamConfig> team;
  std::optional<ExpertResourceSnapshot> resource_snapshot;

  bool operator==(const ExpertProfile&) const = default;

  static constexpr auto json_fields() {
    using P = ExpertProfile;
    return json_record<P>("ExpertProfile", json_field("id", &P::id),
                          json_field("projectPath", &P::project_path), json_field("name", &P::name),
                          json_field("group", &P::group, json_defaulted), json_field("role", &P::role),
                          json_field("skillIds", &P::skill_ids), json_field("mcpIds", &P::mcp_ids),
                          json_field("builtinTools", &P::builtin_tools, json_defaulted),
                          json_field("rules", &P::rules),
                          json_field("endpointId", &P::endpoint_id, json_defaulted),
                          json_field("modelId", &P::model_id, json_defaulted),
                          json_field("team", &P::team, json_defaulted),
                          json_field("resourceSnapshot", &P::resource_snapshot, json_defaulted))
        .object_or_array();
  }

  // A stored text: one value, only white space after it. Errors carry the position.
  static Result<ExpertProfile> from_json_text(std::string_view text);
  // A parsed value (the save command's argument): an object or the positional array.
  static Result<ExpertProfile> from_json_value(const nlohmann::json& value);
  // The compact canonical text (see the file comment). Cannot fail.
  std::string serialize() const;
  // The same as an ordered value, for replies that embed a profile.
  nlohmann::ordered_json to_value() const;

  // The profile's own skills, then each team member's new ones, in order.
  std::vector<std::string> all_skill_ids() const;
};

void write_expert_team(std::string& out, const ExpertTeamConfig& team);

}  // namespace corvane::services::experts
