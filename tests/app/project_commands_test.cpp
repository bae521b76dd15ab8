// The project list commands as the window reaches them, on a real database and real folders.
#include <gtest/gtest.h>

#include <fstream>

#include "app/command_test_util.h"
#include "services/db/db_test_util.h"

namespace corvane::app {
namespace project_commands_test {

using nlohmann::json;
using services::test::TempDir;

// Fixture with two real folders, Demo and Other, and helpers that go through the commands or
// straight to the database. Tests use SQL to set up states that the commands would not produce on
// demand, such as old timestamps, and to read columns the replies do not carry.
class ProjectCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    test::CommandTest::SetUp();
    // The path is made canonical because a temporary folder can lie behind a symbolic link. The
    // relocate test compares a stored project key with this text, and an unresolved path could
    // differ from it.
    demo = std::filesystem::canonical(folders.path()).string() + "/Demo";
    std::filesystem::create_directories(demo);
    other = std::filesystem::canonical(folders.path()).string() + "/Other";
    std::filesystem::create_directories(other);
    // A path that exists but is not a directory, for the refusals of project_open.
    std::ofstream(folders.path() / "file.txt") << "x";
  }
  // Runs a command that should succeed. A failure is reported with its text but does not end the
  // test; the caller then gets a null value.
  json ok(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : json();
  }
  // The reverse of ok: expects a refusal and returns its text, or an empty string if the command
  // succeeded.
  std::string error(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok()) << name << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error().text();
  }
  // Keeps the order of the reply, which is what the pin and newest-first checks compare.
  std::vector<std::string> list_paths() {
    std::vector<std::string> out;
    for (const json& p : ok("project_list")) out.push_back(p["path"].get<std::string>());
    return out;
  }
  // The old updated_at is fixed, and the agent session id is derived from the id: session a gets
  // acp-a. The relocate test relies on that to see whether the value was kept or cleared.
  void session(const std::string& id, const std::string& project_path, bool archived = false) {
    sql("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at, "
        "acp_session_id, archived_at) VALUES ('" + id + "', 't', '" + project_path +
        "', 'm', datetime('now'), '2020-01-01 00:00:00', 'acp-" + id + "', " +
        (archived ? "datetime('now')" : "NULL") + ")");
  }
  // Path and key are separate parameters so that a row can match a project by one of them and not
  // the other.
  void artifact(const std::string& id, const std::string& path, const std::string& key,
                const std::string& rel) {
    sql("INSERT INTO artifacts (id, project_path, project_key, relative_path, kind, title, "
        "created_at, updated_at) VALUES ('" + id + "', '" + path + "', '" + key + "', '" + rel +
        "', 'markdown', 't', datetime('now'), datetime('now'))");
  }
  // Returns the first column of the first row as text. NULL, a missing row and a failed query also
  // become strings, so every outcome can be compared directly. The column is read as text, which
  // is why the count queries cast their result.
  std::string scalar(const std::string& query) {
    // The job holds its own copy of the query, so it does not depend on the caller's string
    // wherever the database runs it.
    auto job = [query](services::db::Connection& c) -> Result<std::string> {
      auto r = c.query_row<std::string>(
          query, {}, [](const services::db::Row& row) -> Result<std::string> {
            if (row.is_null(0)) return std::string("NULL");
            return row.text(0);
          });
      if (!r) return std::move(r).error();
      return r->value_or("<no row>");
    };
    auto r = rt.block_on(state.db->run(std::move(job)));
    return r ? *r : r.error().text();
  }

  TempDir folders;
  std::string demo, other;
};

