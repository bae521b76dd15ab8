// The offer to bring over older data, through the real program's /ipc with its own database:
// the status of a fixture source, declining, re-checking and resetting the offer, and the
// running database never offered as a source. The older files stay exactly as they were.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>

#include "core/hash.h"
#include "services/db/sqlite.h"
#include "support/headless_corvane.h"
#include "support/test_util.h"
#include "support/window_client.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::test::HeadlessCorvane;

class LegacyImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(corvane::test::corvane_binary())) << "build the corvane target first";
    env = corvane::test::headless_home_env(root.path());
    legacy = root.path() / "old";
    fs::create_directories(legacy);
    auto conn = services::db::Connection::open(legacy / "chat.db", services::db::OpenMode::read_write_create);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch(
                        "CREATE TABLE chat_sessions (id TEXT); INSERT INTO chat_sessions VALUES ('s1');"
                        "CREATE TABLE chat_messages (id TEXT, is_summary INT);"
                        "INSERT INTO chat_messages VALUES ('m1', 0), ('m2', 1);")
                    .ok());
    conn->close();
    corvane::test::write_file(legacy / "custom-mcp-config.json",
                              R"({"configs": [{"id": "srv", "name": "S", "command": "node"}]})");
    for (auto name : {"chat.db", "custom-mcp-config.json"}) {
      struct utimbuf t {1'700'000'000, 1'700'000'000};
      ASSERT_EQ(::utime((legacy / name).c_str(), &t), 0);
    }
  }

  std::string part(const char* name) {
    return (legacy / name).string() + ":" + std::to_string(fs::file_size(legacy / name)) + ":1700000000";
  }

  corvane::test::TempDir root;
  fs::path legacy;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(LegacyImportCommands, StatusSkipRetryAndReset) {
  const auto hash_before = sha256_hex(corvane::test::read_file(legacy / "chat.db"));
  env.emplace_back("CORVANE_LEGACY_ROOT", legacy.string());
  HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty()) << corvane.startup_output();
  auto key = corvane::test::page_key_of(corvane::test::http_get(corvane.port(), corvane.launch_target()));
  ASSERT_TRUE(key);
  corvane::test::IpcPage page;
  ASSERT_FALSE(page.open(corvane.port(), corvane.token(), key));
  std::uint64_t id = 0;
  auto call = [&](const std::string& cmd, const json& args = json::object()) {
    json answer = page.call(++id, cmd, args);
    EXPECT_TRUE(answer.value("ok", false)) << cmd << ": " << answer.dump();
    return answer["result"];
  };

  const std::string fingerprint = part("chat.db") + "|" + part("custom-mcp-config.json") +
                                  "|sessions:1|messages:1|projects:0|mcp:1:srv|tfs:false:";
  const json offered = {{"available", true},
                        {"prompt", true},
                        {"synced", false},
                        {"sourceFingerprint", fingerprint},
                        {"summary",
                         {{"sessions", 1},
                          {"messages", 1},
                          {"projects", 0},
                          {"mcpServers", 1},
                          {"tfsConfigured", false},
                          {"onlineDocuments", 0}}},
                        {"error", nullptr}};
  EXPECT_EQ(call("legacy_sync_status"), offered);
  EXPECT_EQ(call("legacy_sync_retry"), offered);

  EXPECT_EQ(call("legacy_sync_skip", {{"source_fingerprint", fingerprint}}), nullptr);
  json declined = offered;
  declined["prompt"] = false;
  EXPECT_EQ(call("legacy_sync_status"), declined);

  EXPECT_EQ(call("legacy_sync_reset"), offered);

  json missing = page.call(++id, "legacy_sync_skip", json::object());
  EXPECT_FALSE(missing.value("ok", true)) << missing.dump();

  EXPECT_EQ(sha256_hex(corvane::test::read_file(legacy / "chat.db")), hash_before);
  EXPECT_EQ(part("chat.db"), fingerprint.substr(0, part("chat.db").size())) << "size and time unchanged";
}

TEST_F(LegacyImportCommands, TheRunningDatabaseIsNeverASource) {
  // First start: find the program's own data folder (the folder holding its corvane.db).
  fs::path own;
  {
    HeadlessCorvane corvane(env);
    ASSERT_FALSE(corvane.url().empty());
  }
  for (const auto& e : fs::recursive_directory_iterator(root.path() / "data")) {
    if (e.path().filename() == "corvane.db") own = e.path().parent_path();
  }
  ASSERT_FALSE(own.empty()) << "no corvane.db under the data folder";
  env.emplace_back("CORVANE_LEGACY_ROOT", own.string());
  HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty());
  auto key = corvane::test::page_key_of(corvane::test::http_get(corvane.port(), corvane.launch_target()));
  ASSERT_TRUE(key);
  corvane::test::IpcPage page;
  ASSERT_FALSE(page.open(corvane.port(), corvane.token(), key));
  json status = page.call(1, "legacy_sync_status", json::object());
  ASSERT_TRUE(status.value("ok", false)) << status.dump();
  EXPECT_EQ(status["result"]["available"], false) << status.dump();
  EXPECT_EQ(status["result"]["sourceFingerprint"], "");
}


