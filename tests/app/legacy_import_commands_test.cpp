// The offer to bring over older data, through the real program's /ipc with its own database:
// the status of a fixture source, declining, re-checking and resetting the offer, the running
// database never offered as a source, the import with a failure half-way, two at once and the
// TFS choice, and the masking of a failed source's error. The older files stay exactly as they
// were.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>

#include "core/hash.h"
#include "services/db/credential_codec.h"
#include "services/db/sqlite.h"
#include "support/headless_corvane.h"
#include "support/legacy_files.h"
#include "support/test_util.h"
#include "support/window_client.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::test::HeadlessCorvane;

// Fixture with a temporary root per test. SetUp builds a small older source in `legacy`, and `env`
// collects what the started program will see, so a test adds its variables before it constructs
// HeadlessCorvane. A test that needs another source points `legacy` elsewhere first, because
// part() reads from there.
class LegacyImportCommands : public ::testing::Test {
 protected:
  // Builds a source of one session, two messages and one MCP server. One message has is_summary
  // set, and the status test expects a count of 1, so summaries stay out of the count. A failed
  // assertion here keeps the test body from running.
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
    // Closed before the file times are set below: a write after utime() would move the
    // modification time away from the one part() spells out.
    conn->close();
    corvane::test::write_file(legacy / "custom-mcp-config.json",
                              R"({"configs": [{"id": "srv", "name": "S", "command": "node"}]})");
    // A fixed, whole-second modification time lets a test write out the expected fingerprint as
    // text instead of computing it from the file.
    for (auto name : {"chat.db", "custom-mcp-config.json"}) {
      struct utimbuf t {1'700'000'000, 1'700'000'000};
      ASSERT_EQ(::utime((legacy / name).c_str(), &t), 0);
    }
  }

  // Builds one file's piece of the fingerprint as path:size:time. A chat.db of 8192 bytes gives
  // ".../old/chat.db:8192:1700000000". The size is read at the call, while the time is the
  // constant SetUp set.
  std::string part(const char* name) {
    return (legacy / name).string() + ":" + std::to_string(fs::file_size(legacy / name)) + ":1700000000";
  }

  corvane::test::TempDir root;
  fs::path legacy;
  std::vector<std::pair<std::string, std::string>> env;
};

// Takes one source through the life of an offer: offered, declined, offered again after a reset.
// The source does not change in between, so one fingerprint serves throughout.
TEST_F(LegacyImportCommands, StatusSkipRetryAndReset) {
  // Hashed before the program starts, so that a write during start-up would show as well as one
  // made by a command.
  const auto hash_before = sha256_hex(corvane::test::read_file(legacy / "chat.db"));
  env.emplace_back("CORVANE_LEGACY_ROOT", legacy.string());
  HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty()) << corvane.startup_output();
  auto key = corvane::test::page_key_of(corvane::test::http_get(corvane.port(), corvane.launch_target()));
  ASSERT_TRUE(key);
  corvane::test::IpcPage page;
  // IpcPage::open gives something that tests true on failure, hence the ASSERT_FALSE for a
  // successful connection.
  ASSERT_FALSE(page.open(corvane.port(), corvane.token(), key));
  std::uint64_t id = 0;
  // Numbers the calls from 1 and hands back the result part of the answer. EXPECT is used because
  // a fatal assertion cannot stand in a lambda that returns a value; a failed call is therefore
  // recorded and the test goes on.
  auto call = [&](const std::string& cmd, const json& args = json::object()) {
    json answer = page.call(++id, cmd, args);
    EXPECT_TRUE(answer.value("ok", false)) << cmd << ": " << answer.dump();
    return answer["result"];
  };

  // The two file pieces are followed by the counts, then the MCP count with the server's id
  // ("mcp:1:srv"), then the TFS flag, with nothing after its colon as no TFS is set up. A change
  // in the files or in these counts makes another fingerprint.
  const std::string fingerprint = part("chat.db") + "|" + part("custom-mcp-config.json") +
                                  "|sessions:1|messages:1|projects:0|mcp:1:srv|tfs:false:";
  // Compared as a whole object, so an additional or renamed field fails the test too. The message
  // count is 1 although the table holds two rows, since m2 is a summary.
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
  // Re-checking an untouched source must give the very same answer, fingerprint included.
  EXPECT_EQ(call("legacy_sync_retry"), offered);

  // Declining names the fingerprint of the offer. Afterwards the source is still available and not
  // synced; just the prompt goes away.
  EXPECT_EQ(call("legacy_sync_skip", {{"source_fingerprint", fingerprint}}), nullptr);
  json declined = offered;
  declined["prompt"] = false;
  EXPECT_EQ(call("legacy_sync_status"), declined);

  // The reset forgets the refusal and answers with the new status, which equals the first offer
  // again.
  EXPECT_EQ(call("legacy_sync_reset"), offered);

  // Declining without a fingerprint must be refused. The default of true makes an answer that
  // lacks "ok" fail the check instead of passing as a refusal.
  json missing = page.call(++id, "legacy_sync_skip", json::object());
  EXPECT_FALSE(missing.value("ok", true)) << missing.dump();

  EXPECT_EQ(sha256_hex(corvane::test::read_file(legacy / "chat.db")), hash_before);
  EXPECT_EQ(part("chat.db"), fingerprint.substr(0, part("chat.db").size())) << "size and time unchanged";
}

