// Expert options of an agent session: the system prompt, tools, environment and settings, the
// MCP checks, and unique MCP server names.
#include <gtest/gtest.h>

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

class RecordingTeam : public ExpertTeamRuntime {
 public:
  Status check_team_materials(const ExpertOptionsProfile&, const std::vector<json>&) override { return {}; }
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
  EXPECT_EQ(o["systemPrompt"]["append"],
            "base text\n\n## 专家角色：Reviewer\nreviews code\n\n## 专家规则\nbe brief");
  EXPECT_EQ(o["systemPrompt"]["preset"], "claude_code");
  const json& opts = o["claudeCode"]["options"];
  EXPECT_EQ(opts["skills"], json({"a", "b", "c"}));
  EXPECT_EQ(opts["plugins"], json::array());
  EXPECT_EQ(opts["disallowedTools"],
            json({"TeamCreate", "TeamDelete", "SendMessage", "Agent", "Task", "CronCreate", "CronDelete",
                  "ScheduleWakeup", "EnterWorktree", "ExitWorktree"}));
  EXPECT_EQ(opts["env"].size(), 4u);
  EXPECT_EQ(opts["env"]["ENABLE_TOOL_SEARCH"], "false");
  EXPECT_EQ(opts["settings"]["keep"], 1);
  EXPECT_EQ(opts["settings"]["disableAllHooks"], true);
  EXPECT_EQ(o["corvaneExpert"], true);
  EXPECT_FALSE(o.contains("corvaneExpertTeam"));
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
  bad["claudeCode"]["options"]["settings"] = "x";
  auto bad_settings = config_with({}, bad);
  EXPECT_EQ(build_expert_runtime_options(bad_settings, "k", expert({}), nullptr).error().text(),
            kExpertSettingsInvalid);
}

TEST(ExpertOptions, TeamWithMissingConnectionIsNotedAndStripped) {
  auto c = config_with({"db"}, ordinary_options());
  ExpertRuntimeEntry e = expert({"db", "web"});
  e.profile.team = ExpertTeamConfig{true, {{"member rules", {"web", "db", "crm"}}}};
  RecordingTeam team;
  ASSERT_TRUE(build_expert_runtime_options(c, "k", e, &team).ok());
  const json& o = *c.sessions["k"].options;
  EXPECT_NE(o["systemPrompt"]["append"].get<std::string>().find("当前不可用的可选外部连接：web、crm。"),
            std::string::npos);
  EXPECT_EQ(o["corvaneExpertTeam"], true);
  EXPECT_EQ(o["claudeCode"]["options"]["disallowedTools"][3], "CronCreate");  // no Agent, Task
  ASSERT_TRUE(team.seen);
  EXPECT_EQ(team.seen->profile.mcp_ids, std::vector<std::string>{"db"});
  EXPECT_EQ(team.seen->profile.team->members[0].authorized_mcp_ids, std::vector<std::string>{"db"});
  EXPECT_EQ(team.seen->profile.team->members[0].rules,
            "member rules\n此成员选择但当前无法加载的连接：web、crm。不得声称已取得这些外部数据。");
  auto no_runtime = config_with({"db"}, ordinary_options());
  EXPECT_FALSE(build_expert_runtime_options(no_runtime, "k", e, nullptr).ok());
}

TEST(McpServerNames, ValidSanitisedAndCounterNames) {
  ExpertOptionsProfile p;
  p.mcp_ids = {"db", "my server", "db", "a_", "a__b", "a", "数据"};
  auto names = unique_mcp_server_names(p);
  const std::map<std::string, std::string> want = {
      {"db", "db"}, {"my server", "my_server"}, {"a", "a"}, {"a_", "b"}, {"a__b", "c"}, {"数据", "d"}};
  EXPECT_EQ(names, want);
  EXPECT_EQ(extend_unique_strings({"x"}, {"y", "x", "y"}), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(remove_listed_strings({"a", "b", "a"}, {"a"}), std::vector<std::string>{"b"});
}

TEST(RuntimeView, DirectoryRootsElseDefault) {
  AgentRuntimeConfig c;
  c.default_resource_roots = {"/d"};
  c.directory_resource_roots["/p/x"] = {"/r1", "/r2"};
  EXPECT_EQ(runtime_view_entry(c, "/p/x").size(), 2u);
  EXPECT_EQ(runtime_view_entry(c, "/p/y"), std::vector<std::filesystem::path>{"/d"});
}

}  // namespace
}  // namespace corvane::services::endpoints