TEST_F(LegacyImportCommands, ApplyImportsTheOfferedSourceOnce) {
  // The first root holds a database without data; the offered source is the second one.
  const fs::path empty = root.path() / "empty";
  fs::create_directories(empty);
  {
    auto conn = services::db::Connection::open(empty / "chat.db", services::db::OpenMode::read_write_create);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE unrelated (x);").ok());
  }
  const fs::path appdata = root.path() / "appdata";
  legacy = appdata / "Corvane";
  fs::create_directories(legacy);
  {
    auto conn = services::db::Connection::open(legacy / "chat.db", services::db::OpenMode::read_write_create);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch(
                        "CREATE TABLE chat_sessions (id, title, created_at, updated_at);"
                        "INSERT INTO chat_sessions VALUES ('s1', 'old chat', 1700000000, 1700000000);"
                        "CREATE TABLE chat_messages (session_id, role, content, created_at);"
                        "INSERT INTO chat_messages VALUES ('s1', 'user', 'hello', 1700000001);")
                    .ok());
  }
  corvane::test::write_file(legacy / "custom-mcp-config.json",
                            R"({"configs": [{"id": "srv", "name": "S", "command": "node"}]})");
  const auto hash_before = sha256_hex(corvane::test::read_file(legacy / "chat.db"));
  const auto part_before = part("chat.db");
  env.emplace_back("CORVANE_LEGACY_ROOT", empty.string());
  env.emplace_back("APPDATA", appdata.string());
  HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty()) << corvane.startup_output();
  auto key = corvane::test::page_key_of(corvane::test::http_get(corvane.port(), corvane.launch_target()));
  ASSERT_TRUE(key);
  corvane::test::IpcPage page;
  ASSERT_FALSE(page.open(corvane.port(), corvane.token(), key));
  std::uint64_t id = 0;

  struct BadArgs {
    json args;
    std::string text;
  };
  for (const auto& c : std::vector<BadArgs>{
           {json::object(), "options"},
           {{{"options", json::object()}}, "missing field `replaceTfs`"},
           {{{"options", json::array()}}, "struct LegacySyncApplyOptions with 1 element"},
           {{{"options", "yes"}}, "struct LegacySyncApplyOptions"},
       }) {
    json answer = page.call(++id, "legacy_sync_apply", c.args);
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    EXPECT_NE(answer.dump().find(c.text), std::string::npos) << answer.dump();
  }

  json status = page.call(++id, "legacy_sync_status", json::object());
  const std::string fingerprint = status["result"].value("sourceFingerprint", "");
  ASSERT_TRUE(fingerprint.starts_with((legacy / "chat.db").string())) << status.dump();

  json first = page.call(++id, "legacy_sync_apply", {{"options", {{"replaceTfs", false}}}});
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  EXPECT_EQ(first["result"]["sourceFingerprint"], fingerprint);
  EXPECT_EQ(first["result"]["sessions"]["imported"], 1) << first.dump();
  EXPECT_EQ(first["result"]["messages"]["imported"], 1) << first.dump();
  EXPECT_EQ(first["result"]["mcpServers"]["imported"], 1) << first.dump();
  EXPECT_EQ(first["result"]["errors"], json::array());

  json again = page.call(++id, "legacy_sync_apply", {{"options", json::array({false})}});
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  EXPECT_EQ(again["result"]["mcpServers"]["imported"], 0);
  EXPECT_EQ(again["result"]["messages"]["skipped"], 1) << "an id-less message keeps its id";
  EXPECT_EQ(again["result"]["mcpServers"]["skipped"], 1);

  json servers = page.call(++id, "mcp_server_list", json::object());
  ASSERT_TRUE(servers.value("ok", false)) << servers.dump();
  bool found = false;
  for (const auto& s : servers["result"]) {
    if (s.value("id", "") == "srv") {
      found = true;
      EXPECT_EQ(s.value("enabled", true), false) << s.dump();
    }
  }
  EXPECT_TRUE(found) << servers.dump();

  status = page.call(++id, "legacy_sync_status", json::object());
  EXPECT_EQ(status["result"]["prompt"], false) << status.dump();
  EXPECT_EQ(status["result"]["synced"], true) << status.dump();
  EXPECT_EQ(sha256_hex(corvane::test::read_file(legacy / "chat.db")), hash_before);
  EXPECT_EQ(part("chat.db"), part_before);
}

}  // namespace
}  // namespace corvane::app
