// Finding an older installation's data, reading its databases as hostile input, counting what
// an import would bring and naming the source by its fingerprint. The fixtures are SQLite files
// and MCP files written here in the older layout.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "services/db/sqlite.h"
#include "services/legacy_import/legacy_db.h"
#include "services/legacy_import/legacy_mcp_files.h"
#include "services/legacy_import/legacy_roots.h"
#include "services/legacy_import/legacy_sources.h"
#include "support/test_util.h"

namespace corvane::services::legacy_import {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;
using corvane::test::write_file;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

void make_db(const fs::path& file, const std::string& sql) {
  fs::create_directories(file.parent_path());
  auto conn = db::Connection::open(file, db::OpenMode::read_write_create);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto s = conn->execute_batch(sql);
  ASSERT_TRUE(s.ok()) << s.error().text() << "\n" << sql;
}

db::Connection open_ro(const fs::path& file) {
  auto conn = open_legacy_database(file);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().text());
  return std::move(*conn);
}

void set_mtime(const fs::path& p, std::time_t t) {
  struct utimbuf times {t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

TEST(LegacyRoots, FollowTheVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> roots;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"CORVANE_LEGACY_ROOT", ""}}, {}},
      {{{"CORVANE_LEGACY_ROOT", "/old"}}, {"/old"}},
      // An empty APPDATA counts as set: the relative folders are kept.
      {{{"APPDATA", ""}}, {"Corvane", "cor-vane"}},
      {{{"CORVANE_LEGACY_ROOT", "/old"}, {"APPDATA", "/a"}, {"LOCALAPPDATA", "/l/"}},
       {"/old", "/a/Corvane", "/a/cor-vane", "/l/Corvane", "/l/cor-vane"}},
      // HOME brings the older release's own folders, then the XDG defaults.
      {{{"HOME", "/h"}},
       {"/h/Library/Application Support/Corvane", "/h/Library/Application Support/corvane",
        "/h/Library/Application Support/cor-vane", "/h/.corvane", "/h/.config/Corvane",
        "/h/.config/cor-vane", "/h/.local/share/Corvane", "/h/.local/share/cor-vane"}},
      {{{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
       {"/c/Corvane", "/c/cor-vane", "/d/Corvane", "/d/cor-vane"}},
  };
  for (const auto& c : cases) {
    auto roots = resolve_legacy_roots(env_of(c.env));
    std::vector<std::string> got;
    for (const auto& r : roots.roots) got.push_back(r.string());
    EXPECT_EQ(got, c.roots) << ::testing::PrintToString(c.env);
    EXPECT_TRUE(roots.include_installed_mcp_files);
  }
}

TEST(LegacyDatabase, TablesColumnsRowsAndCounts) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  make_db(file,
          "CREATE TABLE sessions (id TEXT, Path TEXT);"
          "INSERT INTO sessions VALUES ('s1', 'x'), ('s2', 'y');"
          "CREATE TABLE chat_sessions (id TEXT);"
          "CREATE VIEW projects AS SELECT id AS path FROM sessions;");
  auto conn = open_ro(file);
  EXPECT_TRUE(*legacy_table_exists(conn, "sessions"));
  EXPECT_FALSE(*legacy_table_exists(conn, "projects")) << "a view is no table";
  EXPECT_FALSE(*legacy_table_exists(conn, "Sessions"));
  auto cols = *legacy_table_columns(conn, "sessions");
  EXPECT_EQ(cols, (std::set<std::string>{"Path", "id"}));
  EXPECT_FALSE(pick_legacy_column(conn, "sessions", {"path"})->has_value()) << "Path is not path";
  EXPECT_EQ(*pick_legacy_column(conn, "sessions", {"path", "id"}), std::optional<std::string>("id"));
  EXPECT_TRUE(legacy_table_columns(conn, "missing")->empty());
  EXPECT_TRUE(*legacy_row_exists(conn, "sessions", "s2"));
  EXPECT_FALSE(*legacy_row_exists(conn, "sessions", "s3"));
  // chat_sessions is counted whenever it exists, even empty.
  EXPECT_EQ(*count_first_legacy_table(conn, "chat_sessions", "sessions"), 0);
  EXPECT_EQ(*count_first_legacy_table(conn, "nothing", "sessions"), 2);
  EXPECT_EQ(*count_first_legacy_table(conn, "nothing", "none"), 0);
  EXPECT_FALSE(legacy_row_exists(conn, "missing", "x").ok());
}

