// Expert options of an agent session: the system prompt, tools, environment and settings, the
// MCP checks, and unique MCP server names.
#include <gtest/gtest.h>

#include "services/endpoints/endpoint_state.h"
#include "services/endpoints/session_options.h"

namespace corvane::services::endpoints {
namespace {

using nlohmann::json;

AgentRuntimeConfig config_with(std::vector<std::string> servers, json options) {
  AgentRuntimeConfig c;
  for (auto& s : servers) c.mcp_servers.push_back({{"name", s}});
  c.sessions["k"].options = std::move(options);
  return c;
}

json ordinary_options() {
  return {{"systemPrompt", {{"type", "preset"}, {"append", "base text"}}},
          {"claudeCode", {{"options", {{"settings", {{"keep", 1}}}, {"env", {{"OLD", "x"}}}}}}}};
}

// The two skill lists overlap and the second repeats c, so the merged list in the options is a, b,
// c.
ExpertRuntimeEntry expert(std::vector<std::string> mcp, std::vector<std::string> tools = {}) {
  ExpertRuntimeEntry e;
  e.profile.name = "Reviewer";
  e.profile.role = "reviews code";
  e.profile.rules = "be brief";
  e.profile.mcp_ids = std::move(mcp);
  e.profile.builtin_tools = std::move(tools);
  e.skill_names = {"a", "b"};
  e.extra_skill_names = {"b", "c", "c"};
  return e;
}

// Stands in for the team side: it counts the servers offered to the materials step and keeps a
// copy of the entry handed to the build step, so a test can check what was stripped before the
// hand-over.
class RecordingTeam : public ExpertTeamRuntime {
 public:
  Status render_team_materials_section(ExpertOptionsProfile, const std::set<std::string>& available) override {
    servers_seen = available.size();
    return materials_error ? Status(*materials_error) : Status{};
  }
  std::size_t servers_seen = 0;
  std::optional<Error> materials_error;
  Status build_team_runtime(const ExpertRuntimeEntry& entry, const std::string&, json&,
                            const std::map<std::string, std::string>&) override {
    seen = entry;
    return {};
  }
  std::optional<ExpertRuntimeEntry> seen;
};

TEST(ExpertOptions, SingleExpertGetsRoleToolsEnvAndSettings) {
  auto c = config_with({"db"}, ordinary_options());
  ASSERT_TRUE(build_expert_runtime_options(c, "k", expert({"db"}, {"CronList"}), nullptr).ok());
  const json& o = *c.sessions["k"].options;
  // The role and the rules go after the session's existing append text with blank lines between
  // them, so the base text survives. The preset is filled in although the input names none.
  EXPECT_EQ(o["systemPrompt"]["append"],
            "base text\n\n## 专家角色：Reviewer\nreviews code\n\n## 专家规则\nbe brief");
  EXPECT_EQ(o["systemPrompt"]["preset"], "claude_code");
  const json& opts = o["claudeCode"]["options"];
  EXPECT_EQ(opts["skills"], json({"a", "b", "c"}));
  EXPECT_EQ(opts["plugins"], json::array());
  // The profile's builtin_tools names CronList, so it is not in this list while CronCreate and
  // CronDelete are. Agent and Task are barred for a single expert; a team keeps them.
  EXPECT_EQ(opts["disallowedTools"],
            json({"TeamCreate", "TeamDelete", "SendMessage", "Agent", "Task", "CronCreate", "CronDelete",
                  "ScheduleWakeup", "EnterWorktree", "ExitWorktree"}));
  EXPECT_EQ(opts["env"].size(), 4u);
  EXPECT_EQ(opts["env"]["ENABLE_TOOL_SEARCH"], "false");
  EXPECT_EQ(opts["settings"]["keep"], 1);
  EXPECT_EQ(opts["settings"]["disableAllHooks"], true);
  EXPECT_EQ(o["corvaneExpert"], true);
  EXPECT_FALSE(o.contains("corvaneExpertTeam"));
  // The options as they were before the build are kept under the same key, so a later preparation
  // can start from them and not add the role twice.
  EXPECT_EQ(*c.base_options["k"], ordinary_options());
  EXPECT_EQ(c.experts.count("k"), 1u);
}

TEST(ExpertOptions, Refusals) {
  auto missing_server = config_with({}, ordinary_options());
  EXPECT_EQ(build_expert_runtime_options(missing_server, "k", expert({"db", "web"}), nullptr).error().text(),
            "专家 MCP 无法加载：db、web，请检查扩展配置");
  EXPECT_EQ(*missing_server.sessions["k"].options, ordinary_options());  // nothing changed
  auto c = config_with({}, ordinary_options());
  EXPECT_EQ(build_expert_runtime_options(c, "other", expert({}), nullptr).error().text(), kExpertSessionMissing);
  auto no_cc = config_with({}, json::object());
  EXPECT_EQ(build_expert_runtime_options(no_cc, "k", expert({}), nullptr).error().text(), kExpertOptionsMissing);
  json bad = ordinary_options();
  // The settings have to be an object that can be merged into, so a string is refused and not
  // overwritten.
  bad["claudeCode"]["options"]["settings"] = "x";
  auto bad_settings = config_with({}, bad);
  EXPECT_EQ(build_expert_runtime_options(bad_settings, "k", expert({}), nullptr).error().text(),
            kExpertSettingsInvalid);
}

TEST(ExpertOptions, TeamWithMissingConnectionIsNotedAndStripped) {
  auto c = config_with({"db"}, ordinary_options());
  ExpertRuntimeEntry e = expert({"db", "web"});
  // The session has only db. The profile selects db and web, the member web, db and crm, so web
  // and crm are missing; a team goes on without them, where a single expert is refused.
  e.profile.team = ExpertTeamConfig{true, {{"member rules", {"web", "db", "crm"}}}};
  RecordingTeam team;
  ASSERT_TRUE(build_expert_runtime_options(c, "k", e, &team).ok());
  const json& o = *c.sessions["k"].options;
  EXPECT_NE(o["systemPrompt"]["append"].get<std::string>().find("当前不可用的可选外部连接：web、crm。"),
            std::string::npos);
  EXPECT_EQ(o["corvaneExpertTeam"], true);
  EXPECT_EQ(o["claudeCode"]["options"]["disallowedTools"][3], "CronCreate");  // no Agent, Task
  ASSERT_TRUE(team.seen);
  // The team runtime gets the reduced entry: the missing ids are gone from both the profile and
  // the member, and the member's rules gain a line that names them.
  EXPECT_EQ(team.seen->profile.mcp_ids, std::vector<std::string>{"db"});
  EXPECT_EQ(team.seen->profile.team->members[0].authorized_mcp_ids, std::vector<std::string>{"db"});
  EXPECT_EQ(team.seen->profile.team->members[0].rules,
            "member rules\n此成员选择但当前无法加载的连接：web、crm。不得声称已取得这些外部数据。");
  EXPECT_EQ(team.servers_seen, 1u);  // the selected ids the session has
  auto no_runtime = config_with({"db"}, ordinary_options());
  EXPECT_EQ(build_expert_runtime_options(no_runtime, "k", e, nullptr).error().text(), kTeamRuntimeMissing);
  team.materials_error = Error::plain("连接映射无效或不在受管快照中");
  auto bad_materials = config_with({"db"}, ordinary_options());
  EXPECT_EQ(build_expert_runtime_options(bad_materials, "k", e, &team).error().text(),
            "连接映射无效或不在受管快照中");
  EXPECT_FALSE(bad_materials.base_options.count("k"));  // refused before the options changed
}

TEST(McpServerNames, ValidSanitisedAndCounterNames) {
  ExpertOptionsProfile p;
  // db stays as it is and its repeat adds nothing; "my server" becomes my_server. "a_", "a__b" and
  // "数据" get letters from a counter. The letter a is already taken by the id "a", though that id
  // comes later in the list, so the counter gives b, c and d.
  p.mcp_ids = {"db", "my server", "db", "a_", "a__b", "a", "数据"};
  auto names = unique_mcp_server_names(p);
  const std::map<std::string, std::string> want = {
      {"db", "db"}, {"my server", "my_server"}, {"a", "a"}, {"a_", "b"}, {"a__b", "c"}, {"数据", "d"}};
  EXPECT_EQ(names, want);
  EXPECT_EQ(extend_unique_strings({"x"}, {"y", "x", "y"}), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(remove_listed_strings({"a", "b", "a"}, {"a"}), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace corvane::services::endpoints

namespace corvane::services::endpoints {
namespace {

TEST(TransitionTarget, FrozenTargetMustMatchThePreparedEntry) {
  // Builds a new config for each use, because a successful check writes into the session's meta.
  auto make = [] {
    AgentRuntimeConfig c;
    SessionRuntimeEntry e;
    ApiEndpoint ep;
    ApiModel m;
    m.id = "big";
    m.is_active = true;
    m.context_window = 200000;
    ep.models = {m};
    e.endpoint = ep;
    e.model = "big";
    e.resume_session_id = "acp-1";
    c.session_entries["s"] = e;
    return c;
  };
  auto ok = make();
  // The agent session id, the model and the capacity all agree with the prepared entry, the
  // capacity being the model's context window. Only then is the restore target written to the
  // meta.
  ASSERT_TRUE(check_transition_target_capacity(ok, "s", "acp-1", "big", 200000).ok());
  EXPECT_EQ(ok.session_entries["s"].session_meta->at("corvaneRestoreTarget"),
            nlohmann::json({{"v", 1}, {"sessionId", "acp-1"}, {"model", "big"}, {"capacity", 200000}}));
  struct Case {
    std::string session, agent, model;
    std::uint64_t capacity;
    std::string_view want;
  } cases[] = {
      {"none", "acp-1", "big", 200000, kTransitionUnconfirmed},
      {"s", "", "big", 200000, kTransitionMismatch},
      {"s", "acp-2", "big", 200000, kTransitionMismatch},
      {"s", "acp-1", "BIG", 200000, kTransitionMismatch},
      {"s", "acp-1", "big", 150000, kTransitionMismatch},
      {"s", "acp-1", "big", 99999, kTransitionMismatch},
  };
  // An unknown session is unconfirmed; a known one that differs is a mismatch. The comparison is
  // exact: "BIG" is not "big", and 150000 is refused although it is below the model's 200000. No
  // refusal leaves a meta behind.
  for (const auto& c : cases) {
    auto cfg = make();
    Status s = check_transition_target_capacity(cfg, c.session, c.agent, c.model, c.capacity);
    ASSERT_FALSE(s.ok()) << c.model << c.capacity;
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_FALSE(cfg.session_entries["s"].session_meta);
  }
}

}  // namespace
}  // namespace corvane::services::endpoints

namespace corvane::services::endpoints {
namespace {

TEST(SessionRuntimeConfig, EntriesCarryEndpointModelAndMeta) {
  auto ep = [](std::string id, std::vector<std::pair<std::string, bool>> models) {
    ApiEndpoint e;
    // The URL is built before id is moved from on the next line; the other order would read a
    // moved-from string.
    e.url = "https://" + id + ".example.test";
    e.id = std::move(id);
    for (auto& [mid, one_m] : models) {
      ApiModel m;
      m.id = mid;
      m.name = mid;
      m.context_window = 200000;
      m.is_active = true;
      m.supports_1m = one_m;
      e.models.push_back(m);
    }
    return e;
  };
  std::vector<ApiEndpoint> endpoints = {ep("a", {{"x", false}}), ep("b", {{"s", true}})};
  // Session 1 uses its bound endpoint and model. Session 2 has no binding, and the default model s
  // is found in endpoint b. The default of session 3 is offered by neither endpoint, so the first
  // endpoint is taken and the name kept as given. Session 4 has no model at all, so no model
  // option is written.
  struct Case {
    SessionRuntimeInput in;
    std::optional<std::string> default_model;
    std::optional<std::string> endpoint, model, agent_model;
  } cases[] = {
      {{"1", "/p", "b", "s", std::nullopt}, std::nullopt, "b", "s", "s[1m]"},
      {{"2", "/p", std::nullopt, std::nullopt, std::nullopt}, "s", "b", "s", "s[1m]"},
      {{"3", "/p", std::nullopt, std::nullopt, std::nullopt}, "zzz", "a", "zzz", "zzz"},
      {{"4", "/p", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, "a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto built = build_session_runtime_config({}, {c.in}, endpoints, c.default_model);
    ASSERT_TRUE(built.ok()) << built.error().text();
    const SessionRuntimeEntry& e = built->session_entries.at(c.in.session_id);
    EXPECT_EQ(e.endpoint ? std::optional<std::string>(e.endpoint->id) : std::nullopt, c.endpoint);
    EXPECT_EQ(e.model, c.model);
    const nlohmann::json& o = (*e.session_meta)["claudeCode"]["options"];
    EXPECT_EQ(o["strictMcpConfig"], true);
    EXPECT_EQ(o["allowDangerouslySkipPermissions"], false) << "Corvane asks the user; the agent never skips that";
    // Model s supports the 1M window, so the agent is given s[1m] in both places while the entry's
    // own model stays s.
    if (c.agent_model) {
      EXPECT_EQ(o["model"], *c.agent_model);
      EXPECT_EQ(o["extraArgs"]["model"], *c.agent_model);
    } else {
      EXPECT_FALSE(o.contains("model"));
    }
    EXPECT_TRUE(e.session_meta->contains("availableModels"));
    EXPECT_TRUE(o["settings"].contains("modelOverrides"));
    // The agent offers, and confirms a switch to, only the models of this setting.
    EXPECT_EQ(o["settings"]["availableModels"], (*e.session_meta)["availableModels"]);
    EXPECT_EQ(o["settings"]["env"]["ANTHROPIC_BASE_URL"], e.endpoint->url);
    for (const char* key_var : {"ANTHROPIC_API_KEY", "ANTHROPIC_CUSTOM_HEADERS", "ANTHROPIC_AUTH_TOKEN"})
      EXPECT_FALSE(o["settings"]["env"].contains(key_var)) << key_var << " would replace the environment's";
    EXPECT_EQ(o["settings"]["apiKeyHelper"], "");
    EXPECT_EQ(o["promptSuggestions"], false);
  }
  // A bound endpoint that is gone is an error, with no fallback to a or b.
  auto gone = build_session_runtime_config({}, {{"1", "/p", "nope", "m", std::nullopt}}, endpoints, std::nullopt);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), kBoundEndpointGone);
  // With no endpoints and no binding the build still succeeds, but the meta then has no list of
  // models.
  auto empty = build_session_runtime_config({}, {{"1", "/p", std::nullopt, "m", std::nullopt}}, {}, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->session_entries.at("1").session_meta->contains("availableModels"));

  AgentRuntimeConfig c;
  // The first server has no type and is reported as stdio; the second's type becomes its
  // transport. The command key is left out of the meta.
  c.mcp_servers = {{{"name", "db"}, {"command", "x"}}, {{"name", "web"}, {"type", "http"}, {"url", "u"}}};
  auto meta = build_runtime_meta(c);
  EXPECT_EQ(meta["mcp"][1]["transport"], "http");
  EXPECT_EQ(meta["mcp"][0]["transport"], "stdio");
  EXPECT_EQ(meta.dump().find("command"), std::string::npos);
}

}  // namespace
}  // namespace corvane::services::endpoints
