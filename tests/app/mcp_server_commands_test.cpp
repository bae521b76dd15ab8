// The MCP server commands through the command table on a real database and the real pool (no
// session runs): what each answers and refuses, what is written, and which calls take a reload
// generation.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "acp/ledger/pool.h"
#include "command_test_util.h"
#include "support/capability_gateway.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace mcp_server_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

json config(const std::string& id, json spec) {
  return {{"id", id},
          {"enabled", true},
          {"source", "local"},
          {"spec", std::move(spec)},
          {"runtime", {{"state", "unloaded"}, {"reloadRequired", false}, {"lastRuntimeAt", nullptr}, {"error", nullptr}}}};
}

class McpServerCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    state.acp_pool = acp::AcpPool::create(rt.executor());
    auto lock = rt.block_on(state.acp_pool->lock());
    ASSERT_TRUE(AcpPoolTestPeer::manager(state.acp_pool).reconcile_startup_reservations({}, {}).ok());
  }

  std::uint64_t desired_generation() {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::manager(state.acp_pool).reloads().record().desired_generation;
  }

  // One column of a server's row as text ("absent" for no row, "null" for SQL NULL).
  std::string column(const std::string& id, const std::string& name) {
    auto r = rt.block_on(state.db->run([id, name](services::db::Connection& c) {
      return c.query_row<std::string>("SELECT COALESCE(CAST(" + name + " AS TEXT), 'null') FROM mcp_servers WHERE id = ?1",
                                      {id}, [](const services::db::Row& row) { return row.text(0); });
    }));
    if (!r) return r.error().text();
    return r->value_or("absent");
  }

  std::string text_of(const Result<json>& r) { return r.ok() ? r->dump() : r.error().text(); }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    auto list = call("mcp_server_list");
    EXPECT_TRUE(list.ok()) << text_of(list);
    if (list.ok())
      for (const auto& s : *list) ids.push_back(s.at("id").get<std::string>());
    return ids;
  }
};