TEST(LegacyDatabase, OpensReadOnlyAndRefusesWritesAndLeavesTheFileAlone) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  make_db(file, "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('a');");
  set_mtime(file, 1'600'000'000);
  const auto before = sha256_hex(corvane::test::read_file(file));
  {
    auto conn = open_ro(file);
    EXPECT_FALSE(conn.execute("INSERT INTO sessions VALUES ('b')").ok());
    EXPECT_FALSE(conn.execute_batch("CREATE TABLE t (x)").ok());
    EXPECT_EQ(*conn.query_i64("PRAGMA query_only"), 1);
    EXPECT_EQ(*conn.query_i64("PRAGMA trusted_schema"), 0);
  }
  EXPECT_EQ(sha256_hex(corvane::test::read_file(file)), before);
  EXPECT_EQ(fs::last_write_time(file), fs::file_time_type::clock::from_sys(
                                           std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000))));
  // A missing file is not created.
  EXPECT_FALSE(open_legacy_database(dir.path() / "none.db").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "none.db"));
}

TEST(LegacyDatabase, MessageFilterAndTfsDetection) {
  struct Case {
    std::string sql;
    std::string filter;  // of table m
    bool tfs;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE m (id TEXT);", "", false},
      {"CREATE TABLE m (is_summary INT);", "WHERE COALESCE(is_summary, 0) = 0", false},
      {"CREATE TABLE m (message_type TEXT, is_summary INT);",
       "WHERE COALESCE(is_summary, 0) = 0 AND COALESCE(message_type, 'chat') = 'chat'", false},
      {"CREATE TABLE m (id TEXT); CREATE TABLE tfs_config (key TEXT, value TEXT);"
       "INSERT INTO tfs_config VALUES ('main', '');",
       "", false},
      {"CREATE TABLE m (id TEXT); CREATE TABLE tfs_config (key TEXT, value TEXT);"
       "INSERT INTO tfs_config VALUES ('main', '{}');",
       "", true},
      {"CREATE TABLE m (id TEXT); CREATE TABLE tfs_config (id INT, server_url TEXT, encrypted_pat TEXT);"
       "INSERT INTO tfs_config VALUES (1, ' ', NULL);",
       "", true},  // blanks count as set
      {"CREATE TABLE m (id TEXT); CREATE TABLE settings (key TEXT, value TEXT);"
       "INSERT INTO settings VALUES ('TFS_url', 'http://x');",
       "", true},
      {"CREATE TABLE m (id TEXT); CREATE TABLE settings (key TEXT, value TEXT);"
       "INSERT INTO settings VALUES ('theme', 'dark'), ('tfs_url', NULL);",
       "", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_db(dir.path() / "chat.db", c.sql);
    auto conn = open_ro(dir.path() / "chat.db");
    EXPECT_EQ(legacy_message_filter(conn, "m"), c.filter) << c.sql;
    auto tfs = detect_legacy_tfs_config(conn);
    ASSERT_TRUE(tfs.ok()) << c.sql << ": " << tfs.error().text();
    EXPECT_EQ(*tfs, c.tfs) << c.sql;
  }
  // The row form names both columns: a table with only one of them fails with SQLite's error.
  TempDir dir;
  make_db(dir.path() / "chat.db", "CREATE TABLE tfs_config (id INT, server_url TEXT);");
  auto conn = open_ro(dir.path() / "chat.db");
  auto tfs = detect_legacy_tfs_config(conn);
  ASSERT_FALSE(tfs.ok());
  EXPECT_NE(tfs.error().text().find("encrypted_pat"), std::string::npos) << tfs.error().text();
}

TEST(LegacyMcpFiles, TheThreeKinds) {
  TempDir dir;
  const auto custom = dir.path() / "custom-mcp-config.json";
  write_file(custom, R"({"configs": [
    {"id": "c1", "name": " Local ", "command": "node", "args": ["a.js"], "env": {"K": "v"}},
    {"id": "c2", "name": "", "command": "  "},
    {"id": "c3", "name": "Remote", "transportType": "sse", "url": "http://h/sse", "headers": {}},
    {"id": "c4", "name": "n", "transportType": "ws", "url": "ws://h"},
    {"id": "c5", "name": "n", "transportType": "http"},
    {"id": "c6", "name": "n", "command": "x", "env": []}
  ], "other": 1})");
  auto read = read_legacy_mcp_file(custom);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->skipped, 3);
  ASSERT_EQ(read->rows.size(), 3u);
  EXPECT_EQ(read->rows[0].id, "c1");
  EXPECT_EQ(read->rows[0].spec_json,
            R"({"mcpServers":{"c1":{"args":["a.js"],"command":"node","env":{"K":"v"},"name":" Local "}}})");
  EXPECT_EQ(read->rows[1].spec_json, R"({"mcpServers":{"c3":{"name":"Remote","url":"http://h/sse"}}})");
  EXPECT_EQ(read->rows[2].spec_json, R"({"mcpServers":{"c6":{"command":"x","name":"n"}}})");

  const auto remote = dir.path() / "remote-mcp-config.json";
  write_file(remote, R"([1, {"a": 2}, null])");
  EXPECT_EQ(read_legacy_mcp_file(remote)->skipped, 3);
  EXPECT_TRUE(read_legacy_mcp_file(remote)->rows.empty());
  write_file(remote, "not json");
  EXPECT_EQ(read_legacy_mcp_file(remote)->skipped, 0);

  // The Claude form, in a folder whose name holds a quote and a backslash.
  const auto folder = dir.path() / "res\"x\\y" / "claude-config";
  fs::create_directories(folder);
  const auto claude = folder / "mcp-servers.json";
  write_file(claude, R"({"mcpServers": {
    "zeta": {"command": "{{CLAUDE_CONFIG_DIR}}/run", "cwd": ""},
    "filesystem": {"command": "fs"},
    "alpha": {"url": "http://u", "args": ["dropped"], "headers": {"H": "1"}},
    "empty": {}
  }})");
  read = read_legacy_mcp_file(claude);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->skipped, 1);
  ASSERT_EQ(read->rows.size(), 2u);
  EXPECT_EQ(read->rows[0].spec_json, R"({"mcpServers":{"alpha":{"headers":{"H":"1"},"url":"http://u"}}})");
  auto spec = nlohmann::json::parse(read->rows[1].spec_json);
  EXPECT_EQ(spec["mcpServers"]["zeta"]["command"], folder.string() + "/run");
  EXPECT_EQ(spec["mcpServers"]["zeta"]["cwd"], "");

  struct Bad {
    std::string text;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{{R"({"configs": [{"name": "n"}]})", "missing field `id`"},
                                        {R"({"configs": null})", "invalid type"},
                                        {R"({"configs": [], "configs": []})", "duplicate field `configs`"},
                                        {R"({"configs": [{"id": "a", "name": "n", "args": [1]}]})", "invalid type"}}) {
    write_file(custom, b.text);
    auto r = read_legacy_mcp_file(custom);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().text().find(b.error), std::string::npos) << r.error().text();
  }
}

