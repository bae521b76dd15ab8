// The team definition file team.json: its records, the one reader every use goes through
// (preview, import and the readers of an imported snapshot), the team key syntax and the form
// the definition is handed to the window in.
//
// The reader refuses unknown and repeated keys, wrong types and nulls (except a material's
// `name`), then checks limits, keys, references and every work method and material against the
// folder, filling in missing display names. Stateless; blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_codec.h"
#include "services/expert_teams/team_scan.h"

namespace corvane::services::expert_teams {

inline constexpr std::string_view kReservedLeadId = "corvane-team-lead";
inline constexpr std::uint64_t kMaxTeamJsonBytes = 1048576;
// A work method inlined into a prompt is refused above this, never cut.
inline constexpr std::uint64_t kMaxSkillBytes = 1048576;

struct TeamRole {
  std::string name;
  std::string role;
  std::string rules;
  std::vector<std::string> skill_keys;
  std::vector<std::string> resource_keys;
  std::vector<std::string> connection_keys;

  static constexpr auto json_fields() {
    using R = TeamRole;
    return json_record<R>("TeamRole", json_field("name", &R::name), json_field("role", &R::role),
                          json_field("rules", &R::rules), json_field("skillKeys", &R::skill_keys),
                          json_field("resourceKeys", &R::resource_keys),
                          json_field("connectionKeys", &R::connection_keys))
        .refuse_unknown();
  }
};

struct TeamMemberDefinition {
  std::string id;
  std::string name;
  std::string role;
  std::string when_to_use;
  std::string rules;
  std::vector<std::string> skill_keys;
  std::vector<std::string> resource_keys;
  std::vector<std::string> connection_keys;

  static constexpr auto json_fields() {
    using M = TeamMemberDefinition;
    return json_record<M>("TeamMemberDefinition", json_field("id", &M::id), json_field("name", &M::name),
                          json_field("role", &M::role), json_field("whenToUse", &M::when_to_use),
                          json_field("rules", &M::rules), json_field("skillKeys", &M::skill_keys),
                          json_field("resourceKeys", &M::resource_keys),
                          json_field("connectionKeys", &M::connection_keys))
        .refuse_unknown();
  }
};

// A work method (path of its SKILL.md) or a material. `name` null reads as absent.
struct TeamAsset {
  std::string key;
  std::string path;
  std::optional<std::string> name;

  static constexpr auto json_fields() {
    using A = TeamAsset;
    return json_record<A>("TeamAsset", json_field("key", &A::key), json_field("path", &A::path),
                          json_field("name", &A::name))
        .refuse_unknown();
  }
};

struct TeamConnection {
  std::string key;
  std::string name;
  std::string purpose;
  bool required = false;

  static constexpr auto json_fields() {
    using C = TeamConnection;
    return json_record<C>("TeamConnection", json_field("key", &C::key), json_field("name", &C::name),
                          json_field("purpose", &C::purpose), json_field("required", &C::required, json_defaulted))
        .refuse_unknown();
  }
};

struct TeamDefinition {
  bool allow_member_execution = false;
  std::uint32_t schema_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string description;
  std::vector<std::string> quick_prompts;
  TeamRole lead;
  std::vector<TeamMemberDefinition> members;
  std::vector<TeamAsset> skills;
  std::vector<TeamAsset> resources;
  std::vector<TeamConnection> connections;
  std::vector<std::string> warnings;

  static constexpr auto json_fields() {
    using D = TeamDefinition;
    return json_record<D>("TeamDefinition",
                          json_field("allowMemberExecution", &D::allow_member_execution, json_defaulted),
                          json_field("schemaVersion", &D::schema_version), json_field("id", &D::id),
                          json_field("version", &D::version), json_field("name", &D::name),
                          json_field("description", &D::description),
                          json_field("quickPrompts", &D::quick_prompts), json_field("lead", &D::lead),
                          json_field("members", &D::members), json_field("skills", &D::skills),
                          json_field("resources", &D::resources), json_field("connections", &D::connections),
                          json_field("warnings", &D::warnings, json_defaulted))
        .refuse_unknown();
  }
};

bool is_valid_team_key(std::string_view key);

TeamStatus check_team_key_list(const std::vector<std::string>& keys, const std::set<std::string>& declared,
                               const std::string& role_name);

TeamStatus validate_team_skills(const std::filesystem::path& dir, std::vector<TeamAsset>& entries,
                                bool work_methods);

TeamResult<TeamDefinition> parse_team_definition(const std::filesystem::path& dir);

// The window's form: declared order, `allowMemberExecution` only when true, a material's
// `name` only when known.
nlohmann::ordered_json team_asset_value(const TeamAsset& asset);
nlohmann::ordered_json team_definition_value(const TeamDefinition& definition);

}  // namespace corvane::services::expert_teams
