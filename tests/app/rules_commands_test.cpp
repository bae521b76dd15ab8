// The rules commands on a real database, real folders and the real connection pool: what they
// answer, and which sessions each change asks to reload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "acp/ledger/pool.h"
#include "command_test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace rules_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the rules commands and the plain file commands against a temporary HOME and two project
// folders, checking both the answers and the reloads they ask for. SetUp puts sessions s1 and s2
// into the pool and ties each to one folder; a test then goes through call(), and reloads() reads
// the result back from that same pool. Both sessions draw their generations from one counter, so
// each expected string depends on the calls made earlier in the test.
class RulesCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here.
    // saved_home_ is then still empty and TearDown leaves HOME alone.
    if (HasFatalFailure()) return;
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", fs::canonical(home_.path()).c_str(), 1);
    one_ = fs::canonical(projects_.path()) / "One";
    two_ = fs::canonical(projects_.path()) / "two";
    fs::create_directories(one_);
    fs::create_directories(two_);
    fs::create_directory_symlink(one_, projects_.path() / "one-link");
    state.acp_pool = acp::AcpPool::create(rt.executor());
    auto lock = rt.block_on(state.acp_pool->lock());
    auto& m = AcpPoolTestPeer::manager(state.acp_pool);
    ASSERT_TRUE(m.reconcile_startup_reservations({}, {}).ok());
    // The handles are bare objects with no agent started for them; the tests find both sessions
    // still pending after every change.
    for (const auto& [session, dir] : {std::pair{"s1", one_}, std::pair{"s2", two_}}) {
      ASSERT_TRUE(m.store_connection(session, std::make_shared<acp::AcpRuntimeHandle>()));
      m.set_project_path(session, {dir.string()});
    }
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  // "generation:status" of both sessions.
  std::string reloads() {
    auto lock = rt.block_on(state.acp_pool->lock());
    std::string out;
    // Each entry ends in a space, the last one included: s1 at generation 2 and s2 at 1 give
    // "2:pending 1:pending ".
    for (const char* s : {"s1", "s2"}) {
      auto st = AcpPoolTestPeer::manager(state.acp_pool).runtime_reload_status(s);
      out += std::to_string(st.generation) + ":" + std::string(acp::phase_name(st.status)) + " ";
    }
    return out;
  }
  // Folds success and error into one string, so a single comparison covers both; a command that
  // answers nothing reads as "null".
  std::string text_of(const Result<json>& r) { return r.ok() ? r->dump() : r.error().text(); }

  services::test::TempDir home_, projects_;
  fs::path one_, two_;
  std::optional<std::string> saved_home_;
};

TEST_F(RulesCommands, EachChangeReloadsTheSessionsItTouches) {
  const std::string before = reloads();
  // A global rule reloads every session, also when a project is named.
  ASSERT_EQ(text_of(call("rules_set_enabled", {{"scope", "global"}, {"name", "g"}, {"enabled", false},
                                               {"project_path", one_.string()}})),
            "null");
  EXPECT_EQ(reloads(), "1:pending 1:pending ") << before;

  // A project rule reloads its project only, found through another spelling of its folder.
  auto created = call("rules_create", {{"scope", "project"}, {"name", "style"},
                                       {"project_path", (projects_.path() / "one-link").string() + "/"}});
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(reloads(), "2:pending 1:pending ");
  EXPECT_EQ((*created)["name"], "style.md");

  // A refused change reloads nothing.
  EXPECT_EQ(text_of(call("rules_delete", {{"scope", "project"}, {"name", "a/b"}, {"project_path", two_.string()}})),
            "规则名称包含非法字符：/");
  EXPECT_EQ(reloads(), "2:pending 1:pending ");
  // The rule was created in One, so this folder has no style.md. The delete still answers null and
  // counts as a change for s2.
  EXPECT_EQ(text_of(call("rules_delete", {{"scope", "project"}, {"name", "style"}, {"project_path", two_.string()}})),
            "null");
  // s2 goes from 1 straight to 3 because generation 2 went to s1; the refused delete took none.
  EXPECT_EQ(reloads(), "2:pending 3:pending ");

  // The editor and the include switches.
  EXPECT_EQ(text_of(call("rules_reload_notify", {{"project_path", one_.string()}})), "null");
  EXPECT_EQ(reloads(), "4:pending 3:pending ");
  // Without a project path the notice is for every session, so both land on generation 5.
  EXPECT_EQ(text_of(call("rules_reload_notify")), "null");
  EXPECT_EQ(reloads(), "5:pending 5:pending ");
}

