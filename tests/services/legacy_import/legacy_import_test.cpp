// Bringing an older installation's data over: each importer on real SQLite files written here
// in the older layouts, into a real current database, and the whole run with its decision.
#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "core/hash.h"
#include "services/db/db_test_util.h"
#include "services/db/session_store.h"
#include "services/legacy_import/legacy_db.h"
#include "services/legacy_import/legacy_documents_import.h"
#include "services/legacy_import/legacy_mcp_import.h"
#include "services/legacy_import/legacy_run.h"
#include "services/legacy_import/legacy_session_import.h"
#include "services/legacy_import/legacy_tfs_import.h"
#include "services/tfs_client/config_row.h"
#include "support/legacy_files.h"

namespace corvane::services::legacy_import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::test::write_file;

// Each row gives the older role and raw content, then the plain text and the block list the
// converter must produce. Blocks are compared as dumped text, which works because nlohmann's
// default object keeps its keys sorted, so expected strings must be written compact and in key
// order.
TEST(LegacyContent, ConversionOfTheOlderContentItems) {
  struct Case {
    std::string role, content, text;
    std::string blocks;  // compact JSON, sorted keys
  };
  // Only the assistant rows have their JSON arrays taken apart; the user row holding a valid array
  // stays one literal text block. Text that does not parse, or an array that yields no block, such
  // as a tool_result with no matching tool_use, falls back to the raw string as text. In the
  // paired case t1 takes its result's output and error status, while t2, which has no result,
  // stays pending with input "{}".
  const std::vector<Case> cases = {
      {"user", R"([{"type":"text","text":"a"}])", R"([{"type":"text","text":"a"}])",
       R"([{"text":"[{\"type\":\"text\",\"text\":\"a\"}]","type":"text"}])"},
      {"assistant", "plain", "plain", R"([{"text":"plain","type":"text"}])"},
      {"assistant", "[not json", "[not json", R"([{"text":"[not json","type":"text"}])"},
      {"assistant", R"( [{"type":"text","text":"a"},{"type":"text","text":"b"}] )", "a\nb",
       R"([{"text":"a","type":"text"},{"text":"b","type":"text"}])"},
      // A failed tool result's array content becomes its compact, key-sorted text.
      {"assistant",
       R"([{"type":"tool_use","id":"t1","name":"Read","input":{"z":1,"a":2}},)"
       R"({"type":"tool_result","tool_use_id":"t1","isError":true,"content":[{"text":"x","b":1}]},)"
       R"({"type":"tool_use","id":"t2","name":"Bash"}])",
       "",
       R"([{"id":"t1","input":"{\"a\":2,\"z\":1}","output":"[{\"b\":1,\"text\":\"x\"}]","status":"error",)"
       R"("toolName":"Read","toolTitle":"Read","type":"tool_call"},)"
       R"({"id":"t2","input":"{}","status":"pending","toolName":"Bash","toolTitle":"Bash","type":"tool_call"}])"},
      {"assistant", R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}])",
       R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}])",
       R"([{"text":"[{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":\"ok\"}]","type":"text"}])"},
      {"assistant", R"([{"type":"thinking","thinking":"hm"},{"type":"other","text":"o"},{"text":""}])",
       "o", R"([{"text":"hm","type":"reasoning"},{"text":"o","type":"text"}])"},
  };
  // The content is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) {
    auto got = convert_legacy_content(c.content, c.role);
    EXPECT_EQ(got.content, c.text) << c.content;
    EXPECT_EQ(got.blocks.dump(), c.blocks) << c.content;
  }
  // Role matching is case sensitive: "User" is not "user" and lands on "assistant", the same
  // fallback an empty role gets.
  EXPECT_EQ(normalize_legacy_role("User"), "assistant");
  EXPECT_EQ(normalize_legacy_role(""), "assistant");
  EXPECT_EQ(normalize_legacy_role("system"), "system");
}

