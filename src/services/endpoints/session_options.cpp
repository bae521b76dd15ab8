/*
 * Builds the JSON options and session meta an agent session starts with. For chat sessions,
 * build_session_runtime_config picks an endpoint and model per input and has agent_session_meta
 * turn them into the entry's meta; check_transition_target_capacity and set_agent_plugins later
 * edit such a meta in place. build_expert_runtime_options works on another map, config.sessions,
 * and rewrites options already there, so the session must be in it before the call. The functions
 * share no state beyond the configuration and JSON passed to them.
 */
#include "services/endpoints/session_options.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "services/endpoints/endpoint_state.h"
#include "services/endpoints/model_catalog.h"

namespace corvane::services::endpoints {
namespace {

// The agent names a server's tools mcp__server__tool, so a "__" inside the name or a '_' at its
// end would blur where the server part stops.
bool valid_server_name(std::string_view n) {
  if (n.empty() || n.find("__") != std::string_view::npos || n.back() == '_') return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Numbers map to names without gaps or repeats, as spreadsheet columns do: 0 gives a, 61 gives 9,
// 62 gives aa, 63 gives ab. Letters and digits alone are used, so each result passes
// valid_server_name.
std::string counter_name(std::uint64_t n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(1, kAlphabet[n % 62]);
  while (n >= 62) {
    // The minus one makes two-letter names start at aa: 62 / 62 - 1 = 0 puts an a in front.
    // Without it 62 would give ba.
    n = n / 62 - 1;
    out.insert(out.begin(), kAlphabet[n % 62]);
  }
  return out;
}

// The agent's preset prompt with our text appended. By default the agent records the prompt of
// a conversation's first request and resends that record on every later request and resume,
// so a rule switched on or off would not reach a running chat; "snapshot": false has it render
// the prompt afresh for each request, from what this start was given.
nlohmann::json preset_system_prompt(const std::string& append) {
  return {{"type", "preset"}, {"preset", "claude_code"}, {"append", append}, {"snapshot", false}};
}

}  // namespace

// Items are compared with the growing list, so repeats inside items are dropped too, while repeats
// already in list stay: {a, a} with {b, b} gives {a, a, b}.
std::vector<std::string> extend_unique_strings(std::vector<std::string> list,
                                               const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  return list;
}

std::vector<std::string> remove_listed_strings(std::vector<std::string> list,
                                               const std::vector<std::string>& removals) {
  std::erase_if(list, [&](const std::string& s) {
    return std::find(removals.begin(), removals.end(), s) != removals.end();
  });
  return list;
}

// A member's id that is already selected is not added again: {x, x} with a member's {x, y} gives
// {x, x, y}.
std::vector<std::string> selected_mcp_ids(const ExpertOptionsProfile& profile) {
  std::vector<std::string> ids = profile.mcp_ids;
  if (profile.team && profile.team->allow_member_execution)
    for (const auto& m : profile.team->members)
      for (const auto& id : m.authorized_mcp_ids)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

// Names are given in three passes, from least to most changed: valid ids keep themselves, other
// ASCII ids get a cleaned form, the rest get counter names. A later pass cannot take a name an
// earlier one gave, and the last runs until it finds a free one, so each id ends up named.
std::map<std::string, std::string> unique_mcp_server_names(const ExpertOptionsProfile& profile) {
  // The set drops duplicates and fixes the order, so one selection gets the same names however the
  // profile lists it.
  std::set<std::string> sorted_ids;
  for (auto& id : selected_mcp_ids(profile)) sorted_ids.insert(id);  // byte order
  std::map<std::string, std::string> names;
  std::set<std::string> used;
  for (const auto& id : sorted_ids)
    if (valid_server_name(id)) {
      names[id] = id;
      used.insert(id);
    }
  for (const auto& id : sorted_ids) {
    if (names.count(id)) continue;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      continue;
    std::string s = id;
    for (char& c : s)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        c = '_';
    // my.db becomes my_db unless that name is taken, as when my_db is itself selected; a..b
    // becomes a__b, which is not valid. Both cases leave the id to the counter pass.
    if (valid_server_name(s) && !used.count(s)) {
      names[id] = s;
      used.insert(s);
    }
  }
  std::uint64_t counter = 0;
  for (const auto& id : sorted_ids) {
    if (names.count(id)) continue;
    for (;;) {
      std::string candidate = counter_name(counter++);
      // insert tells whether the name was new, so a counter name equal to a name in use is passed
      // over: with a taken, the first id to get here is named b.
      if (used.insert(candidate).second) {
        names[id] = std::move(candidate);
        break;
      }
    }
  }
  return names;
}


std::vector<std::string> all_skill_ids(const ExpertOptionsProfile& profile) {
  std::vector<std::string> ids = extend_unique_strings({}, profile.skill_ids);
  if (profile.team)
    for (const auto& m : profile.team->members) ids = extend_unique_strings(std::move(ids), m.skill_ids);
  return ids;
}

// Checks the selected servers against config.mcp_servers, then rewrites the session's options and
// last files the entry under key. A missing server ends the build for a profile without a team;
// with a team the build goes on and the gap is written into the prompt and the members' rules.
Status build_expert_runtime_options(AgentRuntimeConfig& config, const std::string& key,
                                    ExpertRuntimeEntry entry, ExpertTeamRuntime* team_runtime) {
  // A reference into entry, so entry may be moved from only after the last read of profile.
  const ExpertOptionsProfile& profile = entry.profile;
  const std::vector<std::string> selected = selected_mcp_ids(profile);
  std::vector<std::string> unavailable;
  for (const auto& id : selected) {
    const bool present = std::any_of(config.mcp_servers.begin(), config.mcp_servers.end(),
                                     [&](const nlohmann::json& s) {
                                       auto n = s.find("name");
                                       return n != s.end() && n->is_string() && *n == id;
                                     });
    if (!present) unavailable.push_back(id);
  }
  if (!profile.team && !unavailable.empty())
    return Error::plain("专家 MCP 无法加载：" + corvane::join(unavailable, "、") + "，请检查扩展配置");
  if (profile.team) {
    if (!team_runtime) return Error::plain(std::string(kTeamRuntimeMissing));
    std::set<std::string> available;
    for (const auto& id : selected)
      if (std::find(unavailable.begin(), unavailable.end(), id) == unavailable.end()) available.insert(id);
    // Runs before the session is touched, so a failure here leaves config as it was.
    if (Status s = team_runtime->render_team_materials_section(profile, available); !s) return s;
  }

  auto session = config.sessions.find(key);
  if (session == config.sessions.end()) return Error::plain(std::string(kExpertSessionMissing));
  // Keeps the options as they were before the expert's changes, so it must come before the edits
  // below. A session without options is recorded as having none, though it gets an empty object
  // next.
  config.base_options[key] = session->second.options;
  if (!session->second.options || !session->second.options->is_object())
    session->second.options = nlohmann::json::object();
  nlohmann::json& options = *session->second.options;

  std::string append;
  // Text already appended to the prompt is kept in front of the expert's; a systemPrompt of
  // another shape counts as no text.
  if (auto sp = options.find("systemPrompt"); sp != options.end() && sp->is_object()) {
    if (auto a = sp->find("append"); a != sp->end() && a->is_string()) append = a->get<std::string>();
  }
  append += "\n\n## 专家角色：" + profile.name + "\n" + profile.role + "\n\n## 专家规则\n" + profile.rules;
  if (!unavailable.empty())
    append += "\n\n当前不可用的可选外部连接：" + corvane::join(unavailable, "、") +
              "。本地资料任务仍可完成；必须向用户说明外部数据缺口，不得声称已查询这些连接。";
  options["systemPrompt"] = preset_system_prompt(append);

  // A session whose options were just created empty has no claudeCode and ends here.
  auto cc = options.find("claudeCode");
  if (cc == options.end() || !cc->is_object()) return Error::plain(std::string(kExpertOptionsMissing));
  auto opts_it = cc->find("options");
  if (opts_it == cc->end() || !opts_it->is_object())
    return Error::plain(std::string(kExpertOptionsMissing));
  nlohmann::json& opts = *opts_it;

  // Skills, plugins, disallowedTools and env are replaced whole: what the options held under these
  // names is not merged in.
  opts["skills"] = extend_unique_strings(entry.skill_names, entry.extra_skill_names);
  opts["plugins"] = nlohmann::json::array();
  std::vector<std::string> disallowed = {"TeamCreate", "TeamDelete", "SendMessage"};
  if (!profile.team) {
    disallowed.push_back("Agent");
    disallowed.push_back("Task");
  }
  // Each of these is forbidden unless the profile lists it: builtin_tools {CronList} still loses
  // the other five.
  for (const char* tool : {"CronCreate", "CronDelete", "CronList", "ScheduleWakeup", "EnterWorktree",
                           "ExitWorktree"})
    if (std::find(profile.builtin_tools.begin(), profile.builtin_tools.end(), tool) ==
        profile.builtin_tools.end())
      disallowed.push_back(tool);
  opts["disallowedTools"] = disallowed;
  opts["env"] = {{"ENABLE_TOOL_SEARCH", "false"},
                 {"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"},
                 {"CLAUDE_CODE_DISABLE_AGENT_VIEW", "1"},
                 {"CLAUDE_CODE_DISABLE_WORKFLOWS", "1"}};
  // Unlike env, settings are merged: keys not written below stay as they are. After an insertion
  // the iterator is looked up again, because the first one is end().
  auto settings = opts.find("settings");
  if (settings == opts.end()) {
    opts["settings"] = nlohmann::json::object();
    settings = opts.find("settings");
  } else if (!settings->is_object()) {
    return Error::plain(std::string(kExpertSettingsInvalid));
  }
  (*settings)["autoMemoryEnabled"] = false;
  (*settings)["autoDreamEnabled"] = false;
  (*settings)["disableAllHooks"] = true;
  (*settings)["disableAgentView"] = true;
  (*settings)["disableWorkflows"] = true;

  // The team runtime gets a copy without the unavailable servers, while entry, stored below, keeps
  // the full selection.
  ExpertRuntimeEntry team_copy = entry;
  team_copy.profile.mcp_ids = remove_listed_strings(team_copy.profile.mcp_ids, unavailable);
  if (team_copy.profile.team) {
    for (auto& member : team_copy.profile.team->members) {
      // Collected before the member's list is shortened, because the note in its rules names the
      // ids about to go.
      std::vector<std::string> missing;
      for (const auto& id : member.authorized_mcp_ids)
        if (std::find(unavailable.begin(), unavailable.end(), id) != unavailable.end())
          missing.push_back(id);
      if (!missing.empty())
        member.rules += "\n此成员选择但当前无法加载的连接：" + corvane::join(missing, "、") +
                        "。不得声称已取得这些外部数据。";
      member.authorized_mcp_ids = remove_listed_strings(member.authorized_mcp_ids, unavailable);
    }
  }
  // Named from the full selection, not from team_copy, so an unavailable server does not shift the
  // counter names of the others.
  const auto server_names = unique_mcp_server_names(entry.profile);
  if (profile.team) {
    if (Status s = team_runtime->build_team_runtime(team_copy, append, opts, server_names); !s)
      return s;
  }
  options["corvaneExpert"] = true;
  if (profile.team) options["corvaneExpertTeam"] = true;
  // Stored last, so the expert is recorded only when each step before it succeeded.
  config.experts[key] = std::move(entry);
  return {};
}

Status check_transition_target_capacity(AgentRuntimeConfig& config, const std::string& session_id,
                                        const std::string& agent_session_id,
                                        const std::string& model_id, std::uint64_t capacity) {
  auto it = config.session_entries.find(session_id);
  if (it == config.session_entries.end()) return Error::from_text(kTransitionUnconfirmed);
  SessionRuntimeEntry& e = it->second;
  const bool offered =
      e.endpoint && std::any_of(e.endpoint->models.begin(), e.endpoint->models.end(), [&](const ApiModel& m) {
        return m.id == model_id && m.is_active && m.context_window == capacity;
      });
  // The window must match exactly, within inclusive bounds: for capacity 200000, a model listed
  // with 1000000 does not count as offered. An entry without an endpoint offers nothing and fails
  // here.
  if (agent_session_id.empty() || e.resume_session_id != agent_session_id || e.model != model_id ||
      capacity < 100000 || capacity > 1000000 || !offered)
    return Error::from_text(kTransitionMismatch);
  if (!e.session_meta || !e.session_meta->is_object()) e.session_meta = nlohmann::json::object();
  (*e.session_meta)["corvaneRestoreTarget"] = {
      {"v", 1}, {"sessionId", agent_session_id}, {"model", model_id}, {"capacity", capacity}};
  return {};
}

nlohmann::json agent_session_meta(const ApiEndpoint* endpoint, const std::optional<std::string>& agent_model,
                                  const SessionInstructions* instructions) {
  nlohmann::json meta = nlohmann::json::object();
  nlohmann::json options = base_session_options();
  // The model is set both as an option and as a command-line argument; without an endpoint neither
  // is written, even if agent_model is given.
  if (endpoint && agent_model) {
    options["model"] = *agent_model;
    options["extraArgs"] = {{"model", *agent_model}};
  }
  nlohmann::json settings = nlohmann::json::object();
  if (endpoint && !endpoint->models.empty()) {
    ModelSessionMeta m = build_model_session_meta(endpoint->models);
    meta["corvaneModelContextWindows"] = m.context_windows;
    settings["modelOverrides"] = m.model_overrides;
    // The agent builds its model choice from this setting alone: an id it does not list is
    // refused by its model switch.
    settings["availableModels"] = m.available_models;
    meta["availableModels"] = m.available_models;
  }
  if (endpoint && !endpoint->url.empty()) {
    // The key reaches the agent in its environment only; the route beside it is pinned here,
    // where a project's own settings cannot change it. Nothing of the key's is named: this
    // tier's values would replace the environment's, and it is the native program's command line.
    settings["env"] = {{"ANTHROPIC_BASE_URL", endpoint->url},
                       {"ANTHROPIC_BEDROCK_BASE_URL", ""},
                       {"ANTHROPIC_VERTEX_BASE_URL", ""},
                       {"CLAUDE_CODE_USE_BEDROCK", "0"},
                       {"CLAUDE_CODE_USE_VERTEX", "0"}};
    settings["apiKeyHelper"] = "";
  }
  if (instructions) {
    if (!instructions->excludes.empty()) settings["claudeMdExcludes"] = instructions->excludes;
    if (instructions->append) meta["systemPrompt"] = preset_system_prompt(*instructions->append);
  }
  // Replaces any settings the base options brought; when nothing was collected above, those are
  // left alone.
  if (!settings.empty()) options["settings"] = std::move(settings);
  meta["claudeCode"] = {{"options", std::move(options)}};
  return meta;
}

void set_agent_plugins(nlohmann::json& session_meta, const std::vector<std::filesystem::path>& folders) {
  if (!session_meta.is_object()) return;
  auto cc = session_meta.find("claudeCode");
  if (cc == session_meta.end() || !cc->is_object()) return;
  auto options = cc->find("options");
  if (options == cc->end() || !options->is_object()) return;
  // Starts as an array, so an empty folder list writes [] over earlier plugins instead of null.
  nlohmann::json plugins = nlohmann::json::array();
  // Paths are compared by their text, not on disk: a/b and a/./b count as two folders.
  std::set<std::filesystem::path> seen;
  for (const auto& folder : folders)
    if (seen.insert(folder).second) plugins.push_back({{"type", "local"}, {"path", folder.string()}});
  (*options)["plugins"] = std::move(plugins);
}

Result<AgentRuntimeConfig> build_session_runtime_config(AgentRuntimeConfig config,
                                                        const std::vector<SessionRuntimeInput>& inputs,
                                                        const std::vector<ApiEndpoint>& endpoints,
                                                        const std::optional<std::string>& default_model) {
  for (const auto& in : inputs) {
    const ApiEndpoint* endpoint = nullptr;
    if (in.endpoint_id) {
      for (const auto& e : endpoints)
        if (e.id == *in.endpoint_id) {
          endpoint = &e;
          break;
        }
      if (!endpoint) return Error::from_text(kBoundEndpointGone);
    } else if (!endpoints.empty()) {
      // The model an input asks for plays no part in this choice. If the first endpoint lists m1
      // and the second m2, a default of m2 picks the second and an unlisted default keeps the
      // first. With no endpoints at all the entry is built without one.
      endpoint = &endpoints.front();
      if (default_model) {
        for (const auto& e : endpoints)
          if (std::any_of(e.models.begin(), e.models.end(),
                          [&](const ApiModel& m) { return m.id == *default_model; })) {
            endpoint = &e;
            break;
          }
      }
    }
    std::optional<std::string> model = in.model_id ? in.model_id : default_model;

    std::optional<std::string> agent_id;
    // The meta carries the agent's id for the model, while entry.model keeps the caller's id,
    // which check_transition_target_capacity compares.
    if (endpoint && model && !model->empty()) agent_id = agent_model_id(endpoint->models, *model);
    nlohmann::json meta = agent_session_meta(endpoint, agent_id, in.instructions ? &*in.instructions : nullptr);

    SessionRuntimeEntry entry;
    entry.session_meta = std::move(meta);
    // A copy, so the entry does not depend on the endpoints vector afterwards.
    if (endpoint) entry.endpoint = *endpoint;
    entry.project_directory = in.project_directory;
    entry.model = model;
    entry.resume_session_id = in.resume_session_id;
    // If two inputs share a session id, the later one replaces the earlier.
    config.session_entries[in.session_id] = std::move(entry);
  }
  return config;
}

nlohmann::json build_runtime_meta(const AgentRuntimeConfig& config) {
  nlohmann::json mcp = nlohmann::json::array();
  for (const auto& s : config.mcp_servers) {
    // A missing type, or one other than http and sse, is reported as stdio.
    std::string transport = "stdio";
    if (auto t = s.find("type"); t != s.end() && t->is_string() && (*t == "http" || *t == "sse"))
      transport = t->get<std::string>();
    mcp.push_back({{"name", s.value("name", "")}, {"transport", transport}, {"schemaRecorded", false}});
  }
  nlohmann::json context = {{"mode", "general"}, {"source", "session_snapshot"}};
  if (config.expert) {
    const ExpertOptionsProfile& e = *config.expert;
    // Role and rules are reduced to whether they hold more than blanks, so their text stays out of
    // the summary.
    auto has_text = [](const std::string& t) { return !is_blank(t); };
    context = {{"mode", "expert"},
               {"expertId", e.id},
               {"expertName", e.name},
               {"source", "session_snapshot"},
               {"skillIds", e.skill_ids},
               {"mcpIds", e.mcp_ids},
               {"builtinTools", e.builtin_tools},
               {"hasRole", has_text(e.role)},
               {"hasRules", has_text(e.rules)},
               {"contentRecorded", false}};
  }
  return {{"capabilityContext", std::move(context)},
          {"systemPrompt", {{"preset", "claude_code_builtin"}, {"contentRecorded", false}}},
          {"tools", nlohmann::json::array({{{"preset", "claude_code_builtin"}, {"schemaRecorded", false}}})},
          {"mcp", std::move(mcp)},
          {"additionalDirectoryCount", config.default_resource_roots.size()}};
}

}  // namespace corvane::services::endpoints