TEST_F(McpServerCommands, ASaveIsCheckedBeforeAnythingIsWritten) {
  const std::string either = "MCP server spec must have either 'command' (stdio) or 'url' (http/sse)";
  const struct {
    const char* name;
    json args;
    std::string error;
  } cases[] = {
      {"no config", json::object(), "invalid args `config` for command `mcp_server_save`: command mcp_server_save missing required key config"},
      {"no id", {{"config", config("", {{"command", "node"}})}}, "MCP server id is required"},
      {"spec an array", {{"config", config("a", json::array({"node"}))}}, "MCP server spec must be a JSON object"},
      {"spec a text", {{"config", config("a", "node")}}, "MCP server spec must be a JSON object"},
      {"neither command nor url", {{"config", config("a", {{"args", json::array()}})}}, either},
      {"blank command", {{"config", config("a", {{"command", "  "}})}}, either},
      {"unknown type", {{"config", config("a", {{"type", "websocket"}, {"url", "ws://127.0.0.1:1"}})}}, either},
      {"empty wrapper", {{"config", config("a", {{"mcpServers", json::object()}})}}, either},
  };
  const std::uint64_t generation = desired_generation();
  for (const auto& c : cases) {
    auto r = call("mcp_server_save", c.args);
    EXPECT_EQ(text_of(r), c.error) << c.name;
  }
  EXPECT_TRUE(listed_ids().empty());
  // A refused save is no change of the running set.
  EXPECT_EQ(desired_generation(), generation);

  // A config that is no record is refused by the reader, naming the argument.
  auto r = call("mcp_server_save", {{"config", "files"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("invalid args `config` for command `mcp_server_save`: ")) << r.error().text();
}

TEST_F(McpServerCommands, AnswersAreMaskedAndASaveOfTheMaskedFormKeepsTheStoredSecrets) {
  json spec = {{"command", "node"},
               {"args", {"server.mjs"}},
               {"env", {{"API_TOKEN", "secret-env-1"}, {"EMPTY", ""}}}};
  json sent = config("files", spec);
  sent["enabled"] = false;  // a new server is enabled whatever the config says
  const std::uint64_t before = desired_generation();
  auto saved = call("mcp_server_save", {{"config", sent}});
  ASSERT_TRUE(saved.ok()) << text_of(saved);
  EXPECT_EQ(saved->at("id"), "files");
  EXPECT_EQ(saved->at("enabled"), true);
  EXPECT_EQ(saved->at("source"), "local");
  EXPECT_FALSE(saved->contains("displayName"));
  const std::string shown = saved->at("spec").at("env").at("API_TOKEN").get<std::string>();
  EXPECT_NE(shown, "secret-env-1");
  EXPECT_EQ(saved->dump().find("secret-env"), std::string::npos) << saved->dump();
  EXPECT_EQ(saved->at("spec").at("env").at("EMPTY"), "");
  EXPECT_NE(column("files", "spec_json").find("secret-env-1"), std::string::npos);
  // A new enabled server changes what sessions bind: one generation, on its row.
  EXPECT_EQ(desired_generation(), before + 1);
  EXPECT_EQ(column("files", "reload_generation"), std::to_string(before + 1));
  EXPECT_EQ(saved->at("runtime").at("reloadRequired"), true);
  EXPECT_EQ(saved->at("runtime").at("state"), "reloadRequired");

  // The window sends back what it was shown, with one change of its own.
  json edited = *saved;
  edited["spec"]["args"] = {"server.mjs", "--verbose"};
  auto resaved = call("mcp_server_save", {{"config", edited}});
  ASSERT_TRUE(resaved.ok()) << text_of(resaved);
  EXPECT_EQ(resaved->at("spec").at("env").at("API_TOKEN"), shown);
  const json stored = json::parse(column("files", "spec_json"));
  EXPECT_EQ(stored.at("env").at("API_TOKEN"), "secret-env-1");
  EXPECT_EQ(stored.at("args"), json({"server.mjs", "--verbose"}));
  EXPECT_EQ(desired_generation(), before + 2);

  // The same configuration once more is no change: no generation, the row keeps its own.
  auto same = call("mcp_server_save", {{"config", *resaved}});
  ASSERT_TRUE(same.ok()) << text_of(same);
  EXPECT_EQ(desired_generation(), before + 2);
  EXPECT_EQ(column("files", "reload_generation"), std::to_string(before + 2));

  // A rename is kept by a later save and records nothing.
  ASSERT_TRUE(call("mcp_server_set_display_name", {{"server_id", "files"}, {"display_name", " 文件 "}}).ok());
  EXPECT_EQ(desired_generation(), before + 2);
  auto kept = call("mcp_server_save", {{"config", *same}});
  ASSERT_TRUE(kept.ok()) << text_of(kept);
  EXPECT_EQ(kept->at("displayName"), "文件");

  ASSERT_TRUE(call("mcp_server_save", {{"config", config("alpha", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"Authorization", "Bearer h-secret"}}}})}}).ok());
  auto list = call("mcp_server_list");
  ASSERT_TRUE(list.ok()) << text_of(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).at("id"), "alpha");
  EXPECT_EQ(list->dump().find("h-secret"), std::string::npos) << list->dump();
  EXPECT_EQ(list->dump().find("secret-env-1"), std::string::npos);
}

TEST_F(McpServerCommands, ADamagedRowIsListedWithItsErrorBesideTheOthers) {
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES "
      "('broken', 'local', '{\"command\":', 1), "
      "('fine', 'local', '{\"command\":\"node\"}', 1)");
  auto list = call("mcp_server_list");
  ASSERT_TRUE(list.ok()) << text_of(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).at("id"), "broken");
  EXPECT_EQ(list->at(0).at("runtime").at("error").at("code"), "MCP_SPEC_DAMAGED");
  EXPECT_EQ(list->at(1).at("runtime").at("error"), nullptr);
  // The window repairs it by sending the row as it was listed, with a configuration that reads: the
  // listing's damage note is no runtime error of the server and is not stored as one.
  json repaired = list->at(0);
  repaired["spec"] = {{"command", "node"}};
  auto saved = call("mcp_server_save", {{"config", repaired}});
  ASSERT_TRUE(saved.ok()) << text_of(saved);
  EXPECT_EQ(saved->at("runtime").at("error"), nullptr);
  EXPECT_EQ(column("broken", "runtime_error"), "null");
  auto again = call("mcp_server_list");
  ASSERT_TRUE(again.ok()) << text_of(again);
  EXPECT_EQ(again->at(0).at("runtime").at("error"), nullptr);
}