// Token usage comes as JSON text in the older rows. Unparseable text gives no value at all, which
// differs from parsed usage whose counts are zero.
TEST(LegacyContent, TokenUsage) {
  auto u = parse_legacy_token_usage(R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->input_tokens, 10);
  EXPECT_EQ(u->output_tokens, 5);
  EXPECT_EQ(u->cache_tokens, 3);
  // A fractional count is read as 0, not rounded. Two cache counts of zero leave cache_tokens
  // unset, so a row with no cache use does not look as if it recorded some.
  u = parse_legacy_token_usage(R"({"input_tokens":1.5,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->input_tokens, 0);
  EXPECT_FALSE(u->cache_tokens);
  EXPECT_FALSE(parse_legacy_token_usage("not json"));
}

// AES-256-CBC under SHA-256 of `key_text`, as the older release stored its token.
std::string encrypt_pat(const std::string& plain, const std::string& key_text, const std::string& iv) {
  // OpenSSL takes bare pointers here and checks no lengths: AES-256 reads 32 bytes from the key
  // and CBC reads 16 from iv, so a caller must pass an iv of at least 16 bytes.
  const std::string key = sha256(key_text);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // CBC padding adds between 1 and 16 bytes, so 32 spare bytes hold the longest result.
  std::string out(plain.size() + 32, '\0');
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The last, padded block goes after what the update call wrote. For the 6-byte "my-pat" the
  // update writes nothing (len 0) and this call writes the whole 16-byte block (tail 16).
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  // Cuts off the unused spare bytes; left in place they would become part of the ciphertext and
  // break its decryption.
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// Fixture for the importers: DbTest supplies the current database, the members here supply the
// older files and the report. Older tables are declared without column types, so SQLite stores
// each value with the type it was written in, which lets one column mix numbers, text, blobs and
// NULL.
class LegacyImport : public test::DbTest {
 protected:
  // Builds a database file from the SQL script inside the test's own folder and returns its path.
  // The file name matters to tests that let the source search find it, which use "chat.db".
  fs::path legacy_db(const std::string& name, const std::string& sql) {
    return corvane::test::write_legacy_db(old.path() / name, sql);
  }
  // One step over one legacy file, on the database thread as the run does it.
  template <class F>
  Status step(const fs::path& file, F f) {
    // The callable receives the older connection first and the current one second. A file that
    // cannot be opened ends the step with that error before the callable runs. The tests'
    // callables capture locals and the report by reference, which holds because await does not
    // return until the job is done. The older connection closes when the job ends.
    return await(db->run([file, f](db::Connection& current) -> Status {
      auto legacy = open_legacy_database(file);
      if (!legacy) return std::move(legacy).error();
      return f(*legacy, current);
    }));
  }
  // Drives the importers together, as opposed to step, which runs one. Files are handled in the
  // given order, so a later database can overwrite what an earlier one brought when replace is
  // true. The keys are the candidates for decrypting an older token; with none given, such a token
  // stays unreadable.
  Result<LegacySyncReport> run(std::vector<fs::path> files, std::vector<fs::path> mcp, bool replace,
                               std::vector<std::string> keys = {}) {
    auto codec = db->credentials_ptr();
    // Everything is captured by value, so the job holds its own copies of the paths and keys, and
    // its copy of the codec pointer keeps valid the raw pointer handed to the import.
    return await(db->run([=](db::Connection& c) {
      LegacyTfsImport how{codec.get(), [keys] { return keys; }};
      return run_legacy_import(c, files, mcp, replace, how);
    }));
  }
  // Reads the stored TFS configuration back. A failed read is recorded as a test failure and an
  // empty row returned, so the checks that follow still run on a valid object.
  tfs::TfsConfigRow tfs_row() {
    auto r = await(db->run([](db::Connection& c) { return tfs::read_tfs_config_row(c); }));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->row : tfs::TfsConfigRow{};
  }

  test::TempDir old;
  // Counts add up over all steps of one test that use this member. Tests that import the same file
  // a second time use a fresh local report, so that the second run's numbers stand alone.
  LegacySyncReport report;
};

// When both table sets exist, chat_sessions wins and the row in sessions is ignored. The rows
// cover an integer id, NULL against empty titles, times as seconds, milliseconds and text, and the
// kinds of message that are left out.
TEST_F(LegacyImport, ChatLayoutSessionsAndMessages) {
  const auto file = legacy_db("chat.db", R"(
    CREATE TABLE chat_sessions (id, title, project_path, model, created_at, updated_at);
    INSERT INTO chat_sessions VALUES (42, NULL, '/w/a', NULL, 0, 1700000000);
    INSERT INTO chat_sessions VALUES ('s2', '', NULL, 'opus', '2024-01-02 03:04:05', 1700000000000);
    INSERT INTO chat_sessions VALUES ('here', 'old title', NULL, 'm', 1, 1);
    CREATE TABLE sessions (id, title, created_at, updated_at);
    INSERT INTO sessions VALUES ('plain', 't', 1, 1);
    CREATE TABLE chat_messages (id, session_id, role, content, created_at, thinking, token_usage,
                                model_name, parent_id, is_summary, message_type);
    INSERT INTO chat_messages VALUES ('m1', 42, 'user', 'hi', 10, NULL, NULL, NULL, NULL, NULL, NULL);
    INSERT INTO chat_messages VALUES ('m2', 42, 'assistant', 'yo', 1700000000001, 'pondering',
        '{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3}', 'opus', 'm1', 0, 'chat');
    INSERT INTO chat_messages VALUES ('sum', 42, 'assistant', 'x', 12, NULL, NULL, NULL, NULL, 1, NULL);
    INSERT INTO chat_messages VALUES ('cmp', 42, 'assistant', 'x', 13, NULL, NULL, NULL, NULL, NULL, 'compact');
    INSERT INTO chat_messages VALUES ('par', 42, 'assistant', 'x', 14, NULL, NULL, NULL, 7, NULL, NULL);
    INSERT INTO chat_messages VALUES ('orphan', 'gone', 'User', 'x', 15, NULL, NULL, NULL, NULL, NULL, NULL);
    INSERT INTO chat_messages VALUES ('m3', 'here', 'assistant', 'new', 16, NULL, NULL, NULL, NULL, NULL, NULL);
  )");
  // The session "here" already exists in the current database with its own title, so the import
  // must leave the row's title alone and still bring its message m3.
  add_session("here", "2020-01-01 00:00:00", "2020-01-01 00:00:00", "mine");
  ASSERT_TRUE(step(file, [this](auto& l, auto& c) { return import_legacy_sessions(l, c, report); }).ok());

  // Sessions 42 and s2 are new, "here" is skipped. Messages m1, m2 and m3 arrive; the summary, the
  // compact message and the one with a parent_tool-like number in parent_id do not; the orphan
  // counts as failed without ending the step.
  EXPECT_EQ(report.sessions.imported, 2);
  EXPECT_EQ(report.sessions.skipped, 1);
  EXPECT_EQ(report.messages.imported, 3);
  EXPECT_EQ(report.messages.failed, 1);
  EXPECT_EQ(report.errors, std::vector<std::string>{"Skipped message orphan because session is missing"});
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM sessions WHERE id = 'plain'"), 0);
  // The integer id 42 becomes the text '42'. A NULL title or model gets a default, while the empty
  // title of s2 further down is kept empty, and a time of 0 is a real time, the epoch.
  EXPECT_EQ(sql_text("SELECT title || '|' || model || '|' || created_at || '|' || project_path FROM sessions WHERE id = '42'"),
            "Legacy Chat|claude-sonnet-4-6|1970-01-01 00:00:00|/w/a");
  // Milliseconds are read as milliseconds, not lost (changed from the older rule, which failed).
  EXPECT_EQ(sql_text("SELECT title || '|' || model || '|' || created_at FROM sessions WHERE id = 's2'"),
            "|opus|2024-01-02 03:04:05");
  EXPECT_EQ(sql_text("SELECT title FROM sessions WHERE id = 'here'"), "mine");
  // 1700000000001 is taken as milliseconds, and the odd millisecond is dropped: 1700000000 seconds
  // is 2023-11-14 22:13:20.
  EXPECT_EQ(sql_text("SELECT created_at FROM messages WHERE id = 'm2'"), "2023-11-14 22:13:20");
  // The separate thinking column becomes a reasoning block placed before the message's own text.
  EXPECT_EQ(sql_text("SELECT blocks FROM messages WHERE id = 'm2'"),
            R"([{"text":"pondering","type":"reasoning"},{"text":"yo","type":"text"}])");
  // The total is input plus output, 10 + 5 = 15; the 3 cached tokens are not added.
  EXPECT_EQ(sql_text("SELECT tokens_used || '|' || model FROM messages WHERE id = 'm2'"), "15|opus");
  // A session that received messages carries the import's time.
  EXPECT_NE(sql_text("SELECT updated_at FROM sessions WHERE id = 'here'"), "2020-01-01 00:00:00");

  LegacySyncReport again;
  ASSERT_TRUE(step(file, [&](auto& l, auto& c) { return import_legacy_sessions(l, c, again); }).ok());
  EXPECT_EQ(again.messages.imported, 0);
  // Only the three messages already present count as skipped. The summary, compact and child
  // messages are left out without being counted.
  EXPECT_EQ(again.messages.skipped, 3);
}

// A failing insert ends the step with its error, but the rows written before it are kept: m1 and
// m2 stay, "bad" is refused, m4 is not reached. A later run can therefore pick up where this one
// stopped.
TEST_F(LegacyImport, AFailingMessageKeepsTheMessagesBeforeIt) {
  const auto file = legacy_db("chat.db", R"(
    CREATE TABLE chat_sessions (id, title, created_at, updated_at);
    INSERT INTO chat_sessions VALUES ('s', 't', 1, 1);
    CREATE TABLE chat_messages (id, session_id, role, content, created_at);
    INSERT INTO chat_messages VALUES ('m1', 's', 'user', 'a', 1), ('m2', 's', 'user', 'b', 2),
                                     ('bad', 's', 'user', 'c', 3), ('m4', 's', 'user', 'd', 4);
  )");
  // The trigger sits in the current database, not the older one. RAISE(ABORT) undoes just the
  // refused insert and leaves an open transaction alive, so the importer still decides whether the
  // earlier rows are committed.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto s = step(file, [this](auto& l, auto& c) { return import_legacy_sessions(l, c, report); });
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("refused"), std::string::npos) << s.error().text();
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM sessions WHERE id = 's'"), 1);
}

// Here the messages table has no id column, and two of its rows are equal in every field. Both
// must arrive as separate messages, and importing again must not double them.
TEST_F(LegacyImport, PlainLayoutWithoutMessageIdsImportsOnce) {
  const auto file = legacy_db("chat.db", R"(
    CREATE TABLE sessions (id, title, project_id, created_at, updated_at);
    INSERT INTO sessions VALUES ('p', 'plain', '/proj', 1, 2);
    CREATE TABLE messages (session_id, role, content, timestamp);
    INSERT INTO messages VALUES ('p', 'user', 'same', 5);
    INSERT INTO messages VALUES ('p', 'user', 'same', 5);
    INSERT INTO messages VALUES ('p', 'assistant', 'other', '2024-05-05 10:00:00');
  )");
  ASSERT_TRUE(step(file, [this](auto& l, auto& c) { return import_legacy_sessions(l, c, report); }).ok());
  EXPECT_EQ(report.messages.imported, 3);
  EXPECT_EQ(sql_text("SELECT model FROM sessions WHERE id = 'p'"), "claude-sonnet-4-6");
  // Ids come from the row (changed from random ids): a second import adds nothing.
  EXPECT_EQ(sql_i64("SELECT COUNT(DISTINCT id) FROM messages WHERE length(id) = 32"), 3);
  // The id is computed from session, role, content, the time as stored ("5", not the converted
  // date) and a number that tells equal rows apart. Changing any of these inputs would give old
  // rows new ids and make a repeated import add duplicates.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM messages WHERE id = '" +
                    legacy_message_id("p", "user", "same", "5", 1) + "'"),
            1);
  LegacySyncReport again;
  ASSERT_TRUE(step(file, [&](auto& l, auto& c) { return import_legacy_sessions(l, c, again); }).ok());
  EXPECT_EQ(again.messages.imported, 0);
  EXPECT_EQ(again.messages.skipped, 3);
}

