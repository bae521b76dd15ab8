// The four team commands through the command table with HOME in a test folder: the source path
// checks (blank, missing, built-in), preview then import, the argument reader of a snapshot,
// and the error texts with their causes joined.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_test_util.h"

namespace corvane::app {
namespace expert_team_commands_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Takes an expert team package from a folder through preview and import, then reads the stored
// copy back. The test follows one chain: the preview yields a digest, the import needs that digest
// and yields a snapshot, and the snapshot commands find the copy by it. Rejected inputs are tried
// along the way; the stored copy is damaged and then removed only at the end, because the earlier
// steps need it whole. write() makes the parent folders and writes in binary mode, so a file holds
// exactly the given text.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TeamCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    src = data.path() / "pkg";
    // Every key list is empty, which is why the skill bindings and the snapshot's skills are
    // expected empty later.
    write(src / "team.json", R"({"schemaVersion":1,"id":"t","version":"1.0.0","name":"团","description":"","quickPrompts":[],
      "lead":{"name":"总管","role":"r","rules":"","skillKeys":[],"resourceKeys":[],"connectionKeys":[]},
      "members":[{"id":"m","name":"成员","role":"r","whenToUse":"w","rules":"","skillKeys":[],"resourceKeys":[],"connectionKeys":[]}],
      "skills":[],"resources":[],"connections":[]})");
    state.resource_root = data.path() / "resources";
    write(state.resource_root / "builtin/team/team.json", "{}");
  }
  std::string error(const std::string& name, const json& args) {
    auto r = call(name, args);
    return r.ok() ? "ok: " + r->dump() : r.error().text();
  }
  fs::path src;
};

TEST_F(TeamCommands, PreviewImportAndReadTheSnapshot) {
  EXPECT_EQ(error("expert_team_inspect", {{"source_path", "   "}}), "请选择专家团目录");
  EXPECT_EQ(error("expert_team_inspect", {{"source_path", (data.path() / "none").string()}}), "专家团目录不存在");
  // The digest is made up and the built-in team.json is only "{}", yet the expected text is about
  // the location, so the folder is judged before either of them.
  EXPECT_EQ(error("expert_team_import", {{"source_path", (state.resource_root / "builtin/team").string()},
                                         {"expected_digest", std::string(64, 'a')}}),
            "不能从内置资源目录导入，请选择外置专家团资料包");
  // An unfinished object; the parser's own message follows the prefix, so only the start is
  // compared.
  write(data.path() / "bad/team.json", "{");
  EXPECT_TRUE(error("expert_team_inspect", {{"source_path", (data.path() / "bad").string()}})
                  .starts_with("team.json 格式无效: "));

  auto preview = call("expert_team_inspect", {{"source_path", src.string()}});
  ASSERT_TRUE(preview.ok()) << preview.error().text();
  const std::string digest = (*preview)["digest"].get<std::string>();
  // The package does not set this field, and the preview leaves it out instead of showing a
  // default.
  EXPECT_FALSE((*preview)["definition"].contains("allowMemberExecution"));
  // A well-formed digest that differs from the previewed one stands for a package edited after the
  // preview.
  EXPECT_EQ(error("expert_team_import", {{"source_path", src.string()}, {"expected_digest", std::string(64, 'b')}}),
            "源资料在预览后发生变化，请重新预览；当前草稿未更改");
  // Passes back the path the preview answered, so that form must be accepted as a source too.
  auto imported = call("expert_team_import", {{"source_path", (*preview)["sourcePath"]}, {"expected_digest", digest}});
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  const json snapshot = (*imported)["snapshot"];
  EXPECT_EQ(snapshot, (json{{"id", "t"}, {"version", "1.0.0"}, {"digest", digest}}));
  EXPECT_EQ((*imported)["skillBindings"], json::object());

  auto skills = call("expert_team_snapshot_skills", {{"snapshot", snapshot}});
  ASSERT_TRUE(skills.ok()) << skills.error().text();
  EXPECT_EQ(*skills, json::array());
  auto catalog = call("expert_team_snapshot_catalog", {{"snapshot", snapshot}});
  ASSERT_TRUE(catalog.ok()) << catalog.error().text();
  EXPECT_EQ((*catalog)["definition"]["id"], "t");

  json extra = snapshot;
  extra["x"] = 1;
  EXPECT_TRUE(error("expert_team_snapshot_catalog", {{"snapshot", extra}})
                  .starts_with("invalid args `snapshot` for command `expert_team_snapshot_catalog`: unknown field `x`"));
  // The length is right and A is a hex digit, so it is the upper case that is refused.
  json upper = snapshot;
  upper["digest"] = std::string(64, 'A');
  EXPECT_EQ(error("expert_team_snapshot_catalog", {{"snapshot", upper}}), "专家资料快照标识或摘要无效");

  const fs::path dir = data.path() / "home/.corvane/.claude/team-resources/t/1.0.0" / digest;
  // Still valid JSON, but no longer the content the digest was taken from, so the copy is reported
  // as damaged.
  write(dir / "team.json", "{}");
  EXPECT_EQ(error("expert_team_snapshot_skills", {{"snapshot", snapshot}}), "专家资料快照损坏，请显式恢复同摘要资料");
  // With the folder gone the answer changes from damaged to missing, and names the path and the
  // system's error.
  fs::remove_all(dir);
  EXPECT_EQ(error("expert_team_snapshot_catalog", {{"snapshot", snapshot}}),
            "资料不存在：" + dir.string() + ": No such file or directory (os error 2)");
}

}  // namespace expert_team_commands_test
}  // namespace corvane::app
