// The team runtime against golden agent options for a two-member team in both execution modes,
// its refusals, and the materials and connection lines of each role against a real snapshot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "services/expert_teams/team_materials.h"
#include "services/expert_teams/team_runtime.h"
#include "support/test_util.h"

namespace corvane::services::expert_teams {
namespace team_runtime_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace ex = experts;
namespace ep = endpoints;

using corvane::test::TempDir;
constexpr auto write = corvane::test::write_file_in_new_folders;

ex::ExpertProfile team_profile(bool executes) {
  ex::ExpertProfile p;
  p.id = "11111111-2222-4333-8444-555555555555";
  p.name = "审阅团";
  p.rules = "总管规则";
  p.mcp_ids = {"db"};
  p.builtin_tools = {"CronList"};
  ex::ExpertTeamConfig team;
  team.allow_member_execution = executes;
  team.lead_name = "老王";
  team.description = "代码审阅";
  ex::ExpertTeamMember writer;
  writer.id = "writer";
  writer.name = "写手";
  writer.role = "写作";
  writer.when_to_use = "需要写作时";
  writer.rules = "写手规则";
  writer.authorized_mcp_ids = {"db", "web"};
  ex::ExpertTeamMember reviewer = writer;
  reviewer.id = "reviewer";
  reviewer.name = "审阅者";
  reviewer.role = "审阅";
  reviewer.when_to_use = "需要审阅时";
  reviewer.rules = "审阅规则";
  reviewer.authorized_mcp_ids = {};
  team.members = {writer, reviewer};
  p.team = team;
  return p;
}

ep::ExpertRuntimeEntry entry_of(const ex::ExpertProfile& p, const fs::path& view) {
  ep::ExpertRuntimeEntry e;
  e.profile.name = p.name;
  e.profile.rules = p.rules;
  e.profile.mcp_ids = p.mcp_ids;
  e.profile.builtin_tools = p.builtin_tools;
  ep::ExpertTeamConfig team;
  team.allow_member_execution = p.team->allow_member_execution;
  for (const auto& m : p.team->members) team.members.push_back({m.rules, m.authorized_mcp_ids, m.skill_ids});
  e.profile.team = team;
  e.profile.config = json::parse(p.serialize());
  e.view_root = view;
  e.skill_names = {"lead-skill"};
  e.member_skill_names = {{"reviewer", {"review"}}};
  return e;
}

json base_options() { return {{"model", "claude-x[1m]"}, {"env", {{"ENABLE_TOOL_SEARCH", "false"}}}}; }

const std::vector<std::string> kDenied = {"Agent", "Task", "TeamCreate", "TeamDelete", "SendMessage", "CronCreate",
                                          "CronDelete", "CronList", "ScheduleWakeup", "EnterWorktree", "ExitWorktree"};

TEST(TeamRuntime, GoldenOptionsInBothExecutionModes) {
  TempDir t;
  write(t.path() / ".claude/skills/review/SKILL.md", "R");
  write(t.path() / ".claude/skills/lead-skill/SKILL.md", "L");
  const std::map<std::string, std::string> names = {{"db", "db"}, {"web", "web-2"}};
  const std::string skills_dir = (t.path() / ".claude/skills").string();
  const std::string lead_prompt = "BASE\n\n已选工作方法：lead-skill\nBase directory for this skill: " + skills_dir +
                                  "/lead-skill\nL\n\n总管：老王\n代码审阅\n"
                                  "总管按任务依赖选择成员；互不依赖的专项任务可并行，有依赖的任务顺序执行。"
                                  "成员使用独立成果文件，核心项目记忆和最终汇总由总管统一维护。";
  const json lead_tools = {"Bash", "Edit", "Write", "Read", "Glob", "Grep", "NotebookEdit", "Skill", "EnterPlanMode",
                           "ExitPlanMode", "AskUserQuestion", "TodoWrite", "TaskCreate", "TaskGet", "TaskList",
                           "TaskUpdate", "TaskOutput", "TaskStop", "WebFetch", "WebSearch", "ToolSearch", "ListAgents",
                           "ReportFindings", "Agent(writer, reviewer)", "CronList", "mcp__corvane__open_file",
                           "mcp__corvane__open_turn_review", "mcp__corvane__register_artifact",
                           "mcp__db__*"};
  const std::string analyses = "仅处理分配的专项任务并返回结果；外部事实由总管提供，最终成果由总管保存。";
  const std::string executes =
      "仅执行分配的专项任务，不再次委派。按需要使用现有工具及权限确认；成果写入当前项目或用户明确选择的位置，不修改源材料和受管资料。"
      "返回实际使用的资料、工具结果与成果路径；缺少依赖或授权时明确说明，不自行安装依赖或绕过权限。工具清单不是文件沙箱。";
  const std::string review_text = "\n\n已选工作方法：review\nBase directory for this skill: " + skills_dir + "/review\nR";
  const json env = {{"ENABLE_TOOL_SEARCH", "false"},
                    {"CLAUDE_CODE_SUBAGENT_MODEL", "claude-x[1m]"},
                    {"CLAUDE_CODE_SUBAGENT_MODEL_FORCE", "1"},
                    {"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}};
  json lead = {{"description", "代码审阅"}, {"prompt", lead_prompt}, {"tools", lead_tools}, {"skills", {"lead-skill"}}};

  // Members may only read and analyse.
  {
    json opts = base_options();
    ASSERT_TRUE(build_team_runtime(entry_of(team_profile(false), t.path()), "BASE", opts, names));
    json denied = kDenied;
    for (const char* d : {"Write", "Edit", "Bash", "mcp__*"}) denied.push_back(d);
    const json golden = {
        {"model", "claude-x[1m]"},
        {"env", env},
        {"agent", "corvane-team-lead"},
        {"agents",
         {{"corvane-team-lead", lead},
          {"reviewer",
           {{"description", "审阅者：需要审阅时"},
            {"prompt", "审阅\n\n审阅规则" + review_text + "\n\n" + analyses},
            {"model", "inherit"},
            {"tools", {"Read", "Glob", "Grep"}},
            {"disallowedTools", denied},
            {"skills", {"review"}}}},
          {"writer",
           {{"description", "写手：需要写作时"},
            {"prompt", "写作\n\n写手规则\n\n" + analyses},
            {"model", "inherit"},
            {"tools", {"Read", "Glob", "Grep"}},
            {"disallowedTools", denied},
            {"skills", json::array()}}}}}};
    EXPECT_EQ(opts, golden) << opts.dump(1);
    EXPECT_EQ(opts["agents"].begin().key(), "corvane-team-lead");
  }
  // Members execute: their tools, their servers' patterns, and the note for a renamed server.
  {
    json opts = base_options();
    ASSERT_TRUE(build_team_runtime(entry_of(team_profile(true), t.path()), "BASE", opts, names));
    const json exec_tools = {"Read", "Glob", "Grep", "Bash", "Edit", "Write", "NotebookEdit"};
    json writer_tools = exec_tools;
    writer_tools.push_back("mcp__db__*");
    writer_tools.push_back("mcp__web-2__*");
    const json golden = {
        {"model", "claude-x[1m]"},
        {"env", env},
        {"agent", "corvane-team-lead"},
        {"agents",
         {{"corvane-team-lead", lead},
          {"reviewer",
           {{"description", "审阅者：需要审阅时"},
            {"prompt", "审阅\n\n审阅规则" + review_text + "\n\n" + executes},
            {"model", "inherit"},
            {"tools", exec_tools},
            {"disallowedTools", kDenied},
            {"skills", {"review"}}}},
          {"writer",
           {{"description", "写手：需要写作时"},
            {"prompt", "写作\n\n写手规则\n\n" + executes +
                           "\n\n本角色外部连接的名称映射：[{\"工具前缀\":\"mcp__web-2__\",\"连接\":\"web\"}]"},
            {"model", "inherit"},
            {"tools", writer_tools},
            {"disallowedTools", kDenied},
            {"skills", json::array()}}}}}};
    EXPECT_EQ(opts, golden) << opts.dump(1);
  }
}

TEST(TeamRuntime, Refusals) {
  TempDir t;
  write(t.path() / ".claude/skills/review/SKILL.md", "R");
  write(t.path() / ".claude/skills/lead-skill/SKILL.md", "L");
  const std::map<std::string, std::string> names = {{"db", "db"}, {"web", "web-2"}};
  const auto entry = entry_of(team_profile(true), t.path());
  for (const char* alias : {"opus", "opus[1m]", "__auto__", "", "  "}) {
    json opts = base_options();
    opts["model"] = alias;
    EXPECT_EQ(build_team_runtime(entry, "", opts, names).error().text(), "专家团需要已解析的当前会话模型，请先选择有效模型")
        << alias;
  }
  json opts = base_options();
  opts["model"] = " opus";
  EXPECT_TRUE(build_team_runtime(entry, "", opts, names));
  opts = base_options();
  EXPECT_EQ(build_team_runtime(entry, "", opts, {{"db", "db"}}).error().text(), "专家团 MCP 标识未绑定：web");
  opts = base_options();
  opts.erase("env");
  EXPECT_EQ(build_team_runtime(entry, "", opts, names).error().text(), "专家团运行环境不存在");
  EXPECT_EQ(opts["agent"], "corvane-team-lead");
  fs::remove(t.path() / ".claude/skills/review/SKILL.md");
  opts = base_options();
  EXPECT_EQ(build_team_runtime(entry, "", opts, names).error().text(), "无法加载专家团所选工作方法：review");
  write(t.path() / ".claude/skills/review/SKILL.md", std::string(kMaxSkillBytes + 1, 'x'));
  EXPECT_EQ(build_team_runtime(entry, "", opts, names).error().text(), "无法加载专家团所选工作方法：review");
  // No team: nothing changes.
  ep::ExpertRuntimeEntry plain;
  opts = base_options();
  ASSERT_TRUE(build_team_runtime(plain, "", opts, names));
  EXPECT_EQ(opts, base_options());
  EXPECT_EQ(mcp_tool_pattern(" ", names).error().text(), "专家团 MCP 标识不能为空");
}

// ---- materials and connections ---------------------------------------------------------------

struct MaterialsTest : ::testing::Test {
  TempDir t;
  TeamSnapshotStore store{t.path() / "claude"};
  ex::ExpertProfile profile = team_profile(true);
  std::string guide;

  void SetUp() override {
    const fs::path src = t.path() / "pkg";
    write(src / "team.json", R"({"schemaVersion":1,"id":"t","version":"1","name":"团","description":"","quickPrompts":[],
      "lead":{"name":"总管","role":"r","rules":"","skillKeys":[],"resourceKeys":[],"connectionKeys":["crm"]},
      "members":[{"id":"writer","name":"写手","role":"r","whenToUse":"w","rules":"","skillKeys":[],"resourceKeys":[],
                  "connectionKeys":["wiki"]}],
      "skills":[],"resources":[{"key":"guide","path":"docs/guide.md"},{"key":"tpl","path":"docs/tpl.md"}],
      "connections":[{"key":"crm","name":"客户库","purpose":"查客户","required":true},
                     {"key":"wiki","name":"知识库","purpose":"查资料"}]})");
    write(src / "docs/guide.md", "g");
    write(src / "docs/tpl.md", "t");
    auto p = store.inspect_team_directory(src.string());
    ASSERT_TRUE(p) << p.error().text();
    auto r = store.import_locked(src.string(), p->digest);
    ASSERT_TRUE(r) << r.error().text();
    profile.resource_snapshot = r->snapshot;
    profile.team->members.pop_back();  // only writer
    profile.team->connection_mappings = {{"crm", "db"}, {"wiki", "web"}};
    guide = r->resource_bindings.at("guide");
  }
  std::string render(std::set<std::string> available = {"db", "web"}) {
    auto r = render_team_materials_section(store, profile, available);
    return r ? "ok" : r.error().text();
  }
};

TEST_F(MaterialsTest, LinesOfEachRoleAndTheirStatusWords) {
  profile.team->resource_keys = std::vector<std::string>{"guide", "tpl"};
  ASSERT_EQ(render(), "ok");
  const std::string tpl = guide.substr(0, guide.size() - 8) + "tpl.md";
  EXPECT_EQ(profile.rules, "总管规则\n\n工作资料（按任务需要读取，不得把未提供当作不存在）：\n- " + guide + "\n- " + tpl +
                               "\n连接需求 客户库（必要）：查客户；由总管访问，实际取数结果仍须核实。未取得外部事实时明确缺口，不得声称查询完成。");
  EXPECT_EQ(profile.team->members[0].rules,
            "写手规则\n连接需求 知识库（可选）：查资料；此成员可访问，实际取数结果仍须核实。未取得外部事实时明确缺口，不得声称查询完成。");

  struct Case {
    const char* what;
    std::function<void(ex::ExpertProfile&)> edit;
    std::set<std::string> available;
    std::string member_status;  // the member's status word, or the whole error
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"member without execution", [](ex::ExpertProfile& p) { p.team->allow_member_execution = false; }, {"db", "web"},
       "未由总管或此成员明确选择授权"},
      {"lead server, member without execution",
       [](ex::ExpertProfile& p) {
         p.team->allow_member_execution = false;
         p.team->connection_mappings["wiki"] = "db";
       },
       {"db"}, "由总管访问，实际取数结果仍须核实"},
      {"disabled server", [](ex::ExpertProfile&) {}, {"db"}, "已删除、停用或未加载"},
      {"unmapped optional", [](ex::ExpertProfile& p) { p.team->connection_mappings.erase("wiki"); }, {"db"}, "未映射"},
      {"empty mapping", [](ex::ExpertProfile& p) { p.team->connection_mappings["wiki"] = ""; }, {"db"}, "未映射"},
      {"required unmapped", [](ex::ExpertProfile& p) { p.team->connection_mappings.erase("crm"); }, {"db"},
       "必要连接不可用：客户库（未映射）", true},
      {"required disabled", [](ex::ExpertProfile&) {}, {"web"}, "必要连接不可用：客户库（已删除、停用或未加载）", true},
      {"mapping of an undeclared key", [](ex::ExpertProfile& p) { p.team->connection_mappings["nope"] = "db"; }, {"db"},
       "连接映射无效或不在受管快照中", true},
      {"connection key twice",
       [](ex::ExpertProfile& p) { p.team->members[0].connection_keys = std::vector<std::string>{"wiki", "wiki"}; },
       {"db"}, "连接引用重复或过多", true},
      {"undeclared connection key",
       [](ex::ExpertProfile& p) { p.team->members[0].connection_keys = std::vector<std::string>{"none"}; }, {"db"},
       "连接声明不在受管快照中：none", true},
      {"unknown material", [](ex::ExpertProfile& p) { p.team->members[0].resource_keys = std::vector<std::string>{"x"}; },
       {"db"}, "工作资料不在受管快照中：x", true},
      {"material twice",
       [](ex::ExpertProfile& p) { p.team->members[0].resource_keys = std::vector<std::string>{"tpl", "tpl"}; }, {"db"},
       "工作资料引用重复或过多", true},
      {"no snapshot but a material",
       [](ex::ExpertProfile& p) {
         p.resource_snapshot.reset();
         p.team->members[0].resource_keys = std::vector<std::string>{"tpl"};
       },
       {"db"}, "资料或连接声明缺少受管快照，请重新导入", true},
  };
  const ex::ExpertProfile base = team_profile(true);
  for (const Case& c : cases) {
    ex::ExpertProfile p = base;
    p.resource_snapshot = profile.resource_snapshot;
    p.team->members.pop_back();
    p.team->connection_mappings = {{"crm", "db"}, {"wiki", "web"}};
    c.edit(p);
    auto r = render_team_materials_section(store, p, c.available);
    if (!c.fails) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_NE(p.team->members[0].rules.find("；" + c.member_status + "。"), std::string::npos)
          << c.what << ": " << p.team->members[0].rules;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.member_status) << c.what;
    }
  }
}

TEST_F(MaterialsTest, WithoutSnapshotOrKeysNothingChanges) {
  profile.resource_snapshot.reset();
  profile.team->connection_mappings.clear();
  profile.team->members[0].connection_keys = std::vector<std::string>{};
  const auto before = profile;
  EXPECT_EQ(render(), "ok");
  EXPECT_EQ(profile, before);
}

}  // namespace team_runtime_test
}  // namespace corvane::services::expert_teams