TEST_F(ProjectCommands, OpenListAndPinOrder) {
  EXPECT_EQ(ok("project_list"), json::array());
  // An empty path, a missing folder and a regular file are refused with one message, which ends
  // with the path as it was given.
  for (const std::string& bad : {std::string(""), demo + "/missing",
                                (folders.path() / "file.txt").string()})
    EXPECT_EQ(error("project_open", {{"path", bad}, {"name", "x"}}),
              "Path does not exist or is not a directory: " + bad);
  EXPECT_EQ(ok("project_list"), json::array()) << "no row written";

  json opened = ok("project_open", {{"path", demo}, {"name", "Demo"}});
  EXPECT_EQ(opened["path"], demo);
  EXPECT_EQ(opened["name"], "Demo");
  EXPECT_TRUE(opened["lastOpenedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(opened["metadata"].is_null());
  EXPECT_EQ(opened["pinned"], false);
  EXPECT_TRUE(opened["pinnedAt"].is_null());
  ok("project_open", {{"path", other}, {"name", "Other"}});
  // Both projects may have been opened within the same second, so Other is moved back to 2020 to
  // make the order certain.
  sql("UPDATE projects SET last_opened_at = '2020-01-01 00:00:00' WHERE path = '" + other + "'");
  EXPECT_EQ(list_paths(), (std::vector<std::string>{demo, other})) << "newest open first";

  // Other now has the older time but the pin, so its move to the front shows that the pin outranks
  // the time.
  json pinned = ok("project_toggle_pin", {{"path", other}});
  EXPECT_EQ(pinned["pinned"], true);
  EXPECT_TRUE(pinned["pinnedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(list_paths(), (std::vector<std::string>{other, demo})) << "pinned first";
  EXPECT_EQ(error("project_toggle_pin", {{"path", "/nope"}}), "Project not found: /nope");

  // Opening a pinned project again unpins it and clears its metadata.
  sql("UPDATE projects SET metadata = '{\"a\":1}' WHERE path = '" + other + "'");
  json again = ok("project_open", {{"path", other}, {"name", "Renamed"}});
  EXPECT_EQ(again["pinned"], false);
  // Both rows were opened in the same second or in two; their order is not the point here.
  json row;
  // Looked up by path instead of by position, because the order is open here. If nothing matches,
  // row stays null and the assertion below stops the test.
  for (const json& r : ok("project_list"))
    if (r["path"] == other) row = r;
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["name"], "Renamed");
  EXPECT_EQ(row["pinned"], false);
  EXPECT_TRUE(row["metadata"].is_null());
  EXPECT_TRUE(row["pinnedAt"].is_null());
  // The list gives the stored form, such as 2020-01-01 00:00:00, which is 10 + 1 + 8 = 19
  // characters. The reply to project_open carries an offset instead, so the two texts differ in
  // shape.
  EXPECT_EQ(row["lastOpenedAt"].get<std::string>().size(), 19u) << "datetime('now') text";

  // Demo was not pinned, so the first toggle pins it, despite the variable's name, and the second
  // one takes the pin off and clears its time.
  json unpinned = ok("project_toggle_pin", {{"path", demo}});
  EXPECT_EQ(unpinned["pinned"], true);
  unpinned = ok("project_toggle_pin", {{"path", demo}});
  EXPECT_EQ(unpinned["pinned"], false);
  EXPECT_TRUE(unpinned["pinnedAt"].is_null());
  EXPECT_EQ(error("project_open", {{"path", demo}}),
            "invalid args `name` for command `project_open`: command project_open missing "
            "required key name");
}

TEST_F(ProjectCommands, DeleteRemovesEveryMatchingSessionAndOnlyItsOwnRow) {
  ok("project_open", {{"path", demo}, {"name", "Demo"}});
  // The trailing slash makes a second project row for the same folder, because rows are kept by
  // the text of the path.
  ok("project_open", {{"path", demo + "/"}, {"name", "Demo slash"}});
  // Sessions a, b and c name Demo in three spellings: plain, with a slash, and with a //?/ prefix
  // while archived. Session d only shares the beginning of the text, so a prefix match would
  // wrongly take it along.
  session("a", demo);
  session("b", demo + "/");
  session("c", "//?/" + demo, /*archived=*/true);
  session("d", demo + "2");
  session("e", other);
  // Written out by hand because the helper always sets a project path, and f must have none.
  sql("INSERT INTO sessions (id, title, model, created_at, updated_at) VALUES "
      "('f', 't', 'm', datetime('now'), datetime('now'))");
  // Belongs to session a, so it has to disappear together with that session.
  sql("INSERT INTO messages (id, session_id, role, content, created_at) VALUES "
      "('m1', 'a', 'user', 'hi', datetime('now'))");
  artifact("x1", demo, "k-other", "a.md");   // by path text
  artifact("x2", "/elsewhere", demo, "b.md");  // by key
  artifact("x3", other, other, "c.md");

  json ids = ok("project_delete", {{"path", demo}});
  // Sorted first, so the check does not depend on the order in which the command lists the ids.
  std::vector<std::string> got = ids.get<std::vector<std::string>>();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"})) << "archived too; Demo2 is another";
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM sessions ORDER BY id)"), "d,e,f");
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM messages"), "0");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM artifacts"), "x3");
  EXPECT_EQ(list_paths(), (std::vector<std::string>{demo + "/"})) << "the other spelling stays";
  // A path without a row answers with an empty list, unlike project_toggle_pin, which reports that
  // the project was not found.
  EXPECT_EQ(ok("project_delete", {{"path", "/never/opened"}}), json::array());
}