// Starts the program twice on the same data: once to create its database, then with the older-data
// root pointing at that very folder. The file name cannot rule the folder out, since an older
// source may hold a corvane.db as well, as the half-way test below shows.
TEST_F(LegacyImportCommands, TheRunningDatabaseIsNeverASource) {
  // First start: find the program's own data folder (the folder holding its corvane.db).
  fs::path own;
  {
    // The inner block ends this first program object's life before the folder is searched and a
    // second one starts on the same data.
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
  // The program's database does hold tables by now, so the missing offer comes from whose file it
  // is. With no source there is no fingerprint either.
  EXPECT_EQ(status["result"]["available"], false) << status.dump();
  EXPECT_EQ(status["result"]["sourceFingerprint"], "");
}


// Covers the choice between two roots, the refusal of badly shaped options, a first import, and a
// repeat that finds nothing new.
TEST_F(LegacyImportCommands, ApplyImportsTheOfferedSourceOnce) {
  // The first root holds a database without data; the offered source is the second one.
  const fs::path empty = root.path() / "empty";
  fs::create_directories(empty);
  {
    // A valid SQLite file with no table the import knows. Its root is named first, so the program
    // has to pass over it to reach the one under APPDATA.
    auto conn = services::db::Connection::open(empty / "chat.db", services::db::OpenMode::read_write_create);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE unrelated (x);").ok());
  }
  const fs::path appdata = root.path() / "appdata";
  // From here part() refers to the second root. The program looks for a Corvane folder below
  // APPDATA, so the files have to lie in it.
  legacy = appdata / "Corvane";
  fs::create_directories(legacy);
  {
    auto conn = services::db::Connection::open(legacy / "chat.db", services::db::OpenMode::read_write_create);
    ASSERT_TRUE(conn.ok());
    // These tables have no column types, and the messages have neither an id nor an is_summary
    // column, so the import has to cope with a leaner layout than the one SetUp writes.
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
  // In turn: no options, an object without its field, an empty list and a plain string. The list
  // form is accepted in itself: [] fails for its missing element, while [false] is used for the
  // second import below. These run before a valid call, so the counts of the first import also
  // show that none of them wrote anything.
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
  // A fingerprint begins with the path of the database it describes, which tells that the second
  // root was chosen.
  ASSERT_TRUE(fingerprint.starts_with((legacy / "chat.db").string())) << status.dump();

  json first = page.call(++id, "legacy_sync_apply", {{"options", {{"replaceTfs", false}}}});
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  EXPECT_EQ(first["result"]["sourceFingerprint"], fingerprint);
  EXPECT_EQ(first["result"]["sessions"]["imported"], 1) << first.dump();
  EXPECT_EQ(first["result"]["messages"]["imported"], 1) << first.dump();
  EXPECT_EQ(first["result"]["mcpServers"]["imported"], 1) << first.dump();
  EXPECT_EQ(first["result"]["errors"], json::array());

  // The same request in list form, where the value's position stands for its name. Nothing may be
  // imported twice: the message without an id must get the same id in both runs, or it would come
  // in as a new one.
  json again = page.call(++id, "legacy_sync_apply", {{"options", json::array({false})}});
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  EXPECT_EQ(again["result"]["mcpServers"]["imported"], 0);
  EXPECT_EQ(again["result"]["messages"]["skipped"], 1) << "an id-less message keeps its id";
  EXPECT_EQ(again["result"]["mcpServers"]["skipped"], 1);

  // An imported server must arrive switched off, so that a command from older data does not start
  // by itself. The default of true makes a missing "enabled" field fail, and `found` keeps an
  // absent server from passing unnoticed.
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

  // A completed import ends the prompt as declining does, but it is told apart by "synced".
  status = page.call(++id, "legacy_sync_status", json::object());
  EXPECT_EQ(status["result"]["prompt"], false) << status.dump();
  EXPECT_EQ(status["result"]["synced"], true) << status.dump();
  EXPECT_EQ(sha256_hex(corvane::test::read_file(legacy / "chat.db")), hash_before);
  EXPECT_EQ(part("chat.db"), part_before);
}

// The program's own data folder (the one holding its corvane.db), once it has started.
fs::path own_data_folder(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root / "data"))
    if (e.path().filename() == "corvane.db") return e.path().parent_path();
  // With no match the path is empty, and appending a file name to it gives a relative path; the
  // caller therefore checks that the file exists before using it.
  return {};
}

