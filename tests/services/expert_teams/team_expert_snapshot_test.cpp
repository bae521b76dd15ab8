// A team expert's snapshot on a real database file and a real imported package: its "team:"
// work methods resolve to the snapshot's folders, its roles' rules gain the materials, and a
// tampered package stops the build.
#include <gtest/gtest.h>

#include <fstream>

#include "services/db/db_test_util.h"
#include "services/expert_teams/team_runtime.h"
#include "services/experts/expert_snapshot.h"
#include "services/experts/team_packages.h"
#include "support/test_util.h"

namespace corvane::services::expert_teams {
namespace team_expert_snapshot_test {

namespace fs = std::filesystem;
namespace ex = experts;

constexpr auto write = corvane::test::write_file_in_new_folders;

class TeamExpertSnapshot : public services::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    root = fs::canonical(dir.path());
    runtime = std::make_shared<TeamRuntime>(root / "claude");
    ex::install_team_packages(runtime);
    const fs::path src = root / "pkg";
    write(src / "team.json", R"({"schemaVersion":1,"id":"t","version":"1","name":"团","description":"","quickPrompts":[],
      "lead":{"name":"总管","role":"r","rules":"","skillKeys":["review"],"resourceKeys":[],"connectionKeys":[]},
      "members":[{"id":"reviewer","name":"审阅者","role":"r","whenToUse":"w","rules":"","skillKeys":["review"],
                  "resourceKeys":["guide"],"connectionKeys":[]}],
      "skills":[{"key":"review","path":"skills/review/SKILL.md"}],"resources":[{"key":"guide","path":"docs/guide.md"}],
      "connections":[]})");
    write(src / "skills/review/SKILL.md", "---\nname: code-review\ndescription: 审阅\n---\n");
    write(src / "docs/guide.md", "g");
    auto p = runtime->store().inspect_team_directory(src.string());
    ASSERT_TRUE(p) << p.error().text();
    auto r = runtime->store().import_locked(src.string(), p->digest);
    ASSERT_TRUE(r) << r.error().text();
    snapshot = r->snapshot;
    guide = r->resource_bindings.at("guide");
  }
  void TearDown() override { ex::install_team_packages(nullptr); }

  ex::ExpertProfile profile() const {
    ex::ExpertProfile p;
    p.id = "11111111-2222-4333-8444-555555555555";
    p.name = "团";
    p.rules = "总管规则";
    p.skill_ids = {"team:review"};
    ex::ExpertTeamConfig team;
    team.lead_name = "总管";
    ex::ExpertTeamMember m;
    m.id = "reviewer";
    m.name = "审阅者";
    m.role = "r";
    m.when_to_use = "w";
    m.skill_ids = {"team:review"};
    m.resource_keys = std::vector<std::string>{"guide"};
    team.members = {m};
    p.team = team;
    p.resource_snapshot = snapshot;
    return p;
  }

  fs::path root;
  std::shared_ptr<TeamRuntime> runtime;
  ex::ExpertResourceSnapshot snapshot;
  std::string guide;
};

TEST_F(TeamExpertSnapshot, WorkMethodsComeFromTheSnapshotAndRulesGainTheMaterials) {
  auto built = await(ex::build_expert_snapshot(*db, rt, profile()));
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(built->skills.size(), 1u);
  EXPECT_EQ(built->skills[0].name, "code-review");
  EXPECT_EQ(built->skills[0].dir, fs::canonical(*runtime->store().team_snapshot_dir(snapshot) / "skills/review"));
  EXPECT_EQ(built->effective_profile.rules, "总管规则");
  EXPECT_EQ(built->effective_profile.team->members[0].rules,
            "\n\n工作资料（按任务需要读取，不得把未提供当作不存在）：\n- " + guide);
  EXPECT_EQ(built->profile, profile()) << "the bound copy stays as configured";

  write(*runtime->store().team_snapshot_dir(snapshot) / "docs/guide.md", "changed");
  auto broken = await(ex::build_expert_snapshot(*db, rt, profile()));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().unavailable);
  EXPECT_EQ(broken.error().text(), "专家资料快照缺失或损坏，请恢复同摘要资料：专家资料快照损坏，请显式恢复同摘要资料");
}