class LegacySources : public ::testing::Test {
 protected:
  LegacySyncRoots roots_of(std::initializer_list<fs::path> list) {
    LegacySyncRoots r;
    r.roots = list;
    return r;
  }
  TempDir dir;
  EnvLookup no_env = env_of({});
};

TEST_F(LegacySources, CandidatesPerRoot) {
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  make_db(a / "corvane.db", "CREATE TABLE t (x);");
  make_db(a / "chat.db", "CREATE TABLE t (x);");
  fs::create_directories(b / "chat.db");  // a folder is no database
  write_file(a / "remote-mcp-config.json", "[]");
  EXPECT_TRUE(collect_legacy_sources(roots_of({}), {}, no_env).empty());
  auto found = collect_legacy_sources(roots_of({a, b, dir.path() / "none", a}), {}, no_env);
  ASSERT_EQ(found.size(), 2u) << "a root listed twice yields two candidates";
  EXPECT_EQ(found[0].database_files, (std::vector<fs::path>{a / "chat.db", a / "corvane.db"}));
  EXPECT_EQ(found[0].mcp_files, (std::vector<fs::path>{a / "remote-mcp-config.json"}));

  // The installed MCP files join every root; a root without files of its own then yields one.
  const auto local = dir.path() / "local";
  const auto installed = local / "Programs" / "cor-vane" / "resources" / "claude-config/mcp-servers.json";
  fs::create_directories(installed.parent_path());
  write_file(installed, R"({"mcpServers": {}})");
  found = collect_legacy_sources(roots_of({a, b}), {}, env_of({{"LOCALAPPDATA", local.string()}}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].mcp_files.back(), installed);
  EXPECT_TRUE(found[1].database_files.empty());
  EXPECT_EQ(found[1].mcp_files, (std::vector<fs::path>{installed}));

  // The running database, under whatever name, is never a source.
  fs::create_directories(dir.path() / "c");
  fs::create_symlink(a / "chat.db", dir.path() / "c" / "corvane.db");
  found = collect_legacy_sources(roots_of({dir.path() / "c"}), a / "chat.db", no_env);
  EXPECT_TRUE(found.empty());
}