TEST_F(ProjectCommands, RelocateMovesSessionsPinAndArtifacts) {
  ok("project_open", {{"path", demo}, {"name", "Demo"}});
  ok("project_toggle_pin", {{"path", demo}});
  sql("UPDATE projects SET metadata = 'm' WHERE path = '" + demo + "'");
  session("a", demo);
  session("b", demo + "/", /*archived=*/true);
  session("e", other);
  artifact("x1", demo, demo, "a.md");

  EXPECT_EQ(error("project_relocate_path",
                  {{"old_path", demo}, {"new_path", other + "/none"}, {"name", "N"}}),
            "新项目路径不存在或不是目录");
  EXPECT_EQ(error("project_relocate_path",
                  {{"old_path", "/nope"}, {"new_path", other}, {"name", "N"}}),
            "Project not found: /nope");
  EXPECT_EQ(scalar("SELECT acp_session_id FROM sessions WHERE id = 'a'"), "acp-a")
      << "a refusal changes nothing";

  // The same text writes nothing.
  json same = ok("project_relocate_path", {{"old_path", demo}, {"new_path", demo}, {"name", "N"}});
  // The name N was passed, yet the row still says Demo: with equal paths the existing row is
  // returned as it is.
  EXPECT_EQ(same["name"], "Demo");
  EXPECT_EQ(scalar("SELECT acp_session_id FROM sessions WHERE id = 'a'"), "acp-a");

  const std::string moved_to = other + "/";  // as the window sent it
  json moved =
      ok("project_relocate_path", {{"old_path", demo}, {"new_path", moved_to}, {"name", "New"}});
  EXPECT_EQ(moved["path"], moved_to);
  EXPECT_EQ(moved["name"], "New");
  EXPECT_EQ(moved["pinned"], true);
  EXPECT_EQ(moved["metadata"], "m");
  EXPECT_EQ(list_paths(), (std::vector<std::string>{moved_to}));
  // Session b was archived and had the old path with a slash, and it moves like a. Both lose their
  // agent session id.
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(scalar(std::string("SELECT project_path FROM sessions WHERE id = '") + id + "'"),
              moved_to);
    EXPECT_EQ(scalar(std::string("SELECT acp_session_id FROM sessions WHERE id = '") + id + "'"),
              "NULL");
  }
  // Session e already belonged to the target folder, so it is not a moved session and keeps its
  // id.
  EXPECT_EQ(scalar("SELECT acp_session_id FROM sessions WHERE id = 'e'"), "acp-e");
  // The path column keeps the slash that was sent, while the key is the resolved folder without
  // it: .../Other/ beside .../Other.
  EXPECT_EQ(scalar("SELECT project_path || '|' || project_key FROM artifacts"),
            moved_to + "|" + other)
      << "artifacts carry the key of the canonical new folder";
  // The helper wrote this column without an offset, so the ending shows that the move updated it.
  EXPECT_TRUE(scalar("SELECT updated_at FROM artifacts").ends_with("+00:00"));
}

TEST_F(ProjectCommands, RelocateOntoAnExistingRowTakesTheMovedState) {
  ok("project_open", {{"path", demo}, {"name", "Demo"}});
  ok("project_toggle_pin", {{"path", demo}});
  // The target now has its own unpinned row named Other. After the move a single row remains, with
  // the name that was passed and the pin that came from Demo.
  ok("project_open", {{"path", other}, {"name", "Other"}});
  json moved =
      ok("project_relocate_path", {{"old_path", demo}, {"new_path", other}, {"name", "Given"}});
  EXPECT_EQ(moved["name"], "Given");
  EXPECT_EQ(moved["pinned"], true);
  EXPECT_FALSE(moved["pinnedAt"].is_null());
  EXPECT_EQ(list_paths(), (std::vector<std::string>{other}));
}

}  // namespace project_commands_test
}  // namespace corvane::app