// One page on a started program, with calls numbered in turn.
struct Page {
  // The number goes up before each use, so the first call is 1. Code that sends on `ipc` directly
  // must raise `id` itself to keep the numbers distinct on the connection.
  corvane::test::IpcPage ipc;
  std::uint64_t id = 0;
  // True means connected, the reverse of IpcPage::open. A start page without a key gives false
  // before a connection is tried.
  bool open(HeadlessCorvane& corvane) {
    auto key = corvane::test::page_key_of(corvane::test::http_get(corvane.port(), corvane.launch_target()));
    return key && !ipc.open(corvane.port(), corvane.token(), key);
  }
  json call(const std::string& cmd, const json& args = json::object()) { return ipc.call(++id, cmd, args); }
};

// Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'. Needed for values
// such as paths and JSON that are pasted into statements.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Reads the program's database file beside it, as SQLite sees it from outside.
struct OwnDatabase {
  // A new read-only connection for each query sees what the running program has committed by then
  // and cannot change it.
  fs::path file;
  std::int64_t count(const std::string& sql) {
    auto c = services::db::Connection::open(file, services::db::OpenMode::read_only);
    EXPECT_TRUE(c.ok());
    // A failed query gives -1, which no expected count equals, so it cannot pass for an empty
    // table.
    return c.ok() ? c->query_i64(sql).value_or(-1) : -1;
  }
  std::string text(const std::string& sql) {
    auto c = services::db::Connection::open(file, services::db::OpenMode::read_only);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return {};
    // Three outcomes are possible: an error, no row, or a row. The first two record a failure and
    // give an empty string, so the caller's comparison still runs.
    auto t = c->query_row<std::string>(sql, {}, [](const services::db::Row& row) { return row.text(0); });
    EXPECT_TRUE(t.ok() && t->has_value()) << sql;
    return t.ok() && t->has_value() ? **t : std::string();
  }
};

