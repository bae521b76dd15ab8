// Resource discovery through the extension view's commands, on a real database, a temporary home
// and a temporary bundle: what a scan registers from each source, what it leaves alone, the one
// reload generation a changing scan binds, the listing order, the answer when the refresh fails,
// and two refreshes that meet.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "commands/extension_state.h"
#include "services/extensions/resource_listing.h"
#include "extension_command_fixture.h"

namespace corvane::app {
namespace extension_state_test {

namespace fs = std::filesystem;
using nlohmann::json;

class ExtensionState : public test::ExtensionCommandTest {
 protected:
  json view() {
    auto r = call("extension_state");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : json::object();
  }

  static const json* find(const json& list, const std::string& id) {
    for (const json& item : list)
      if (item.at("id") == id) return &item;
    return nullptr;
  }
};

TEST_F(ExtensionState, AScanRegistersEverySourceAndBindsOneGeneration) {
  // The user's agent folder: a SKILL.md-only skill and a settings file with an MCP server.
  write(home() / ".claude/skills/legacy-notes/SKILL.md", "---\nname: Legacy Notes\ndescription: notes\n---\n");
  write(home() / ".claude/settings.json",
        R"({"mcpServers":{"from-settings":{"command":"node","args":["s.js"],"env":{"TOKEN":"secret-value"}},
                          "kept":{"command":"other"}}})");
  // The installed skills root and a root named in user-skills.json.
  write(home() / ".agents/skills/agent-tool/skill.json",
        R"({"id":"agent-tool","name":"agent tool","version":"2.0.0","tags":["Installed","x"]})");
  const fs::path extra = data.path() / "team-skills";
  write(extra / "Alpha/SKILL.md", "# Alpha\n");
  write(data.path() / "user-skills.json", json{{"userSkillsDirs", {extra.string(), "  ", 5}}}.dump());
  // The bundle: a SKILL.md-only skill, a plugin and an MCP package.
  write(bundle() / "skills/bundled/SKILL.md", "---\ndescription: from the bundle\n---\n");
  write(bundle() / "plugins/helper/plugin.json",
        R"({"id":"helper","name":"Helper","version":"1","capabilities":["c"],
            "dependencies":{"appVersion":">=3","skills":[{"id":"s","required":false}]}})");
  write(bundle() / "mcp/pkg/mcp.json", R"({"mcpServers":{
      "tool":{"command":"node","args":["--flag","dist/index.js","/usr/bin/x","https://h/p","--config=conf/x.json"],"cwd":"/elsewhere"},
      "escaper":{"command":"node","args":["../../outside.js"]},
      "lumidex-capability":{"command":"node","args":["cap.js"]},
      "user-owned":{"command":"node"}}})");
  // Rows the user already has: their own versions of two ids the scan also finds.
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES "
      "('kept', 'local', '{\"command\":\"mine\",\"env\":{\"K\":\"real\"}}', 1), "
      "('user-owned', 'local', '{\"command\":\"mine\"}', 1)");

  const std::uint64_t before = desired_generation();
  json v = view();
  EXPECT_EQ(v.at("loadErrors"), json::array());

  // Skills before plugins, by lower-cased name.
  std::vector<std::string> order;
  for (const json& r : v.at("resources")) order.push_back(r.at("id").get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"agent-tool", "Alpha", "bundled", "legacy-notes", "helper"}));

  const json* legacy = find(v.at("resources"), "legacy-notes");
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(legacy->at("source"), "local");
  EXPECT_EQ(legacy->at("tags"), (json{"legacy", "claude", "global"}));
  EXPECT_EQ(legacy->at("description"), "notes");
  EXPECT_EQ(find(v.at("resources"), "agent-tool")->at("tags"), (json{"Installed", "x"}));
  // skill.json alone: the agent cannot load it, so it is never shown as an enabled, running skill.
  const json* json_only = find(v.at("resources"), "agent-tool");
  EXPECT_EQ(json_only->at("status"), "invalid");
  EXPECT_EQ(json_only->at("runtime").at("state"), "failed");
  EXPECT_EQ(json_only->at("validationErrors"), (json{std::string(services::extensions::kSkillEntryMissing)}));
  EXPECT_EQ(legacy->at("name"), "Legacy Notes");
  EXPECT_EQ(find(v.at("resources"), "bundled")->at("name"), "bundled") << "no front-matter name: the agent's folder name";
  EXPECT_EQ(find(v.at("resources"), "Alpha")->at("tags"), (json{"legacy", "user", "project"}));
  const json* bundled = find(v.at("resources"), "bundled");
  EXPECT_EQ(bundled->at("source"), "builtIn");
  EXPECT_EQ(bundled->at("version"), "5.1.0");
  EXPECT_EQ(bundled->at("tags"), (json{"superpowers"}));
  const json* helper = find(v.at("resources"), "helper");
  EXPECT_EQ(helper->at("dependencies"),
            (json{{{"kind", "appVersion"}, {"id", ">=3"}, {"required", true}, {"satisfied", false}, {"message", "等待依赖校验"}},
                  {{"kind", "skill"}, {"id", "s"}, {"required", false}, {"satisfied", false}, {"message", "等待依赖校验"}}}));

  // Settings-file servers come in disabled, without the file's secret values; a row the user
  // has is never replaced.
  EXPECT_EQ(column("mcp_servers", "from-settings", "enabled"), "0");
  EXPECT_EQ(column("mcp_servers", "from-settings", "spec_json").find("secret-value"), std::string::npos);
  EXPECT_EQ(column("mcp_servers", "kept", "spec_json"), R"({"command":"mine","env":{"K":"real"}})");
  EXPECT_EQ(column("mcp_servers", "user-owned", "source"), "local");
  EXPECT_EQ(column("mcp_servers", "user-owned", "spec_json"), R"({"command":"mine"})");
  // Package arguments: only relative paths are joined; one that leaves the package is dropped.
  const std::string pkg = (bundle() / "mcp/pkg").string();
  const json tool = json::parse(column("mcp_servers", "tool", "spec_json")).at("mcpServers").at("tool");
  EXPECT_EQ(tool.at("args"), (json{"--flag", pkg + "/dist/index.js", "/usr/bin/x", "https://h/p", "--config=conf/x.json"}));
  EXPECT_EQ(tool.at("cwd"), pkg);
  EXPECT_EQ(column("mcp_servers", "escaper", "id"), "absent");
  EXPECT_EQ(column("mcp_servers", "lumidex-capability", "enabled"), "0");
  EXPECT_EQ(column("mcp_servers", "tool", "enabled"), "1");

  // One generation, on the rows the scan wrote.
  EXPECT_EQ(desired_generation(), before + 1);
  for (const char* id : {"legacy-notes", "agent-tool", "Alpha", "bundled", "helper"})
    EXPECT_EQ(column("extension_resources", id, "reload_generation"), std::to_string(before + 1)) << id;

  // Nothing changed on disk: the next look scans nothing and binds nothing.
  json again = view();
  EXPECT_EQ(again.at("resources"), v.at("resources"));
  EXPECT_EQ(desired_generation(), before + 1);

  // A forced rescan with nothing changed answers no change.
  auto rescan = call("extension_rescan");
  ASSERT_TRUE(rescan.ok()) << rescan.error().text();
  EXPECT_EQ(rescan->at("changed"), false);
  EXPECT_EQ(rescan->at("fingerprint").get<std::string>().size(), 64u);
  EXPECT_EQ(desired_generation(), before + 1);
}