TEST_F(McpServerCommands, AServerWhoseTfsKeyReferenceStaysUnfilledIsMarked) {
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES "
      "('imported', 'local', '{\"command\":\"node\",\"env\":{\"TFS_PAT\":\"${TFS_KEY}\"}}', 0), "
      "('package', 'tfsBuiltin', '{\"command\":\"node\",\"env\":{\"TFS_PAT\":\"${TFS_KEY}\"}}', 1), "
      "('plain', 'local', '{\"command\":\"node\"}', 1)");
  auto list = call("mcp_server_list");
  ASSERT_TRUE(list.ok()) << text_of(list);
  std::map<std::string, json> marks;
  for (const auto& s : *list) marks[s.at("id").get<std::string>()] = s.value("tfsKeyUnfilled", json());
  EXPECT_EQ(marks["imported"], true);
  EXPECT_EQ(marks["package"], json());
  EXPECT_EQ(marks["plain"], json());
  // The switch answers the same form, so the row keeps its note after it.
  auto on = call("mcp_server_set_enabled", {{"server_id", "imported"}, {"enabled", true}});
  ASSERT_TRUE(on.ok()) << text_of(on);
  EXPECT_EQ(on->value("tfsKeyUnfilled", json()), true);
}

TEST_F(McpServerCommands, OnlyARealSwitchTakesAGenerationAndSwitchingOffTakesNone) {
  ASSERT_TRUE(call("mcp_server_save", {{"config", config("files", {{"command", "node"}})}}).ok());
  EXPECT_EQ(text_of(call("mcp_server_set_enabled", {{"server_id", "nope"}, {"enabled", true}})), "MCP server not found: nope");
  EXPECT_EQ(text_of(call("mcp_server_set_enabled", {{"server_id", "files"}})),
            "invalid args `enabled` for command `mcp_server_set_enabled`: command mcp_server_set_enabled missing required key enabled");

  std::uint64_t generation = desired_generation();
  auto off = call("mcp_server_set_enabled", {{"server_id", "files"}, {"enabled", false}});
  ASSERT_TRUE(off.ok()) << text_of(off);
  EXPECT_EQ(off->at("enabled"), false);
  // A revocation: the pool reloads the holders under a generation of its own, which no row
  // carries (the switch cleared the row's).
  EXPECT_EQ(desired_generation(), generation + 1);
  EXPECT_EQ(column("files", "reload_generation"), "null");
  EXPECT_EQ(column("files", "reload_required"), "1");

  // Switching off what is off records nothing.
  auto still_off = call("mcp_server_set_enabled", {{"server_id", "files"}, {"enabled", false}});
  ASSERT_TRUE(still_off.ok()) << text_of(still_off);
  EXPECT_EQ(desired_generation(), generation + 1);

  auto on = call("mcp_server_set_enabled", {{"server_id", "files"}, {"enabled", true}});
  ASSERT_TRUE(on.ok()) << text_of(on);
  EXPECT_EQ(on->at("enabled"), true);
  EXPECT_EQ(desired_generation(), generation + 2);
  EXPECT_EQ(column("files", "reload_generation"), std::to_string(generation + 2));

  // Switching on what is on records nothing.
  auto again = call("mcp_server_set_enabled", {{"server_id", "files"}, {"enabled", true}});
  ASSERT_TRUE(again.ok()) << text_of(again);
  EXPECT_EQ(desired_generation(), generation + 2);
  EXPECT_EQ(column("files", "reload_generation"), std::to_string(generation + 2));
}