// One program goes through a failed import, two concurrent ones and one that replaces the TFS
// setting. The steps build on each other: what the failed run wrote explains the skipped counts
// later, and the user's own settings must be saved before the first run.
TEST_F(LegacyImportCommands, ApplyFailingHalfWayTwoAtOnceAndTheTfsChoice) {
  legacy = root.path() / "older";
  const std::string v1 = services::CredentialCodec::encode_v1("row-pat");
  // The online document's category is no number: that step fails after the history is written.
  const fs::path chat = corvane::test::write_legacy_db(legacy / "chat.db", R"(
    CREATE TABLE chat_sessions (id, title, created_at, updated_at); INSERT INTO chat_sessions VALUES ('s', 't', 1, 2);
    CREATE TABLE chat_messages (id, session_id, role, content, created_at); INSERT INTO chat_messages VALUES ('m', 's', 'user', 'hi', 3);
    CREATE TABLE tfs_config (id, server_url, encrypted_pat, status, latency, collections, default_project);
    INSERT INTO tfs_config VALUES (1, 'http://a', ')" + v1 + R"(', NULL, 12, NULL, 'P');
    CREATE TABLE mcp_servers (id, name, command, args_json, env_json, cwd);
    INSERT INTO mcp_servers VALUES ('git', 'Git', 'git-mcp', '[]', '{"K":"${TFS_KEY}"}', '');
    INSERT INTO mcp_servers VALUES ('mine', 'Theirs', 'other', NULL, NULL, NULL);
    CREATE TABLE online_docs (id, title, url, provider, category_id); INSERT INTO online_docs VALUES (1, 't', 'http://d', NULL, 'bad');
  )");
  // The same source's later database holds the key/value form (its token under a key text this
  // program does not know).
  const fs::path later = corvane::test::write_legacy_db(legacy / "corvane.db",
      "CREATE TABLE tfs_config (key, value); INSERT INTO tfs_config VALUES ('main', " +
          quoted(json{{"encryptedPat", "00112233445566778899aabbccddeeff"},
                      {"patIv", "07070707070707070707070707070707"},
                      {"collections", json::array({json{{"name", "QUENMARK-6.0"}, {"url", "http://tfs:8080/tfs/QUENMARK-6.0"}}})}}
                     .dump()) +
          ");");
  // An installed older release's MCP file, in a folder whose name holds a quote.
  const fs::path local = root.path() / "lo\"cal";
  const fs::path config_dir = local / "Corvane" / "resources" / "claude-config";
  fs::create_directories(config_dir);
  // The import must put the real folder in place of {{CLAUDE_CONFIG_DIR}}. As the folder name
  // holds a double quote, pasting it unescaped into the JSON text would break the file. ${TFS_KEY}
  // is a reference and has to stay as written.
  corvane::test::write_file(config_dir / "mcp-servers.json",
                            R"({"mcpServers":{"qfs":{"command":"node","args":["{{CLAUDE_CONFIG_DIR}}/s.js"],"env":{"T":"${TFS_KEY}"}}}})");
  env.emplace_back("CORVANE_LEGACY_ROOT", legacy.string());
  env.emplace_back("LOCALAPPDATA", local.string());
  // The most talkative output is wanted because the log is searched for tokens at the end. The
  // loop changes an existing entry and adds none.
  for (auto& [name, value] : env)
    if (name == "CORVANE_LOG") value = "debug";
  HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty()) << corvane.startup_output();
  std::string log = corvane.startup_output();
  Page page;
  ASSERT_TRUE(page.open(corvane));
  OwnDatabase own{own_data_folder(root.path()) / "corvane.db"};
  ASSERT_TRUE(fs::exists(own.file));

  // The user's own settings before the import.
  json saved = page.call("tfs_save", {{"config", {{"serverUrl", "http://mine"}, {"patToken", "mine-pat"}}}});
  ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
  // Uses the id "mine" on purpose: the older database has a server of that id with another
  // command, and the user's one must win.
  saved = page.call("mcp_server_save", {{"config", {{"id", "mine"}, {"enabled", true}, {"source", "local"},
                                                    {"spec", {{"command", "node"}, {"args", {"mine.mjs"}}}}}}});
  ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
  // Joins three columns into one string, so a single comparison at the end covers the definition,
  // the switch and the origin.
  const std::string mine = own.text("SELECT spec_json || '|' || enabled || '|' || source FROM mcp_servers WHERE id = 'mine'");
  const std::string pat_row = "SELECT encrypted_pat FROM tfs_config";

  const auto chat_before = corvane::test::file_mark(chat);
  json failed = page.call("legacy_sync_apply", {{"options", {{"replaceTfs", false}}}});
  ASSERT_FALSE(failed.value("ok", true)) << failed.dump();
  EXPECT_NE(failed.value("error", "").find("category_id"), std::string::npos) << failed.dump();
  // The import is not one transaction: the message written before the document step stays. A later
  // run has to recognise it and skip it.
  EXPECT_EQ(own.count("SELECT COUNT(*) FROM messages WHERE id = 'm'"), 1) << "written before the failure";
  // Without a stored decision the source counts as undecided, so the prompt stays and the user can
  // try again.
  EXPECT_EQ(own.count("SELECT COUNT(*) FROM legacy_sync_state"), 0) << "no decision after a failure";
  EXPECT_EQ(page.call("legacy_sync_status")["result"]["prompt"], true);
  EXPECT_EQ(corvane::test::file_mark(chat), chat_before);

  {
    // The test itself alters the source here, so its mark has to be taken anew afterwards. The
    // statement adds messages n1 to n2000 to the existing m, which makes 2001, and clears the
    // category that stopped the first run.
    auto c = services::db::Connection::open(chat, services::db::OpenMode::read_write);
    ASSERT_TRUE(c.ok());
    // Mended, and with more history than one database job writes, so that two runs side by
    // side would take turns between their batches.
    ASSERT_TRUE(c->execute_batch("UPDATE online_docs SET category_id = NULL;"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                                 " INSERT INTO chat_messages SELECT 'n' || i, 's', 'user', 'hi', 10 + i FROM n;")
                    .ok());
  }
  const auto chat_fixed = corvane::test::file_mark(chat);
  const auto later_before = corvane::test::file_mark(later);
  const auto mcp_file_before = corvane::test::file_mark(config_dir / "mcp-servers.json");

  // Two at once: one runs after the other, so the first brings the new history and the
  // document and the second skips them; both skip what the failed run wrote. A current TFS
  // setting stays.
  // Over two connections, so that neither waits for the other's answer to be sent.
  Page other;
  ASSERT_FALSE(other.ipc.open(corvane.port(), corvane.token()));
  // send() does not wait for an answer as call() does, so both requests are under way before
  // either answer is read.
  ASSERT_TRUE(page.ipc.send(++page.id, "legacy_sync_apply", {{"options", {{"replaceTfs", false}}}}));
  ASSERT_TRUE(other.ipc.send(++other.id, "legacy_sync_apply", {{"options", {{"replaceTfs", false}}}}));
  std::vector<json> reports;
  for (Page* p : {&page, &other}) {
    // Events can arrive on the same connection ahead of the answer; frames with an "event" field
    // are passed over until another kind comes.
    json frame;
    do frame = p->ipc.next_frame();
    while (frame.is_object() && frame.contains("event"));
    ASSERT_TRUE(frame.value("ok", false)) << frame.dump();
    reports.push_back(frame["result"]);
  }
  // Which request runs first is not fixed. The report that imported nothing is moved to second
  // place; if the runs had shared the work, the exact counts below would fail.
  if (reports[0]["messages"]["imported"] == 0) std::swap(reports[0], reports[1]);
  // The first run meets 2001 messages: 2000 are new and m is skipped, as the failed run wrote it.
  // The second skips 2000 + 1 = 2001. The document failed before, so it is imported once and then
  // skipped.
  const json first_run = {{"messages", {{"failed", 0}, {"imported", 2000}, {"merged", 0}, {"skipped", 1}}},
                          {"onlineDocuments", {{"failed", 0}, {"imported", 1}, {"merged", 0}, {"skipped", 0}}}};
  const json second_run = {{"messages", {{"failed", 0}, {"imported", 0}, {"merged", 0}, {"skipped", 2001}}},
                           {"onlineDocuments", {{"failed", 0}, {"imported", 0}, {"merged", 0}, {"skipped", 1}}}};
  for (std::size_t i = 0; i < 2; ++i) {
    const json& expected = i == 0 ? first_run : second_run;
    for (const char* category : {"messages", "onlineDocuments"})
      EXPECT_EQ(reports[i][category], expected[category]) << i << " " << category;
    // Both runs skip the session, because the failed run had already written it. TFS stays at 0
    // since a setting exists and replacing was not asked for.
    EXPECT_EQ(reports[i]["sessions"]["skipped"], 1) << i;
    EXPECT_EQ(reports[i]["tfs"]["imported"], 0) << i;
  }
  EXPECT_EQ(own.count("SELECT COUNT(*) FROM online_documents"), 1);
  EXPECT_EQ(own.text("SELECT server_url FROM tfs_config"), "http://mine");
  // The decision is looked up by the fingerprint in the report, so it belongs to the mended source
  // and not to the one that failed.
  EXPECT_EQ(own.text("SELECT decision FROM legacy_sync_state WHERE source_fingerprint = " +
                     quoted(reports[0].value("sourceFingerprint", ""))),
            "completed");

  // Replacing: both databases' rows are taken in turn, the later one's server wins, and the
  // token it could not read leaves the earlier one's, stored again in the current form.
  json replaced = page.call("legacy_sync_apply", {{"options", {{"replaceTfs", true}}}});
  ASSERT_TRUE(replaced.value("ok", false)) << replaced.dump();
  // The count is 2 because chat.db and corvane.db supply one TFS row apiece.
  EXPECT_EQ(replaced["result"]["tfs"]["imported"], 2) << replaced.dump();
  EXPECT_EQ(own.text("SELECT server_url FROM tfs_config"), "http://tfs:8080/tfs");
  const std::string stored = own.text(pat_row);
  EXPECT_TRUE(stored.starts_with("cvenc:v2:")) << stored;
  // Opens the key file beside the database and decodes the stored value independently of the
  // program. The result is the token from chat.db, which was kept there in the v1 form, and no
  // longer the user's earlier one.
  auto codec = services::CredentialCodec::open_key_file(own.file.parent_path() / services::kCredentialKeyFileName);
  ASSERT_TRUE(codec.ok());
  EXPECT_EQ((*codec)->decode(stored), "row-pat");

  // Imported servers are switched off and keep their reference to the TFS token; the user's
  // own server of the same id is as it was.
  EXPECT_EQ(own.count("SELECT COUNT(*) FROM mcp_servers WHERE id IN ('git', 'qfs') AND enabled = 0"), 2);
  // Whatever layout a server came from, its stored definition is wrapped as mcpServers, then its
  // id; this one was built from separate columns of the older table.
  EXPECT_EQ(json::parse(own.text("SELECT spec_json FROM mcp_servers WHERE id = 'git'"))["mcpServers"]["git"]["env"]["K"],
            "${TFS_KEY}");
  const json qfs = json::parse(own.text("SELECT spec_json FROM mcp_servers WHERE id = 'qfs'"))["mcpServers"]["qfs"];
  // The quote in the folder name must come through parsing unchanged, which shows that the path
  // was escaped when it was put in.
  EXPECT_EQ(qfs["args"][0], config_dir.string() + "/s.js");
  EXPECT_EQ(qfs["env"]["T"], "${TFS_KEY}");
  EXPECT_EQ(own.text("SELECT spec_json || '|' || enabled || '|' || source FROM mcp_servers WHERE id = 'mine'"), mine);

  // No token in any stored configuration nor in what the program logged.
  log += corvane.read_output(std::chrono::milliseconds(300));
  // An empty log would let each search below succeed without having looked at anything.
  EXPECT_FALSE(log.empty());
  // Looks for both tokens in plain text and for their encoded forms, the older v1 text and the one
  // now stored. instr() compares literally, so no character in a value acts as a wildcard.
  for (const std::string& secret : {std::string("row-pat"), std::string("mine-pat"), v1, stored}) {
    EXPECT_EQ(own.count("SELECT COUNT(*) FROM mcp_servers WHERE instr(spec_json, " + quoted(secret) + ") > 0"), 0) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // Checked after the last import, so one comparison covers the concurrent runs and the replacing
  // run. chat.db is held against its mark from after the mending.
  EXPECT_EQ(corvane::test::file_mark(chat), chat_fixed);
  EXPECT_EQ(corvane::test::file_mark(later), later_before);
  EXPECT_EQ(corvane::test::file_mark(config_dir / "mcp-servers.json"), mcp_file_before);
}