TEST_F(ExtensionState, ARefreshFailureStillAnswersTheRegisteredRows) {
  write(home() / ".agents/skills/good/SKILL.md", "# Good\n");
  json first = view();
  ASSERT_NE(find(first.at("resources"), "good"), nullptr);

  // A skill whose id cannot name a folder is skipped, named with the check's text; the skill
  // written beside it later still registers.
  write(home() / ".agents/skills/bad/skill.json", R"({"id":"con","name":"n","version":"1","tags":[]})");
  write(home() / ".agents/skills/later/SKILL.md", "# Later\n");
  // The folder watcher tells the cache of the write on its own thread; a look before it has
  // answers the last scan, as it should.
  json v;
  ASSERT_TRUE(corvane::test::eventually([&] {
    v = view();
    return !v.at("loadErrors").empty() && find(v.at("resources"), "later") != nullptr;
  })) << v.dump();
  const std::string skipped = "技能文件夹未注册：" + (home() / ".agents/skills/bad").string() + "：Invalid Skill manifest id";
  EXPECT_EQ(v.at("loadErrors"), (json{skipped}));
  EXPECT_NE(find(v.at("resources"), "good"), nullptr);
  EXPECT_NE(find(v.at("resources"), "later"), nullptr);
  auto rescan = call("extension_rescan");
  ASSERT_FALSE(rescan.ok());
  EXPECT_EQ(rescan.error().text(), skipped);

  // A registered skill whose folder went: listed invalid with the note, once.
  fs::remove_all(home() / ".agents/skills/bad");
  fs::remove_all(home() / ".agents/skills/good");
  sql("UPDATE extension_resources SET validation_errors = '[\"已安装资源路径不可用\"]' WHERE id = 'good'");
  json gone = view();
  const json* good = find(gone.at("resources"), "good");
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(good->at("status"), "invalid");
  EXPECT_EQ(good->at("validationErrors"), (json{"已安装资源路径不可用"}));
  EXPECT_EQ(gone.at("loadErrors"), json::array());
  EXPECT_TRUE(gone.at("runtimeReload").contains("desiredGeneration"));
}