TEST_F(RulesCommands, ListAndCreateAnswerEntriesInMemberOrder) {
  auto created = call("rules_create", {{"scope", "global"}, {"name", "Coding style.md"}});
  ASSERT_TRUE(created.ok()) << created.error().text();
  // The text handler is called directly because nlohmann::json sorts object keys, which would hide
  // the order in which the members were written.
  const commands::CommandEntry* list = commands::find_command(commands::command_table(), "rules_list");
  auto text = rt.block_on(list->text_handler(state, commands::CommandContext{"main"}, json{{"scope", "global"}}));
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->text.starts_with(R"([{"name":"Coding style.md","path":")")) << text->text;
  EXPECT_NE(text->text.find(R"(","scope":"global","enabled":true,"exists":true,"modifiedAt":")"), std::string::npos);
  auto listed = call("rules_list", {{"scope", "global"}, {"project_path", nullptr}});
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], *created);
  EXPECT_EQ((*listed)[0]["enabled"], true);
  // The extension is added when it is absent, so "Coding style" and "Coding style.md" name the
  // same rule and collide.
  EXPECT_EQ(text_of(call("rules_create", {{"scope", "global"}, {"name", "Coding style"}})), "规则 Coding style.md 已存在");
  ASSERT_TRUE(call("rules_set_enabled", {{"scope", "global"}, {"name", "Coding style"}, {"enabled", false}}).ok());
  listed = call("rules_list", {{"scope", "global"}});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0]["enabled"], false);
  EXPECT_EQ(text_of(call("rules_list", {{"scope", "project"}})), "project 作用域必须提供项目路径");
  EXPECT_FALSE(call("rules_set_enabled", {{"scope", "global"}, {"name", "x"}}).ok()) << "enabled is required";
}

// The rule editor reads and writes a rule through the plain file commands: the global rules
// folder is in their reach, the rest of the home folder is not.
TEST_F(RulesCommands, TheEditorReachesTheGlobalRulesFolderAndNothingBesideIt) {
  auto created = call("rules_create", {{"scope", "global"}, {"name", "style"}});
  ASSERT_TRUE(created.ok()) << created.error().text();
  const std::string path = (*created)["path"].get<std::string>();
  EXPECT_EQ(text_of(call("file_read", {{"path", path}})),
            json("# style\n\n<!-- 在此编写规则内容，聊天过程中智能体会遵循这些规则 -->\n").dump());
  ASSERT_EQ(text_of(call("file_write", {{"path", path}, {"content", "# style\n\nuse tabs\n"}})), "null");
  EXPECT_EQ(text_of(call("file_read", {{"path", path}})), json("# style\n\nuse tabs\n").dump());

  const fs::path home = fs::canonical(home_.path());
  // A file beside the rules folder, a folder whose name merely begins with "rules", and a path
  // that starts inside and climbs out through "..".
  for (const fs::path& outside : {home / ".claude" / "settings.json", home / ".claude" / "rules-x" / "a.md",
                                  home / ".claude" / "rules" / ".." / "CLAUDE.md"})
    EXPECT_EQ(text_of(call("file_write", {{"path", outside.string()}, {"content", "x"}})),
              "PATH_NOT_ALLOWED: 只能访问已打开项目或专家团队资料中的文件")
        << outside;
  EXPECT_FALSE(fs::exists(home / ".claude" / "CLAUDE.md"));
  EXPECT_FALSE(fs::exists(home / ".claude" / "settings.json"));
}

}  // namespace rules_commands_test
}  // namespace corvane::app