// The program is started once, before a source file exists; every case then writes a damaged
// database and asks for a re-check, so the masking is seen through the same status a user gets.
TEST_F(LegacyImportCommands, TheErrorOfAFailedSourceIsMasked) {
  // An older database whose schema names an object with the text of each case: SQLite's error
  // for the damaged schema quotes the name, and the status shows it masked. Each name starts
  // with a word of its own, as the quote's opening parenthesis joins the first.
  legacy = root.path() / "damaged";
  const fs::path file = legacy / "chat.db";
  env.emplace_back("CORVANE_LEGACY_ROOT", legacy.string());
  HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty()) << corvane.startup_output();
  Page page;
  ASSERT_TRUE(page.open(corvane));
  struct Case {
    // `name` goes into the schema, `shown` must appear in the reported error, and `hidden` must
    // not appear anywhere in it.
    std::string name, shown, hidden;
  };
  // A masked key is shown in one fixed spelling, so PASSWORD= becomes password=, and the text
  // after its value stays. For Authorization the mask runs past the next word, so the scheme and
  // the value both go. Runs of white space become one space. The last case is the counter-example:
  // "secrets" is not the key "secret", so nothing may be masked.
  const std::vector<Case> cases = {
      {"x PASSWORD=hunter2 y", "password=[REDACTED] y", "hunter2"},
      {"x Authorization: Bearer abc.def", "Authorization: [REDACTED] [REDACTED] [REDACTED]", "abc.def"},
      {"x pat:xyz token=1 Secret:2", "PAT: [REDACTED] token=[REDACTED] secret: [REDACTED]", "xyz"},
      {"a\n\tb  c", "a b c", "\n"},
      {"secrets=keep", "secrets=keep", "[REDACTED]"},
  };
  for (const auto& c : cases) {
    // Each case needs a new database, as the table t it damages would otherwise already exist. On
    // the first pass there is no file, and remove() then just returns false.
    fs::remove(file);
    // writable_schema lets the UPDATE change SQLite's own schema table. The unfinished CREATE
    // TABLE text cannot be parsed when the file is next opened and its schema read, and the error
    // then quotes the altered name.
    corvane::test::write_legacy_db(file, "CREATE TABLE t (a); PRAGMA writable_schema=ON; UPDATE sqlite_master SET name = " +
                                             quoted(c.name) + ", sql = 'CREATE TABLE broken (' WHERE name = 't';");
    json status = page.call("legacy_sync_retry");
    // A source that cannot be read is not a failed call: the answer is ok, with the source
    // unavailable and the reason in "error".
    ASSERT_TRUE(status.value("ok", false)) << status.dump();
    EXPECT_EQ(status["result"]["available"], false) << c.name;
    const std::string error = status["result"].value("error", "");
    EXPECT_NE(error.find("malformed database schema"), std::string::npos) << error;
    EXPECT_NE(error.find(c.shown), std::string::npos) << c.name << " → " << error;
    EXPECT_EQ(error.find(c.hidden), std::string::npos) << c.name << " → " << error;
  }
}

}  // namespace
}  // namespace corvane::app