// A session whose created_at is NULL is an error that ends the step, and it is not counted as
// imported. A database with none of the known tables is no error; the step simply finds nothing to
// do.
TEST_F(LegacyImport, SessionReadFailuresEndTheStep) {
  const auto file = legacy_db("chat.db", R"(
    CREATE TABLE chat_sessions (id, title, created_at, updated_at);
    INSERT INTO chat_sessions VALUES ('a', 't', NULL, 1);
  )");
  EXPECT_FALSE(step(file, [this](auto& l, auto& c) { return import_legacy_sessions(l, c, report); }).ok());
  const auto none = legacy_db("none.db", "CREATE TABLE other (x);");
  EXPECT_TRUE(step(none, [this](auto& l, auto& c) { return import_legacy_sessions(l, c, report); }).ok());
  EXPECT_EQ(report.sessions.imported, 0);
}

TEST_F(LegacyImport, Projects) {
  const auto file = legacy_db("chat.db", R"(
    CREATE TABLE projects (path, name, updated_at, description, is_archived);
    INSERT INTO projects VALUES ('   ', 'blank', 5, NULL, 0);
    INSERT INTO projects VALUES ('/w/arch', 'a', 4, NULL, 1);
    INSERT INTO projects VALUES ('/w/Here', NULL, 3, 'desc', 0);
    INSERT INTO projects VALUES ('/w/here', 'x', NULL, NULL, 0);
    INSERT INTO projects VALUES ('/w/ms', '', 1700000000000, NULL, NULL);
    INSERT INTO projects VALUES (NULL, 'gone', 1, NULL, 0);
  )");
  // Paths are compared with their case: the older '/w/here' meets this row and is skipped, while
  // '/w/Here' is another project and is imported.
  sql("INSERT INTO projects (path, name, last_opened_at) VALUES ('/w/here', 'mine', 'now')");
  ASSERT_TRUE(step(file, [this](auto& l, auto& c) { return import_legacy_projects(l, c, report); }).ok());
  // Six rows give five counted results, so one of the rows that is not imported appears in none of
  // the three counts.
  EXPECT_EQ(report.projects.failed, 1);
  EXPECT_EQ(report.projects.skipped, 2);
  EXPECT_EQ(report.projects.imported, 2);
  // A missing name is taken from the last part of the path, the description goes into metadata,
  // and updated_at is carried over as the bare number 3.
  EXPECT_EQ(sql_text("SELECT name || '|' || metadata || '|' || last_opened_at FROM projects WHERE path = '/w/Here'"),
            "Here|desc|3");
  // Project times are not converted, unlike session times: the millisecond value is stored
  // unchanged. An empty name counts as missing and becomes "ms".
  EXPECT_EQ(sql_text("SELECT name || '|' || last_opened_at FROM projects WHERE path = '/w/ms'"),
            "ms|1700000000000");
  EXPECT_EQ(sql_text("SELECT name FROM projects WHERE path = '/w/here'"), "mine");
  // A drive root has no last part to use, so the fixed name applies. Backslashes separate path
  // parts here whatever platform the import runs on.
  EXPECT_EQ(default_legacy_project_name("C:\\"), "Legacy Project");
  EXPECT_EQ(default_legacy_project_name("C:\\work\\app"), "app");
}

