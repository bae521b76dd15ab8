// The built-in bundle's registration over a real registry (which folder counts, what a rerun
// keeps of the user's choices, where a bad manifest stops the run), the wrapped configuration of a TFS
// package server, and the folds of the listing the window sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/db/db_test_util.h"
#include "services/db/registry_records.h"
#include "services/extensions/builtin_sync.h"
#include "services/extensions/resource_listing.h"

namespace corvane::services::test {
namespace {

namespace fs = std::filesystem;
using namespace extensions;
using nlohmann::json;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  corvane::test::write_file(path, text);
}

class BuiltinSync : public DbTest {
 protected:
  fs::path root = dir.path() / "builtin";

  Status sync() { return await(sync_builtin_resources(*db, root)); }

  // One column of one registry row as text; "<none>" without the row.
  std::string column(const std::string& id, const std::string& name) {
    return sql_text("SELECT CAST(" + name + " AS TEXT) FROM extension_resources WHERE id = '" + id + "'");
  }
};

TEST_F(BuiltinSync, TheClaudeFolderWinsEvenEmptyAndOnlySkillJsonIsReadWhenBothExist) {
  fs::create_directories(root / ".claude" / "skills");
  write_file(root / "skills" / "hidden" / "SKILL.md", "# Hidden\n");
  write_file(root / "plugins" / "both" / "plugin.json",
             R"({"id":"both","name":"From json","version":"2","capabilities":["c"]})");
  write_file(root / "plugins" / "both" / "SKILL.md", "---\nname: From md\n---\n");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(column("hidden", "id"), "<none>");
  EXPECT_EQ(column("both", "name"), "From json");
  EXPECT_EQ(column("both", "source"), "builtIn");
}

TEST_F(BuiltinSync, ARerunKeepsTheUsersSwitchAndLeavesAnotherSourcesRowAlone) {
  write_file(root / "skills" / "pdf" / "skill.json", R"({"id":"pdf","name":"Pdf","version":"1","tags":[]})");
  write_file(root / "skills" / "mine" / "SKILL.md", "---\nname: Bundled mine\n---\n");
  sql("INSERT INTO extension_resources (id, kind, source, name, version, storage_path, enabled) VALUES "
      "('mine', 'skill', 'local', 'My own', '9', '/my/folder', 1)");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(column("pdf", "enabled"), "1");
  sql("UPDATE extension_resources SET enabled = 0 WHERE id = 'pdf'");

  write_file(root / "skills" / "pdf" / "skill.json", R"({"id":"pdf","name":"Pdf","version":"2","tags":["t"]})");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(column("pdf", "enabled"), "0");
  EXPECT_EQ(column("pdf", "version"), "2");
  EXPECT_EQ(json::parse(column("pdf", "manifest_json")).at("tags"), (json{"t"}));
  EXPECT_EQ(column("mine", "source"), "local");
  EXPECT_EQ(column("mine", "name"), "My own");
  EXPECT_EQ(column("mine", "storage_path"), "/my/folder");

  // A package gone from the bundle keeps its row.
  fs::remove_all(root / "skills" / "pdf");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(column("pdf", "version"), "2");
}

TEST_F(BuiltinSync, ABadManifestStopsTheRunAfterTheSkillsBeforeIt) {
  write_file(root / "skills" / "a-good" / "SKILL.md", "# A\n");
  write_file(root / "skills" / "b-bad" / "skill.json", "{not json");
  write_file(root / "skills" / "c-late" / "SKILL.md", "# C\n");
  write_file(root / "plugins" / "p" / "plugin.json", R"({"id":"p","name":"P","version":"1","capabilities":["c"]})");
  write_file(root / "mcp" / "pkg" / "mcp.json", R"({"mcpServers":{"srv":{"command":"node"}}})");
  Status s = sync();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Invalid manifest " + (root / "skills" / "b-bad" / "skill.json").string());
  EXPECT_EQ(column("a-good", "source"), "builtIn");
  EXPECT_EQ(column("c-late", "id"), "<none>");
  EXPECT_EQ(column("p", "id"), "<none>");
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM mcp_servers"), 0);
}

TEST_F(BuiltinSync, APluginFolderWithOnlySkillMdEndsTheRun) {
  write_file(root / "plugins" / "md-only" / "SKILL.md", "---\nname: Md\n---\n");
  write_file(root / "mcp" / "pkg" / "mcp.json", R"({"mcpServers":{"srv":{"command":"node"}}})");
  EXPECT_FALSE(sync().ok());
  EXPECT_EQ(column("md-only", "id"), "<none>");
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM mcp_servers"), 0);
}

TEST_F(BuiltinSync, AUserEnabledCapabilityServerStaysEnabledAndAUsersServerIsNotTakenOver) {
  write_file(root / "mcp" / "pkg" / "mcp.json",
             R"({"mcpServers":{"lumidex-capability":{"command":"node"},"shared":{"command":"node"},"pkg":{"command":"node","args":["a/b.js"]}}})");
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES ('shared', 'local', '{\"command\":\"mine\"}', 0)");
  auto server = [&](const std::string& id, const std::string& name) {
    return sql_text("SELECT CAST(" + name + " AS TEXT) FROM mcp_servers WHERE id = '" + id + "'");
  };
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server("lumidex-capability", "enabled"), "0");
  EXPECT_EQ(server("pkg", "enabled"), "1");
  sql("UPDATE mcp_servers SET enabled = 1 WHERE id = 'lumidex-capability'");
  sql("UPDATE mcp_servers SET enabled = 0 WHERE id = 'pkg'");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server("lumidex-capability", "enabled"), "1");
  EXPECT_EQ(server("pkg", "enabled"), "0");
  // The user's own server of a bundled id keeps its owner, configuration and switch.
  EXPECT_EQ(server("shared", "source"), "local");
  EXPECT_EQ(server("shared", "spec_json"), R"({"command":"mine"})");
  EXPECT_EQ(server("shared", "enabled"), "0");
  const json spec = json::parse(server("pkg", "spec_json"));
  EXPECT_EQ(spec.at("mcpServers").at("pkg").at("args"), (json{(root / "mcp" / "pkg").string() + "/a/b.js"}));
}