TEST_F(LegacySources, InspectionCountsAndFingerprint) {
  const auto root = dir.path() / "old";
  make_db(root / "chat.db",
          "CREATE TABLE chat_sessions (id TEXT); INSERT INTO chat_sessions VALUES ('s1'), ('s2');"
          "CREATE TABLE chat_messages (id TEXT, is_summary INT, message_type TEXT);"
          "INSERT INTO chat_messages VALUES ('m1', 0, 'chat'), ('m2', 1, 'chat'), ('m3', NULL, NULL),"
          " ('m4', 0, 'tool');"
          "CREATE TABLE projects (path TEXT, is_archived INT);"
          "INSERT INTO projects VALUES ('/p', 0), ('/q', 1), ('', 0), (NULL, 0);"
          "CREATE TABLE mcp_servers (id TEXT); INSERT INTO mcp_servers VALUES ('b'), ('a');"
          "CREATE TABLE tfs_config (id INT, server_url TEXT, encrypted_pat TEXT);"
          "INSERT INTO tfs_config VALUES (1, ' http://first ', '');"
          "CREATE TABLE online_docs (url TEXT); INSERT INTO online_docs VALUES ('http://d'), (''), (NULL);");
  make_db(root / "corvane.db",
          "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('x');"
          "CREATE TABLE messages (id TEXT); INSERT INTO messages VALUES ('1'), ('2');"
          "CREATE TABLE projects (path TEXT); INSERT INTO projects VALUES ('/r');"
          "CREATE TABLE custom_mcp_servers (id TEXT); INSERT INTO custom_mcp_servers VALUES ('b');"
          "CREATE TABLE tfs_config (id INT, server_url TEXT, encrypted_pat TEXT);"
          "INSERT INTO tfs_config VALUES (1, 'http://second', '');");
  write_file(root / "custom-mcp-config.json", R"({"configs": [{"id": "c", "name": "n", "command": "x"}]})");
  write_file(root / "remote-mcp-config.json", "{broken");
  for (auto name : {"chat.db", "corvane.db", "custom-mcp-config.json", "remote-mcp-config.json"}) {
    set_mtime(root / name, 1'700'000'000);
  }
  auto found = collect_legacy_sources(roots_of({root}), {}, no_env);
  ASSERT_EQ(found.size(), 1u);
  auto inspected = inspect_legacy_source(found[0]);
  ASSERT_TRUE(inspected.ok()) << inspected.error().text();
  const auto& s = inspected->summary;
  EXPECT_EQ(s.sessions, 3);
  EXPECT_EQ(s.messages, 2 + 2) << "summary and tool rows left out; an unmarked table counts every row";
  EXPECT_EQ(s.projects, 1 + 1);
  EXPECT_EQ(s.mcp_servers, 2 + 1 + 1);
  EXPECT_EQ(s.online_documents, 1);
  EXPECT_TRUE(s.tfs_configured);
  auto part = [&](const char* name) {
    return (root / name).string() + ":" + std::to_string(fs::file_size(root / name)) + ":1700000000";
  };
  EXPECT_EQ(inspected->fingerprint, part("chat.db") + "|" + part("corvane.db") + "|" +
                                        part("custom-mcp-config.json") + "|" +
                                        part("remote-mcp-config.json") +
                                        "|sessions:3|messages:4|projects:2|mcp:4:a,b,c|tfs:true: http://first ");
  EXPECT_EQ(legacy_summary_json(s),
            R"({"sessions":3,"messages":4,"projects":2,"mcpServers":4,"tfsConfigured":true,"onlineDocuments":1})");

  // A broken MCP file adds nothing, but a change of its size still changes the fingerprint.
  write_file(root / "remote-mcp-config.json", "{broken!");
  set_mtime(root / "remote-mcp-config.json", 1'700'000'000);
  auto again = inspect_legacy_source(found[0]);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->summary.mcp_servers, 4);
  EXPECT_NE(again->fingerprint, inspected->fingerprint);
}

TEST_F(LegacySources, TfsTextRulesAndFailures) {
  struct Case {
    std::string sql;
    std::optional<std::string> tail;  // the fingerprint's tfs part, or nullopt when it fails
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE tfs_config (key TEXT, value TEXT);"
       "INSERT INTO tfs_config VALUES ('main', '{\"default_collection\": \"COL\"}');",
       "|tfs:true:COL"},
      {"CREATE TABLE tfs_config (key TEXT, value TEXT); INSERT INTO tfs_config VALUES ('main', 'not json');",
       "|tfs:true:"},
      {"CREATE TABLE tfs_config (key TEXT, value TEXT); INSERT INTO tfs_config VALUES ('main', NULL);",
       std::nullopt},
      {"CREATE TABLE tfs_config (id INT, server_url TEXT, encrypted_pat TEXT);"
       "INSERT INTO tfs_config VALUES (1, '   ', 'x');",
       "|tfs:true:"},
      {"CREATE TABLE mcp_servers (id TEXT); INSERT INTO mcp_servers VALUES (NULL);", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir d;
    make_db(d.path() / "chat.db", c.sql);
    auto found = collect_legacy_sources(roots_of({d.path()}), {}, no_env);
    ASSERT_EQ(found.size(), 1u);
    auto inspected = inspect_legacy_source(found[0]);
    if (!c.tail) {
      EXPECT_FALSE(inspected.ok()) << c.sql;
      continue;
    }
    ASSERT_TRUE(inspected.ok()) << c.sql << ": " << inspected.error().text();
    EXPECT_TRUE(inspected->fingerprint.ends_with(*c.tail)) << inspected->fingerprint;
  }
}

}  // namespace
}  // namespace corvane::services::legacy_import