// Of the four rows one is imported. The second 'git' loses to the first, the TFS server's id is
// left out, and 'mine' already exists, so its unparseable arguments do no harm.
TEST_F(LegacyImport, McpServersFromTheDatabaseArriveSwitchedOff) {
  const auto file = legacy_db("chat.db", R"(
    CREATE TABLE mcp_servers (id, name, command, args_json, env_json, cwd);
    INSERT INTO mcp_servers VALUES ('git', 'Git', 'git-mcp', '[]',
        '{"K":"${TFS_KEY}","C":"${TFS_DEFAULT_COLLECTION}/x"}', '');
    INSERT INTO mcp_servers VALUES ('git', 'Later', 'other', NULL, NULL, NULL);
    INSERT INTO mcp_servers VALUES ('quenmark-tfs-2018-mcp', 'tfs', 'x', NULL, NULL, NULL);
    INSERT INTO mcp_servers VALUES ('mine', 'Mine', '', 'not json', NULL, NULL);
  )");
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES ('mine', 'local', '{\"keep\":1}', 1)");
  const std::optional<TfsPlaceholderValues> values = TfsPlaceholderValues{"COLL"};
  ASSERT_TRUE(step(file, [&](auto& l, auto& c) { return import_legacy_db_mcp_servers(l, c, report, values); }).ok());
  EXPECT_EQ(report.mcp_servers.imported, 1);
  EXPECT_EQ(report.mcp_servers.skipped, 3);
  // The row is rebuilt as a configuration document keyed by the server id. The collection
  // placeholder is filled in from the given values, whereas "${TFS_KEY}" stays a placeholder, so
  // no key is written into the registry.
  EXPECT_EQ(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'git'"),
            R"({"mcpServers":{"git":{"args":[],"command":"git-mcp","cwd":"","env":{"C":"COLL/x","K":"${TFS_KEY}"},"name":"Git"}}})");
  EXPECT_EQ(sql_i64("SELECT enabled FROM mcp_servers WHERE id = 'git'"), 0);
  // An existing server keeps both its specification and its enabled flag; the switched-off rule
  // applies to newly added rows.
  EXPECT_EQ(sql_text("SELECT spec_json || enabled FROM mcp_servers WHERE id = 'mine'"), "{\"keep\":1}1");

  const auto broken = legacy_db("broken.db", R"(
    CREATE TABLE mcp_servers (id, name, command, args_json, env_json, cwd);
    INSERT INTO mcp_servers VALUES ('a', 'A', 'x', NULL, NULL, NULL);
    INSERT INTO mcp_servers VALUES ('b', X'41', 'x', NULL, NULL, NULL);
  )");
  // The name of 'b' is a blob, which cannot be read as text. The step fails there, yet the server
  // 'a' read before it remains stored.
  auto broke = step(broken, [&](auto& l, auto& c) { return import_legacy_db_mcp_servers(l, c, report, std::nullopt); });
  ASSERT_FALSE(broke.ok());
  EXPECT_NE(broke.error().text().find("index: 1"), std::string::npos) << broke.error().text();
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM mcp_servers WHERE id = 'a'"), 1);
}