// The lead's own servers and the members' connections of a team never stop the build: a
// member's missing server becomes a note to the lead, one per member and server in order.
TEST_F(TeamExpertSnapshot, UnavailableServersOfATeamAreNotesNotFailures) {
  sql("INSERT INTO mcp_servers(id, source, spec_json, enabled) VALUES "
      "('on', 'local', '{\"command\":\"node\"}', 1), ('off', 'local', '{\"command\":\"node\"}', 0)");
  ex::ExpertProfile p = profile();
  p.mcp_ids = {"off", "gone", "on"};
  ex::ExpertTeamMember second = p.team->members[0];
  second.id = "writer";
  second.resource_keys.reset();
  p.team->members[0].mcp_ids = {"on", "off", "gone"};
  second.mcp_ids = {"off"};
  p.team->members.push_back(second);
  auto built = await(ex::build_expert_snapshot(*db, rt, p));
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->effective_profile.rules,
            "总管规则"
            "\n成员 reviewer 的可选连接不可用：off；本地分析仍可进行，必须说明外部事实缺口。"
            "\n成员 reviewer 的可选连接不可用：gone；本地分析仍可进行，必须说明外部事实缺口。"
            "\n成员 writer 的可选连接不可用：off；本地分析仍可进行，必须说明外部事实缺口。");
  EXPECT_EQ(built->effective_profile.team->members[1].rules, "") << "the notes are the lead's";
  EXPECT_EQ(built->profile, p) << "the bound copy stays as configured";

  // Without a team the expert's own servers are required.
  ex::ExpertProfile solo;
  solo.id = p.id;
  solo.name = "独";
  solo.mcp_ids = {"on", "off"};
  auto refused = await(ex::build_expert_snapshot(*db, rt, solo));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().unavailable);
  EXPECT_EQ(refused.error().text(), "所选 MCP 已停用或不存在：off");
}

// A team brings the project's standalone skills along, after the chosen ones and without a
// second copy of one a member chose; a plugin's skill folder is not standalone.
TEST_F(TeamExpertSnapshot, ATeamAddsTheProjectsStandaloneSkills) {
  const fs::path project = root / "project";
  for (const char* name : {"alpha", "beta", "gamma"})
    write(project / ".claude/skills" / name / "SKILL.md",
          std::string("---\nname: ") + name + "\ndescription: d\n---\n");
  write(project / ".claude/skills/plug/SKILL.md", "---\nname: plug\ndescription: d\n---\n");
  write(project / ".claude/skills/plug/.claude-plugin/plugin.json", "{}");
  ex::ExpertProfile p = profile();
  p.project_path = project.string();
  p.team->members[0].skill_ids.push_back("project:.claude/skills/beta/SKILL.md");
  auto built = await(ex::build_expert_snapshot(*db, rt, p));
  ASSERT_TRUE(built) << built.error().text();
  std::vector<std::string> names;
  for (const auto& s : built->skills) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"code-review", "beta", "alpha", "gamma"}));
  EXPECT_EQ(built->team_project_skill_names, (std::vector<std::string>{"alpha", "gamma"}));

  // Without a team nothing is added.
  ex::ExpertProfile solo;
  solo.id = p.id;
  solo.name = "独";
  solo.project_path = project.string();
  auto plain = await(ex::build_expert_snapshot(*db, rt, solo));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(plain->skills.empty());
  EXPECT_TRUE(plain->team_project_skill_names.empty());
}

// The build stops at the first trouble in its own order: the package before the project
// folder, and a work method the package lacks names the identifier and the package's reason.
TEST_F(TeamExpertSnapshot, FailuresComeInTheBuildsOrder) {
  ex::ExpertProfile unknown = profile();
  unknown.team->members[0].skill_ids.push_back("team:nope");
  auto missing = await(ex::build_expert_snapshot(*db, rt, unknown));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().unavailable);
  EXPECT_EQ(missing.error().text(), "受管工作方法不可用：team:nope：快照中没有此工作方法");

  ex::ExpertProfile gone_project = profile();
  gone_project.project_path = (root / "no-such-project").string();
  auto project_first = await(ex::build_expert_snapshot(*db, rt, gone_project));
  ASSERT_FALSE(project_first);
  EXPECT_EQ(project_first.error().text(), "项目目录不存在");

  write(*runtime->store().team_snapshot_dir(snapshot) / "docs/guide.md", "changed");
  auto package_first = await(ex::build_expert_snapshot(*db, rt, gone_project));
  ASSERT_FALSE(package_first);
  EXPECT_TRUE(package_first.error().unavailable);
  EXPECT_EQ(package_first.error().text(),
            "专家资料快照缺失或损坏，请恢复同摘要资料：专家资料快照损坏，请显式恢复同摘要资料");
}

TEST_F(TeamExpertSnapshot, WithoutTheTeamStoreATeamIsRefused) {
  ex::install_team_packages(nullptr);
  auto built = await(ex::build_expert_snapshot(*db, rt, profile()));
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().unavailable);
}

}  // namespace team_expert_snapshot_test
}  // namespace corvane::services::expert_teams
