// The runtime configuration of one run's agent sessions and the expert options of a session
// bound to an expert: the role and rules appended to the system prompt, the skills, plugins,
// forbidden tools, environment and settings the agent may use, and unique names for the
// selected MCP servers.
//
// The expert-team part (materials section and team runtime) belongs to the expert-team
// subsystem and is reached through ExpertTeamRuntime. A profile without a team needs nothing
// of it; a profile with a team and no team runtime is refused with kTeamRuntimeMissing.
//
// Pure data and functions; a configuration is owned by one caller at a time. Errors are the
// texts below or the team runtime's. Changes made before a failure are not undone: callers drop
// the configuration on error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/db/registry_records.h"

namespace corvane::services::endpoints {

inline constexpr std::string_view kExpertSessionMissing = "专家会话运行时不存在";
inline constexpr std::string_view kExpertOptionsMissing = "专家运行时选项不存在";
inline constexpr std::string_view kExpertSettingsInvalid = "专家 settings 无效";
inline constexpr std::string_view kTeamRuntimeMissing = "专家团运行环境不存在";

struct ExpertTeamMember {
  std::string rules;
  std::vector<std::string> authorized_mcp_ids;
  std::vector<std::string> skill_ids;
};
struct ExpertTeamConfig {
  bool allow_member_execution = false;
  std::vector<ExpertTeamMember> members;
};
// The profile fields the expert options and the runtime meta read. `config` is the whole
// profile as stored, for the expert-team runtime.
struct ExpertOptionsProfile {
  std::string id;
  std::string name, role, rules;
  std::vector<std::string> skill_ids;
  std::vector<std::string> mcp_ids;
  std::vector<std::string> builtin_tools;
  std::optional<ExpertTeamConfig> team;
  nlohmann::json config = nlohmann::json::object();
};

// skillIds, then the members' skillIds, without duplicates.
std::vector<std::string> all_skill_ids(const ExpertOptionsProfile& profile);

struct ExpertRuntimeEntry {
  ExpertOptionsProfile profile;
  std::vector<std::string> skill_names;
  std::vector<std::string> extra_skill_names;  // the team's automatically added project skills
  std::filesystem::path view_root;
  // The fingerprint the expert's published view is named after: what the launched runtime
  // records, since the run's own view folder (view_root after linking) has another name.
  std::string view_key;
  // Each team member's skill names, by member id.
  std::map<std::string, std::vector<std::string>> member_skill_names;
  nlohmann::json preparation;  // carried unchanged
};

struct AgentSessionEntry {
  std::optional<nlohmann::json> options;  // an object when present
  std::filesystem::path cwd;
};

// The prepared runtime of one chat session inside a run's configuration.
struct SessionRuntimeEntry {
  std::optional<ApiEndpoint> endpoint;
  std::optional<std::string> model;
  std::optional<std::string> resume_session_id;
  std::optional<nlohmann::json> session_meta;  // an object when present
  std::filesystem::path project_directory;
};

// The rules composed for a session's project: CLAUDE.md-style files the agent must not load,
// and the text appended to its system prompt.
struct SessionInstructions {
  std::vector<std::string> excludes;
  std::optional<std::string> append;
};

// One session of a runtime preparation.
struct SessionRuntimeInput {
  std::string session_id;
  std::filesystem::path project_directory;
  std::optional<std::string> endpoint_id;  // the pool's selection
  std::optional<std::string> model_id;     // what the caller asks for
  std::optional<std::string> resume_session_id;
  // The rules text and built-in guidance composed for the session's project.
  std::optional<SessionInstructions> instructions;
};

// A published runtime view (folders of links to the enabled resources), owned by the
// extension subsystem; while held, its links stay valid.
class RuntimeView {
 public:
  virtual ~RuntimeView() = default;
  virtual std::filesystem::path root() const = 0;
  virtual void set_hold(bool hold) = 0;
  // The plugin folders inside root() (".claude/plugins/<id>"), in the view's order. The agent
  // does not look for plugins in the folders it is given: each is handed to it by path.
  virtual std::vector<std::filesystem::path> plugin_folders() const { return {}; }
};

struct AgentRuntimeConfig {
  std::map<std::string, SessionRuntimeEntry> session_entries;  // by chat session id
  std::vector<nlohmann::json> mcp_servers;  // each with a "name" and a "type" (stdio by default)
  std::map<std::string, AgentSessionEntry> sessions;
  // The prepared expert of each expert session.
  std::map<std::string, ExpertRuntimeEntry> experts;
  // The expert the configuration works as, once applied (for the runtime meta).
  std::optional<ExpertOptionsProfile> expert;
  // The view folders used when nothing more specific applies.
  std::vector<std::filesystem::path> default_resource_roots;
  // The view folders prepared for each project directory.
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> directory_resource_roots;
  // The view folders given to one session, overriding both lists above.
  std::map<std::string, std::vector<std::filesystem::path>> session_view_roots;
  std::map<std::string, std::optional<nlohmann::json>> base_options;
  // The runtime views the configuration uses, by session key (prepare_run_runtime_config
  // builds them), released through set_view_holds; they live as long as the configuration.
  std::map<std::string, std::vector<std::shared_ptr<RuntimeView>>> held_views;
  // The runtime generation the configuration was prepared for, and the diagnostic batch of the
  // capture that produced it.
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> batch;
};

// The expert-team runtime, implemented by the expert-team subsystem. Both calls are made only
// for a profile with a team.
class ExpertTeamRuntime {
 public:
  virtual ~ExpertTeamRuntime() = default;
  // Renders the team's materials section into the copy (which the caller then drops): only
  // its failure matters, an invalid material or connection mapping. `available_mcp_ids` are
  // the ids of the selected servers the session's runtime has.
  virtual Status render_team_materials_section(ExpertOptionsProfile profile_copy,
                                               const std::set<std::string>& available_mcp_ids) = 0;
  virtual Status build_team_runtime(const ExpertRuntimeEntry& entry, const std::string& append,
                                    nlohmann::json& claude_code_options,
                                    const std::map<std::string, std::string>& server_names) = 0;
};

std::vector<std::string> extend_unique_strings(std::vector<std::string> list,
                                               const std::vector<std::string>& items);
std::vector<std::string> remove_listed_strings(std::vector<std::string> list,
                                               const std::vector<std::string>& removals);
// mcpIds (duplicates kept), then member ids when members may execute.
std::vector<std::string> selected_mcp_ids(const ExpertOptionsProfile& profile);
// Selected MCP id -> a server name unique within the runtime.
std::map<std::string, std::string> unique_mcp_server_names(const ExpertOptionsProfile& profile);

Status build_expert_runtime_options(AgentRuntimeConfig& config, const std::string& session_key,
                                    ExpertRuntimeEntry entry, ExpertTeamRuntime* team_runtime);

inline constexpr std::string_view kTransitionUnconfirmed = "CONTEXT_WINDOW_UNCONFIRMED";
inline constexpr std::string_view kTransitionMismatch =
    "CONTEXT_WINDOW_UNCONFIRMED: 目标冻结身份或容量不匹配";
// Confirms that a context transition's frozen target (agent session, model, capacity between
// 100000 and 1000000) is what the session's prepared entry will run, then records it in the
// entry's session meta as "corvaneRestoreTarget". Changes nothing on failure.
Status check_transition_target_capacity(AgentRuntimeConfig& config, const std::string& session_id,
                                        const std::string& agent_session_id,
                                        const std::string& model_id, std::uint64_t capacity);

// The session meta of the agent's new session on `endpoint` (none: no endpoint) with
// `agent_model` (an agent model id, or none): the agent options with the model, and, in the
// options' settings (the tier the agent ranks above a project's own settings files): every model
// of the endpoint as "availableModels" (the agent offers and confirms only these) with
// "modelOverrides", and the route to the endpoint's URL, so that a project's settings cannot send
// the requests elsewhere; the context windows beside them. With `instructions`:
// "claudeMdExcludes" in the settings when it excludes files, the "systemPrompt" preset with its
// append text when it has one.
nlohmann::json agent_session_meta(const ApiEndpoint* endpoint, const std::optional<std::string>& agent_model,
                                  const SessionInstructions* instructions);
// The plugins member of a session meta agent_session_meta built: the agent's "plugins" option,
// one {"type": "local", "path"} per folder, duplicates dropped, in the given order. The per-run
// views hold the folders, so it is set once they are linked; a meta without "claudeCode"
// options is left alone (it did not come from agent_session_meta).
void set_agent_plugins(nlohmann::json& session_meta, const std::vector<std::filesystem::path>& folders);

// Resolves each input's endpoint (the named one, else the one listing the default model, else
// the first) and model, and builds its entry with the session meta of the agent's new session
// (agent_session_meta with the model's agent id, 1M variant included, and the input's
// instructions). A named endpoint that does not exist fails the whole build with
// kBoundEndpointGone's text.
Result<AgentRuntimeConfig> build_session_runtime_config(AgentRuntimeConfig config,
                                                        const std::vector<SessionRuntimeInput>& inputs,
                                                        const std::vector<ApiEndpoint>& endpoints,
                                                        const std::optional<std::string>& default_model);

// A summary of the configuration for turn traces: ids, names, kinds and counts only.
nlohmann::json build_runtime_meta(const AgentRuntimeConfig& config);

}  // namespace corvane::services::endpoints