TEST_F(LegacyImport, McpFileWithAQuoteInItsFolder) {
  // The quote in the folder name is the point of the test: pasting this path into the raw JSON
  // text would end a string early and break the parse, so the folder has to be put into already
  // parsed values.
  const fs::path folder = old.path() / "res\"x" / "claude-config";
  fs::create_directories(folder);
  write_file(folder / "mcp-servers.json",
             R"({"mcpServers":{"filesystem":{"command":"fs"},"git":{"command":"node",)"
             R"("args":["{{CLAUDE_CONFIG_DIR}}/s.js"],"env":{"T":"${TFS_KEY}"}},"web":{"command":" ","url":"http://x","env":{"a":"b"}}}})");
  auto codec = db->credentials_ptr();
  // This importer takes a file path, not an older database, so it is run directly on the current
  // connection without the step helper.
  auto s = await(db->run([&](db::Connection& c) {
    return import_legacy_mcp_file(folder / "mcp-servers.json", c, report, std::nullopt);
  }));
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Two of the three servers arrive, "git" and "web"; the "filesystem" entry is not among them.
  EXPECT_EQ(report.mcp_servers.imported, 2);
  auto spec = json::parse(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'git'"));
  EXPECT_EQ(spec["mcpServers"]["git"]["args"][0], folder.string() + "/s.js");
  EXPECT_EQ(spec["mcpServers"]["git"]["env"]["T"], "${TFS_KEY}");
  // A command of only spaces counts as none, so this is a server reached by its url, and neither
  // the blank command nor the env is carried into its specification.
  EXPECT_EQ(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'web'"), R"({"mcpServers":{"web":{"url":"http://x"}}})");
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM mcp_servers WHERE enabled = 0 AND id IN ('git', 'web')"), 2);
}

// The older key-value form keeps the whole configuration as one JSON text under 'main', with the
// token and its iv as hex. This walks through decrypting, storing, keeping and replacing it.
TEST_F(LegacyImport, TfsKeyValueFormWithAnEncryptedToken) {
  const std::string iv(16, '\x07');
  const std::string cipher = encrypt_pat("my-pat", "key text", iv);
  const auto file = legacy_db("chat.db",
      "CREATE TABLE tfs_config (key, value); INSERT INTO tfs_config VALUES ('main', '" +
      json{{"defaultCollection", " "},
           {"encryptedPat", to_hex(cipher)},
           {"patIv", to_hex(iv)},
           {"collections", json::array({json{{"name", "QUENMARK-6.0"}, {"url", "http://tfs:8080/tfs/QUENMARK-6.0"}},
                                        json{{"name", "B"}, {"accessible", false}},
                                        json{{"name", " "}}})}}
          .dump() +
      "');");
  // The keys are tried in turn: "wrong" fails and "key text" opens the token, so one bad candidate
  // must not stop the import.
  auto r = run({file}, {}, false, {"wrong", "key text"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->tfs.imported, 1);
  auto row = tfs_row();
  EXPECT_EQ(row.server_url, "http://tfs:8080/tfs");
  EXPECT_EQ(row.status, "unverified");
  // A collection without an accessible flag counts as accessible, and the one with a blank name is
  // dropped.
  EXPECT_EQ(row.collections, (std::vector<tfs::TfsCollection>{{"QUENMARK-6.0", true}, {"B", false}}));
  ASSERT_TRUE(row.encrypted_pat.starts_with("cvenc:v2:"));
  EXPECT_EQ(db->credentials().decode(row.encrypted_pat), "my-pat");
  // A wrong key gives no value, not garbled text. Plaintext, keys and iv are all fixed, so this
  // outcome is the same on every run.
  EXPECT_EQ(decrypt_legacy_pat(cipher, iv, {"wrong"}), std::nullopt);

  // Set now: kept unless replacing is allowed.
  sql("UPDATE tfs_config SET server_url = 'http://mine'");
  r = run({file}, {}, false, {"key text"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tfs.skipped, 1);
  EXPECT_EQ(tfs_row().server_url, "http://mine");
  // Replacing without a usable token keeps the user's own token.
  const std::string mine = tfs_row().encrypted_pat;
  // With no keys the older token cannot be read. The address is still replaced, but the stored
  // token must stay exactly as it was, character for character.
  r = run({file}, {}, true, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tfs.imported, 1);
  EXPECT_EQ(tfs_row().server_url, "http://tfs:8080/tfs");
  EXPECT_EQ(tfs_row().encrypted_pat, mine);
}

TEST_F(LegacyImport, TfsRowFormTokenIsStoredAgainAndTheLastDatabaseWins) {
  const std::string v1 = CredentialCodec::encode_v1("row-pat");
  const auto a = legacy_db("chat.db",
      "CREATE TABLE tfs_config (id, server_url, encrypted_pat, status, latency, collections, default_project);"
      "INSERT INTO tfs_config VALUES (1, 'http://a', '" + v1 + "', NULL, 12, NULL, 'P');");
  const auto b = legacy_db("corvane.db",
      "CREATE TABLE tfs_config (id, server_url, encrypted_pat, status, latency, collections, default_project);"
      "INSERT INTO tfs_config VALUES (1, 'http://b', 'garbage', 'ok', NULL, '[{\"name\":\"C\",\"accessible\":true}]', NULL);");
  // Order decides here: b comes after a, so its address and status win. Its token cannot be
  // decoded, so the one from a survives, stored again in the current v2 form. Each file counts as
  // one import.
  auto r = run({a, b}, {}, true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->tfs.imported, 2);
  auto row = tfs_row();
  EXPECT_EQ(row.server_url, "http://b");
  EXPECT_EQ(row.status, "ok");
  ASSERT_TRUE(row.encrypted_pat.starts_with("cvenc:v2:"));  // the token of a, kept over b's undecodable one
  EXPECT_EQ(db->credentials().decode(row.encrypted_pat), "row-pat");

  // Without permission to replace, a configuration that is already set makes the file count as
  // skipped.
  r = run({a}, {}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tfs.skipped, 1);
  // No token anywhere in the registry's configurations.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM mcp_servers WHERE spec_json LIKE '%row-pat%'"), 0);
}

// Categories are matched by name and documents by address. The rows cover a blank title, a known
// address, a blank address and three links that are not web addresses.
TEST_F(LegacyImport, OnlineDocuments) {
  const auto file = legacy_db("chat.db", R"(
    CREATE TABLE online_doc_categories (id, name, sort_order, created_at);
    INSERT INTO online_doc_categories VALUES (1, 'Specs', 2, 1700000000000);
    INSERT INTO online_doc_categories VALUES (2, 'Mine', 1, NULL);
    INSERT INTO online_doc_categories VALUES (3, '  ', 0, NULL);
    CREATE TABLE online_docs (id, title, url, provider, doc_id, category_id, tags, last_content,
                              created_at, doc_owner_name, doc_create_name);
    INSERT INTO online_docs VALUES (1, ' ', 'https://docs.qq.com/doc/x', 'p', 'D1', 1, '["a"]', 'old text',
                                    '2024-03-04 05:06:07', 'Ann', '');
    INSERT INTO online_docs VALUES (2, 'dup', 'https://known', NULL, NULL, 2, NULL, NULL, 1700000000000, NULL, 7);
    INSERT INTO online_docs VALUES (3, 'no url', '  ', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    INSERT INTO online_docs VALUES (4, 'script', 'javascript:alert(1)', NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL);
    INSERT INTO online_docs VALUES (5, ' ', ' file:///etc/passwd', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    INSERT INTO online_docs VALUES (6, 'bare', 'docs.qq.com/doc/y', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
  )");
  sql("INSERT INTO online_document_categories (id, name) VALUES ('cur', 'Mine')");
  sql("INSERT INTO online_documents (id, title, url) VALUES ('d0', 'k', 'https://known')");
  ASSERT_TRUE(step(file, [this](auto& l, auto& c) { return import_legacy_online_documents(l, c, report); }).ok());
  // Five of the six documents are counted: one imported, one skipped and three failed. One of the
  // rows with a known or a blank address is therefore left out of the counts.
  EXPECT_EQ(report.online_documents.imported, 1);
  EXPECT_EQ(report.online_documents.skipped, 1);
  // Links that are no web address are refused one by one, each with a note naming it.
  EXPECT_EQ(report.online_documents.failed, 3);
  const std::string refused = "DOCUMENT_URL_NOT_WEB: 在线文档只支持以 http:// 或 https:// 开头的网页地址";
  // The notes keep row order. The fifth document has a blank title, so its note names the address
  // instead, with the leading space trimmed.
  EXPECT_THAT(report.errors, ::testing::ElementsAre(refused + "（未导入：script）",
                                                    refused + "（未导入：file:///etc/passwd）",
                                                    refused + "（未导入：bare）"));
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM online_documents WHERE url NOT LIKE 'http%'"), 0);
  // 'Specs' is added, 'Mine' joins the existing category and the blank name is ignored, which
  // leaves two.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM online_document_categories"), 2);
  EXPECT_EQ(sql_text("SELECT created_at FROM online_document_categories WHERE name = 'Specs'"), "2023-11-14 22:13:20");
  // The blank title falls back to the address, and the stored provider 'p' gives way to "tencent".
  // The empty creator name is left out of the metadata. The old cached text is kept together with
  // a warning that it may be out of date.
  EXPECT_EQ(sql_text("SELECT title || '|' || provider || '|' || provider_file_id || '|' || tags_json || '|' || "
                     "content || '|' || metadata_json || '|' || metadata_warning || '|' || created_at "
                     "FROM online_documents WHERE url = 'https://docs.qq.com/doc/x'"),
            "https://docs.qq.com/doc/x|tencent|D1|[\"a\"]|old text|{\"docOwnerName\":\"Ann\"}|"
            "从旧版迁移的历史缓存内容，可能已不是最新版本|2024-03-04 05:06:07");
  // The older numeric category id means nothing in the current database, so the document must
  // point at the new row; joining on the name proves the link was translated.
  EXPECT_EQ(sql_text("SELECT c.name FROM online_documents d JOIN online_document_categories c ON c.id = d.category_id "
                     "WHERE d.url = 'https://docs.qq.com/doc/x'"),
            "Specs");
  LegacySyncReport again;
  ASSERT_TRUE(step(file, [&](auto& l, auto& c) { return import_legacy_online_documents(l, c, again); }).ok());
  EXPECT_EQ(again.online_documents.imported, 0);
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM online_document_categories"), 2);
}

using corvane::test::FileMark;
FileMark mark(const fs::path& p) { return corvane::test::file_mark(p); }

// Takes the whole run through four states: no source to offer, a failure in the middle, two runs
// at once, and a recorded decision. The older file is checked against its mark to show that no run
// writes to it.
TEST_F(LegacyImport, ApplyImportsTheOfferedSourceOnceAndRecordsIt) {
  test::TempDir empty_root, data_root;
  fs::create_directories(empty_root.path());
  {
    // The inner scope closes the connection before the import looks at the file. This database has
    // no known table, so it exists but does not qualify as a source.
    auto c = db::Connection::open(empty_root.path() / "chat.db", db::OpenMode::read_write_create);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->execute_batch("CREATE TABLE other (x);").ok());
  }
  {
    auto c = db::Connection::open(data_root.path() / "chat.db", db::OpenMode::read_write_create);
    ASSERT_TRUE(c.ok());
    // The text 'bad' as category_id is what makes the document step fail, after sessions and
    // messages have already been written.
    ASSERT_TRUE(c->execute_batch(
        "CREATE TABLE chat_sessions (id, title, created_at, updated_at); INSERT INTO chat_sessions VALUES ('s', 't', 1, 2);"
        "CREATE TABLE chat_messages (id, session_id, role, content, created_at); INSERT INTO chat_messages VALUES ('m', 's', 'user', 'hi', 3);"
        "CREATE TABLE online_docs (id, title, url, provider, category_id); INSERT INTO online_docs VALUES (1, 't', 'http://d', NULL, 'bad');").ok());
  }
  LegacySourceScope scope;
  // Keeps MCP files installed on the machine out of the run, so the result depends only on the
  // folders made here.
  scope.roots.include_installed_mcp_files = false;
  scope.roots.roots = {empty_root.path()};
  auto none = await(apply_legacy_import(rt, *db, scope, false));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "No legacy Corvane data source found");

  // A step failing in the middle: what came before stays, and no decision is recorded.
  scope.roots.roots = {empty_root.path(), data_root.path()};
  const FileMark before = mark(data_root.path() / "chat.db");
  auto failed = await(apply_legacy_import(rt, *db, scope, false));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM messages WHERE id = 'm'"), 1);
  // Recording a decision for a failed run would mark the source as dealt with, though its
  // documents have not arrived.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM legacy_sync_state"), 0);
  EXPECT_EQ(mark(data_root.path() / "chat.db"), before);

  {
    auto c = db::Connection::open(data_root.path() / "chat.db", db::OpenMode::read_write);
    ASSERT_TRUE(c->execute_batch("UPDATE online_docs SET category_id = NULL;").ok());
  }
  // The repair changes the older file, so a new mark is needed for the final comparison.
  const FileMark fixed = mark(data_root.path() / "chat.db");
  // Two at once: they do not interleave, and what one brought the other skips.
  auto a = spawn(rt.executor(), apply_legacy_import(rt, *db, scope, false));
  auto b = spawn(rt.executor(), apply_legacy_import(rt, *db, scope, false));
  auto ra = await(a.join());
  auto rb = await(b.join());
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  ASSERT_TRUE(rb.ok()) << rb.error().text();
  // Either run may go first, so only the sums are fixed: one imports the document and the other
  // finds it there.
  EXPECT_EQ(ra->online_documents.imported + rb->online_documents.imported, 1);
  EXPECT_EQ(ra->online_documents.skipped + rb->online_documents.skipped, 1);
  EXPECT_EQ(ra->sessions.skipped + rb->sessions.skipped, 2);  // both came in the failed run
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM online_documents"), 1);

  // The report names the source it imported, and the decision is kept under that name.
  auto offered = find_offered_legacy_source(scope);
  ASSERT_TRUE(offered);
  EXPECT_EQ(ra->source_fingerprint, offered->inspection.fingerprint);
  // The fingerprint begins with the database's path, which shows that the second folder was chosen
  // although the unusable one was listed first.
  EXPECT_TRUE(ra->source_fingerprint.starts_with((data_root.path() / "chat.db").string() + ":"));
  EXPECT_EQ(sql_text("SELECT decision FROM legacy_sync_state WHERE source_fingerprint = '" +
                     ra->source_fingerprint + "'"),
            "completed");
  auto text = json::parse(ra->to_json_text());
  EXPECT_EQ(text.size(), 8u);
  EXPECT_EQ(text["sessions"].dump(), R"({"failed":0,"imported":0,"merged":0,"skipped":1})");
  // The older files are read only.
  EXPECT_EQ(mark(data_root.path() / "chat.db"), fixed);
}


// The import is many short database jobs: another job queued meanwhile runs between two of its
// pieces, and sees whole sessions written (the messages of a session go in one transaction),
// each session that received messages touched.
TEST_F(LegacyImport, OtherDatabaseJobsRunBetweenTheSessions) {
  // 20000 messages over 400 sessions make 50 each. Message i belongs to session 1 + i % 400, so
  // neighbouring rows belong to different sessions, and the importer has to gather a session's
  // messages before it can write them together.
  legacy_db("chat.db", R"(
    CREATE TABLE chat_sessions (id, title, created_at, updated_at);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
    INSERT INTO chat_sessions SELECT 's' || i, 't', 1, 2 FROM n;
    CREATE TABLE chat_messages (id, session_id, role, content, created_at);
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
    INSERT INTO chat_messages SELECT 'm' || i, 's' || (1 + i % 400), 'user', 'hi', 1700000000 + i FROM n;
  )");
  LegacySourceScope scope;
  scope.roots.include_installed_mcp_files = false;
  scope.roots.roots = {old.path()};
  auto import = spawn(rt.executor(), apply_legacy_import(rt, *db, scope, false));
  std::set<std::int64_t> seen;
  // Each pass queues one short counting job and waits for it, so the counts collected are those
  // visible between pieces of the import. A set is enough, since only distinct values matter.
  while (!import.is_finished()) {
    auto n = await(db->run([](db::Connection& c) { return c.query_i64("SELECT COUNT(*) FROM messages"); }));
    ASSERT_TRUE(n.ok());
    seen.insert(*n);
  }
  auto report = await(import.join());
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->messages.imported, 20000);
  // Counts of 0 and 20000 could come from before or after the writing and prove nothing, so only
  // values in between are kept.
  std::set<std::int64_t> partial;
  for (std::int64_t n : seen)
    if (n > 0 && n < 20000) partial.insert(n);
  EXPECT_FALSE(partial.empty()) << "no job ran while the history was being written";
  // Whole sessions of 50 are committed at once, so a count such as 120 would mean a session was
  // visible half written.
  for (std::int64_t n : partial) EXPECT_EQ(n % 50, 0) << "a session was seen half written";
  // Every older session had updated_at 2, which converts to this time. All of them received
  // messages, so none may still carry it.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM sessions WHERE updated_at = '1970-01-01 00:00:02'"), 0);
  // A session's messages stay in their order.
  EXPECT_EQ(sql_text("SELECT group_concat(id, ',') FROM (SELECT id FROM messages WHERE session_id = 's1' "
                     "ORDER BY rowid LIMIT 3)"),
            "m0,m400,m800");
}

TEST(LegacyDatabaseCopy, AWriteAheadLogIsReadFromAPrivateCopy) {
  // A database whose latest rows are still in its log, as an older release left it running,
  // in a folder that holds no index file: SQLite would have to create one there to read it.
  test::TempDir live, frozen;
  // The writer must stay open until the files are copied: closing the last connection would move
  // the log into the main file and delete it.
  auto writer = db::Connection::open(live.path() / "chat.db", db::OpenMode::read_write_create);
  ASSERT_TRUE(writer.ok());
  // Automatic checkpoints are turned off so that the table and both rows stay in the log, not in
  // the main file.
  ASSERT_TRUE(writer->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                    "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('a'), ('b');")
                  .ok());
  for (const char* name : {"chat.db", "chat.db-wal"}) fs::copy_file(live.path() / name, frozen.path() / name);
  const fs::path file = frozen.path() / "chat.db";
  const auto db_before = mark(file);
  const auto wal_before = mark(frozen.path() / "chat.db-wal");

  // Declared outside the block so the folder can be checked after the connection is gone.
  fs::path copy_dir;
  {
    // Tests run as root, for whom every folder is writable: the copy is asked for directly.
    auto conn = open_legacy_database(file, LegacyOpen::copy);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_TRUE(conn->reads_a_copy());
    // Both rows live only in the log, so a count of 2 proves the log was copied along with the
    // main file.
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sessions").value_or(-1), 2);
    for (const auto& e : fs::directory_iterator(frozen.path())) EXPECT_FALSE(e.path().string().ends_with("-shm")) << e.path();
    // The private folder is recognised by its name prefix and by the index file SQLite created
    // beside the copy while reading the log.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (e.path().filename().string().starts_with("corvane-legacy-") && fs::exists(e.path() / "chat.db-shm")) copy_dir = e.path();
    }
    EXPECT_FALSE(copy_dir.empty());
  }
  EXPECT_FALSE(fs::exists(copy_dir)) << "the copy outlived its connection";
  EXPECT_EQ(mark(file), db_before);
  EXPECT_EQ(mark(frozen.path() / "chat.db-wal"), wal_before);
  // Without a log nothing is copied in a writable folder.
  auto plain = open_legacy_database(live.path() / "none.db");
  EXPECT_FALSE(plain.ok());
  // The same file, still with its log beside it, is read in place when no copy is asked for and
  // the folder is writable.
  auto direct = open_legacy_database(file);
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(direct->reads_a_copy());
}

}  // namespace
}  // namespace corvane::services::legacy_import