TEST(TfsRegistration, WrapsTheMemberWithSortedKeys) {
  const McpServerRegistration reg = tfs_builtin_mcp_registration("tfs", json::parse(R"({"b":1,"a":2})"));
  EXPECT_EQ(reg.id, "tfs");
  EXPECT_EQ(reg.source, "tfsBuiltin");
  EXPECT_EQ(reg.spec_json, R"({"mcpServers":{"tfs":{"a":2,"b":1}}})");
  EXPECT_FALSE(reg.runtime_state);
  EXPECT_FALSE(reg.runtime_error);
  EXPECT_FALSE(reg.last_runtime_at);
  EXPECT_FALSE(reg.reload_required);
  EXPECT_EQ(tfs_builtin_mcp_registration("x", "text").spec_json, R"({"mcpServers":{"x":"text"}})");
}

ExtensionResource resource(std::string id, ExtensionKind kind, std::string name, ExtensionSource source,
                           std::optional<std::string> path = std::nullopt) {
  ExtensionResource r;
  r.id = std::move(id);
  r.kind = kind;
  r.name = std::move(name);
  r.source = source;
  r.status = ExtensionStatus::enabled;
  r.storage_path_summary = std::move(path);
  return r;
}

TEST(ResourceListing, FoldsSameNamedSkillsOnlyAndKeepsTheFirstOnEqualScores) {
  TempDir dir;
  const std::string existing = dir.path().string();
  using K = ExtensionKind;
  using S = ExtensionSource;
  std::vector<ExtensionResource> list = {
      resource("first", K::skill, "Same", S::local),
      resource("second", K::skill, " same ", S::local),             // equal score: dropped
      resource("blank-a", K::skill, "", S::local),
      resource("blank-b", K::skill, "  ", S::local),                 // blank names merge
      resource("p2", K::plugin, "Tool", S::local),
      resource("p1", K::plugin, "Tool", S::local),                   // plugins never merge by name
      resource("gone", K::skill, "Moved", S::built_in, "/nonexistent/folder"),
      resource("here", K::skill, "moved", S::local, existing),       // a present folder outweighs the source
      resource("Beta", K::skill, "beta", S::local),
      resource("alpha", K::skill, "Alpha", S::local),
  };
  std::vector<std::string> ids;
  for (const ExtensionResource& r : collapse_duplicate_resources(std::move(list))) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"blank-a", "alpha", "Beta", "here", "first", "p1", "p2"}));
}

}  // namespace
}  // namespace corvane::services::test