TEST_F(McpServerCommands, TheCapabilityServerIsSwitchedOnOnlyWithItsCredentialAndProject) {
  // The program's store, with an external-client token for the active environment.
  ASSERT_NE(corvane::test::CapabilityGateway::shared(), nullptr)
      << "the program's Lumidex store could not take the gateway's environments";

  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES "
      "('lumidex-capability', 'builtIn', '{\"type\":\"http\",\"url\":\"https://x/mcp\"}', 0)");
  const std::uint64_t generation = desired_generation();
  EXPECT_EQ(text_of(call("mcp_server_set_enabled", {{"server_id", "lumidex-capability"}, {"enabled", true}})),
            "请先配置 ldec_ 外部接入方凭证和 projectId");
  sql("INSERT INTO settings (key, value) VALUES ('lumidex_mcp_prod_project_id', '   ')");
  EXPECT_EQ(text_of(call("mcp_server_set_enabled", {{"server_id", "lumidex-capability"}, {"enabled", true}})),
            "请先配置 ldec_ 外部接入方凭证和 projectId");
  EXPECT_EQ(column("lumidex-capability", "enabled"), "0");
  EXPECT_EQ(desired_generation(), generation);

  sql("UPDATE settings SET value = 'p-42' WHERE key = 'lumidex_mcp_prod_project_id'");
  auto on = call("mcp_server_set_enabled", {{"server_id", "lumidex-capability"}, {"enabled", true}});
  ASSERT_TRUE(on.ok()) << text_of(on);
  EXPECT_EQ(on->at("enabled"), true);

  // Switching it off needs no settings.
  sql("DELETE FROM settings WHERE key = 'lumidex_mcp_prod_project_id'");
  auto off = call("mcp_server_set_enabled", {{"server_id", "lumidex-capability"}, {"enabled", false}});
  ASSERT_TRUE(off.ok()) << text_of(off);
  EXPECT_EQ(off->at("enabled"), false);
  // Another id of the same name in other letter case is an ordinary server.
  EXPECT_EQ(text_of(call("mcp_server_set_enabled", {{"server_id", "Lumidex-Capability"}, {"enabled", true}})),
            "MCP server not found: Lumidex-Capability");
}

TEST_F(McpServerCommands, DisplayNamesAreTrimmedCheckedAndOnlyForTheUsersOwnServers) {
  ASSERT_TRUE(call("mcp_server_save", {{"config", config("files", {{"command", "node"}})}}).ok());
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES "
      "('tfs', 'tfsBuiltin', '{\"command\":\"node\"}', 1)");
  const std::string invalid = "显示名称最多 128 个字符，且不能包含控制字符";
  std::string cjk128;
  for (int i = 0; i < 128; ++i) cjk128 += "文";
  const struct {
    std::string name;
    std::optional<std::string> shown;  // none: refused with `invalid`
    bool cleared = false;
  } cases[] = {
      {"  Files\t", "Files"},
      {cjk128, cjk128},
      {"\n" + cjk128 + " ", cjk128},
      {std::string(129, 'a'), std::nullopt},
      {cjk128 + "文", std::nullopt},
      {"a\x01z", std::nullopt},
      {"a\x7fz", std::nullopt},
      {"a\xc2\x9fz", std::nullopt},  // U+009F
      {"a\xc2\xa0z", "a\xc2\xa0z"},  // U+00A0 inside the name is no control character
      {"   ", std::nullopt, true},
  };
  const std::uint64_t generation = desired_generation();
  for (const auto& c : cases) {
    ASSERT_TRUE(call("mcp_server_set_display_name", {{"server_id", "files"}, {"display_name", "before"}}).ok());
    auto r = call("mcp_server_set_display_name", {{"server_id", "files"}, {"display_name", c.name}});
    if (c.cleared) {
      ASSERT_TRUE(r.ok()) << text_of(r);
      EXPECT_FALSE(r->contains("displayName")) << r->dump();
      EXPECT_EQ(column("files", "display_name"), "null");
    } else if (c.shown) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << text_of(r);
      EXPECT_EQ(r->at("displayName"), *c.shown);
    } else {
      EXPECT_EQ(text_of(r), invalid) << c.name;
      EXPECT_EQ(column("files", "display_name"), "before") << c.name;
    }
  }
  EXPECT_EQ(text_of(call("mcp_server_set_display_name", {{"server_id", "tfs"}, {"display_name", "Mine"}})),
            "仅支持修改已存在的自建 MCP 显示名称");
  EXPECT_EQ(column("tfs", "display_name"), "null");
  EXPECT_EQ(text_of(call("mcp_server_set_display_name", {{"server_id", "nope"}, {"display_name", "x"}})),
            "仅支持修改已存在的自建 MCP 显示名称");
  // A bad name is refused before the server is looked up.
  EXPECT_EQ(text_of(call("mcp_server_set_display_name", {{"server_id", "nope"}, {"display_name", "a\x01"}})), invalid);
  // Nothing an agent sees changed.
  EXPECT_EQ(desired_generation(), generation);
}