TEST_F(ExtensionState, TheTfsPackageRegistersItsBoundServersAndAPackageWithoutServersFailsTheRefresh) {
  const fs::path pkg = home() / ".corvane/mcp/quenmark-tfs-2018-mcp";
  write(pkg / "mcp.json", R"({"mcpServers":{
      "tfs":{"command":"node","args":["dist/server.js","--port","8080"]},
      "tfs-escaper":{"command":"node","args":["lib/../../x.js"]}}})");
  json v = view();
  EXPECT_EQ(v.at("loadErrors"), json::array());
  const json* tfs = find(v.at("mcpServers"), "tfs");
  ASSERT_NE(tfs, nullptr);
  EXPECT_EQ(tfs->at("source"), "tfsBuiltin");
  const json spec = json::parse(column("mcp_servers", "tfs", "spec_json")).at("mcpServers").at("tfs");
  EXPECT_EQ(spec.at("args"), (json{(pkg / "dist/server.js").string(), "--port", "8080"}));
  EXPECT_EQ(spec.at("cwd"), pkg.string());
  EXPECT_EQ(find(v.at("mcpServers"), "tfs-escaper"), nullptr);

  // The rewrite is seen once the watcher has reported it.
  const auto& signals = state.project_skills->scan->signals;
  const std::uint64_t seen = signals->change_generation.load();
  write(pkg / "mcp.json", R"({"servers":{}})");
  ASSERT_TRUE(corvane::test::wait_until([&] { return signals->change_generation.load() != seen; }));
  json broken = view();
  EXPECT_EQ(broken.at("loadErrors"), (json{"资源刷新失败，当前显示已注册资源；下次读取将重试。"}));
  EXPECT_NE(find(broken.at("mcpServers"), "tfs"), nullptr);
  auto rescan = call("extension_rescan");
  ASSERT_FALSE(rescan.ok());
  EXPECT_EQ(rescan.error().text(), "mcp.json missing mcpServers");
}

// The view reuses what it decoded only while nothing was written: a write with nothing changed
// on disk, through the application's connection or another one, shows at the next look.
TEST_F(ExtensionState, AWriteWithNothingChangedOnDiskShowsAtTheNextLook) {
  write(home() / ".agents/skills/quiet/SKILL.md", "# Quiet\n");
  json first = view();
  const json* quiet = find(first.at("resources"), "quiet");
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(quiet->at("description"), "Changed here");

  sql("UPDATE extension_resources SET description = 'Changed here' WHERE id = 'quiet'");
  const json second = view();
  quiet = find(second.at("resources"), "quiet");
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(quiet->at("description"), "Changed here");

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((data.path() / services::kDatabaseFileName).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_busy_timeout(other, 10000), SQLITE_OK);
  const int rc = sqlite3_exec(other, "UPDATE extension_resources SET name = 'Renamed' WHERE id = 'quiet'", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_EQ(rc, SQLITE_OK);
  const json third = view();
  quiet = find(third.at("resources"), "quiet");
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(quiet->at("name"), "Renamed");
}

TEST_F(ExtensionState, CaseVariantsAreListedApartAndSameNamedSkillsFold) {
  sql("INSERT INTO extension_resources (id, kind, source, name, storage_path, enabled) VALUES "
      "('PDF-Tools', 'skill', 'local', 'pdf', NULL, 1), ('pdf-tools', 'skill', 'builtIn', 'pdf', NULL, 1), "
      "('b', 'plugin', 'local', 'Same', NULL, 1), ('a', 'plugin', 'local', 'Same', NULL, 1), "
      "('x1', 'skill', 'builtIn', ' Shared ', '/nonexistent', 1), ('x2', 'skill', 'marketplace', 'shared', '" +
      data.path().string() + "', 1)");
  json v = view();
  std::vector<std::string> order;
  for (const json& r : v.at("resources")) order.push_back(r.at("id").get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"PDF-Tools", "pdf-tools", "x2", "a", "b"}));
}

TEST_F(ExtensionState, TwoRefreshesThatMeetScanOnce) {
  write(home() / ".agents/skills/one/SKILL.md", "# One\n");
  const std::uint64_t scans = state.project_skills->scan_count.load();
  // Started together, both forced: the second waits for the first and takes its outcome.
  auto [a, b] = rt.block_on([&]() -> Task<std::tuple<bool, bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [ra, rb] = co_await (commands::run_resource_refresh(state, true) && commands::run_resource_refresh(state, true));
    co_return std::tuple{ra.ok(), rb.ok()};
  }());
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(state.project_skills->scan_count.load(), scans + 1);
}

}  // namespace extension_state_test
}  // namespace corvane::app