TEST_F(McpServerCommands, ARemovalTakesTheServerOutOfTheMarketplaceInstallations) {
  ASSERT_TRUE(call("mcp_server_save", {{"config", config("a", {{"command", "node"}})}}).ok());
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES "
      "('builtin', 'builtIn', '{\"command\":\"node\"}', 1)");
  // The packages' folders, as their installs left them; one record points outside the packages.
  const std::filesystem::path mcp = data.path() / "home" / ".corvane" / "mcp";
  const std::filesystem::path outside = data.path() / "elsewhere";
  for (const auto& dir : {mcp / "n1" / "node_modules", mcp / "n2", outside}) std::filesystem::create_directories(dir);
  sql("INSERT INTO pellora_marketplace_installations (id, kind, tfs_project, repository_id, repository_name, "
      "mcp_server_ids_json, install_path) VALUES "
      "('two', 'mcp', 'p', 'r2', 'n2', '[\"a\",\"b\"]', '" + (mcp / "n2").string() + "'), "
      "('only', 'mcp', 'p', 'r1', 'n1', '[\"a\"]', '" + (mcp / "n1").string() + "'), "
      "('astray', 'mcp', 'p', 'r5', 'n5', '[\"a\"]', '" + outside.string() + "'), "
      "('other', 'mcp', 'p', 'r3', 'n3', '[\"c\"]', NULL), "
      // A damaged list names no server: it is skipped, never the reason a removal fails.
      "('damaged', 'mcp', 'p', 'r4', 'n4', '[\"a\",', NULL)");
  EXPECT_EQ(text_of(call("mcp_server_remove", {{"server_id", "nope"}})), "MCP server not found: nope");

  const std::uint64_t generation = desired_generation();
  auto removed = call("mcp_server_remove", {{"server_id", "a"}});
  ASSERT_TRUE(removed.ok()) << text_of(removed);
  EXPECT_TRUE(removed->is_null());
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"builtin"});
  auto installations = rt.block_on(state.db->run([](services::db::Connection& c) -> Result<std::string> {
    std::string out;
    Status s = c.for_each("SELECT id, mcp_server_ids_json FROM pellora_marketplace_installations ORDER BY id", {},
                          [&](const services::db::Row& row) -> Status {
                            out += *row.text(0) + "=" + *row.text(1) + " ";
                            return {};
                          });
    if (!s) return std::move(s).error();
    return out;
  }));
  ASSERT_TRUE(installations.ok()) << installations.error().text();
  EXPECT_EQ(*installations, "damaged=[\"a\", other=[\"c\"] two=[\"b\"] ");
  // The package whose last server went is removed with it; one still in use, or a folder that is
  // not a package's, stays.
  EXPECT_FALSE(std::filesystem::exists(mcp / "n1"));
  EXPECT_TRUE(std::filesystem::exists(mcp / "n2"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  // A removal is a revocation: the pool's own generation, no row to carry one.
  EXPECT_EQ(desired_generation(), generation + 1);

  // Any source can be removed.
  ASSERT_TRUE(call("mcp_server_remove", {{"server_id", "builtin"}}).ok());
  EXPECT_TRUE(listed_ids().empty());
}

}  // namespace mcp_server_commands_test
}  // namespace corvane::app
