// The session commands as the window reaches them: looked up by name in the command table and
// run with an AppState that holds a real database.
#include <gtest/gtest.h>

#include "commands/context/app_state.h"
#include "commands/context/dialog_grants.h"
#include "commands/context/dispatcher.h"
#include "commands/session.h"
#include "core/json_strict.h"
#include "core/uuid.h"
#include "app/command_test_util.h"
#include "services/db/db_test_util.h"
#include "services/experts/session_binding.h"
#include "services/db/session_lifecycle.h"
#include "services/db/registry_records.h"
#include "services/db/session_store.h"
#include "support/test_util.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using services::test::TempDir;
using corvane::test::ScopedEnv;

class SessionCommands : public test::CommandTest {
 protected:
  // A failed call is recorded without ending the test and yields null JSON. Indexing that null by
  // key gives null again, so a later comparison merely fails, while get<std::string>() on it
  // throws.
  json ok(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : json();
  }
  // The mirror of ok(): an unexpected success is recorded with the answer it gave, and the empty
  // text returned then also fails the caller's comparison.
  std::string error(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok()) << name << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error().text();
  }
};

TEST_F(SessionCommands, CreateListRenameAndGet) {
  json created = ok("session_create");
  EXPECT_EQ(created["title"], "New Chat");
  EXPECT_TRUE(created["projectPath"].is_null());
  EXPECT_EQ(created["model"], "") << "no endpoints: no model";
  EXPECT_EQ(created["pinned"], false);
  const std::string id = created["id"].get<std::string>();
  EXPECT_TRUE(Uuid::parse(id).ok());
  EXPECT_TRUE(std::string(created["createdAt"]).ends_with("+00:00"));

  // An empty title is kept as given; only an omitted one becomes "New Chat". Without an expert the
  // project folder need not exist.
  json empty_title = ok("session_create", {{"title", ""}, {"project_path", "/no/such/dir"}});
  EXPECT_EQ(empty_title["title"], "");
  EXPECT_EQ(empty_title["projectPath"], "/no/such/dir");

  json list = ok("session_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(ok("session_update_title", {{"id", id}, {"title", "重命名"}}), json(nullptr));
  EXPECT_EQ(ok("session_get", {{"id", id}})["title"], "重命名");
  // For get and rename an unknown id is no error: both answer null. session_toggle_pin, by
  // contrast, reports a missing session.
  EXPECT_EQ(ok("session_get", {{"id", "unknown"}}), json(nullptr));
  EXPECT_EQ(ok("session_update_title", {{"id", "unknown"}, {"title", "x"}}), json(nullptr));
  // The keyword is the first two characters of the three-character title, so this checks a partial
  // match; the session with the empty title must stay out.
  EXPECT_EQ(ok("session_search", {{"keyword", "重命"}}).size(), 1u);
}

TEST_F(SessionCommands, ArgumentsAreReadWithTheShellTexts) {
  EXPECT_EQ(error("session_get"),
            "invalid args `id` for command `session_get`: command session_get missing required "
            "key id");
  EXPECT_EQ(error("session_get", {{"id", 5}}),
            "invalid args `id` for command `session_get`: invalid type: integer `5`, expected a "
            "string");
  // None of these is a 32-bit unsigned number: one is negative, one has a fraction, 4294967296 is
  // one past the largest value 4294967295, and one is null. Only the start of the text is compared
  // because the rest depends on the value.
  for (json bad : {json(-1), json(1.5), json(4294967296LL), json(nullptr)}) {
    std::string text = error("session_list_archived", {{"limit", bad}, {"offset", 0}});
    EXPECT_TRUE(text.starts_with("invalid args `limit` for command `session_list_archived`: "))
        << text;
  }
  EXPECT_TRUE(error("session_archive", {{"id", "x"}, {"require_empty_queue", "yes"}})
                  .starts_with("invalid args `require_empty_queue`"));
  // Null for this optional flag is accepted as if it were left out, unlike the null limit above,
  // and the archiving goes through.
  EXPECT_EQ(ok("session_archive",
               {{"id", ok("session_create")["id"]}, {"require_empty_queue", nullptr}})["archivedAt"]
                .is_string(),
            true);
}

TEST_F(SessionCommands, PagesPinArchiveRestoreAndDelete) {
  // The two paths differ only in the trailing slash and count as one project, so the page below
  // finds both sessions.
  const std::string a = ok("session_create", {{"project_path", "/work/Repo"}})["id"].get<std::string>();
  const std::string b = ok("session_create", {{"project_path", "/work/Repo/"}})["id"].get<std::string>();
  ok("session_create", {{"project_path", "/work/repo"}});  // another folder: case counts
  json page =
      ok("session_list_paginated", {{"project_path", "/work/Repo"}, {"limit", 10}, {"offset", 0}});
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["sessions"].size(), 2u);
  EXPECT_EQ(page["limit"], 10);
  // This spelling differs in case from all three stored paths, so it matches none of them.
  EXPECT_EQ(ok("session_list_paginated",
               {{"project_path", "/WORK/repo"}, {"limit", 10}, {"offset", 0}})["total"],
            0);

  // Two sessions were created after this one, yet once pinned it leads the list.
  EXPECT_EQ(ok("session_toggle_pin", {{"id", a}})["pinned"], true);
  EXPECT_EQ(ok("session_list")[0]["id"], a);
  EXPECT_EQ(error("session_toggle_pin", {{"id", "nope"}}), "Session not found: nope");

  EXPECT_TRUE(ok("session_archive", {{"id", b}})["archivedAt"].is_string());
  // A limit of 0 is raised to 1, and the answer reports the limit used, not the one asked for. The
  // page therefore still holds the archived session.
  json archived = ok("session_list_archived", {{"limit", 0}, {"offset", 0}});
  EXPECT_EQ(archived["limit"], 1);
  EXPECT_EQ(archived["sessions"][0]["id"], b);
  EXPECT_TRUE(ok("session_restore", {{"id", b}})["archivedAt"].is_null());

  // The input is written straight into the table, so the session has a pending entry without
  // anything being sent. The draft repeats the ids of its row.
  sql("INSERT INTO session_inputs (input_id, session_id, status, draft_json) VALUES ('i', '" + b +
      "', 'pending', '{\"inputId\":\"i\",\"sessionId\":\"" + b +
      "\",\"content\":\"x\",\"config\":{}}')");
  // The same session was archived above without the flag. With the flag set, one pending input is
  // enough to refuse.
  EXPECT_EQ(error("session_archive", {{"id", b}, {"require_empty_queue", true}}),
            "QUEUE_INPUTS_PENDING: 会话仍有待发或待核对输入");
  EXPECT_EQ(error("session_archive", {{"id", "nope"}, {"require_empty_queue", true}}),
            "QUEUE_SESSION_UNAVAILABLE");

  // A checkpoint that is not closed makes the session count as running. Deleting it and moving it
  // to another project are then refused with the same error.
  sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, "
      "checkpoint_json) VALUES ('r', '" +
      a + "', 'ri', 'running', '{}')");
  EXPECT_EQ(error("session_delete", {{"id", a}}), services::kSessionRunActive);
  EXPECT_EQ(error("session_update_project_path", {{"id", a}, {"project_path", "/x"}}),
            services::kSessionRunActive);
  // The row stays and only its phase changes, so it is the phase, not the presence of a
  // checkpoint, that blocked the deletion.
  sql("UPDATE session_run_checkpoints SET phase = 'closed'");
  EXPECT_EQ(ok("session_delete", {{"id", a}}), json(nullptr));
  EXPECT_EQ(ok("session_get", {{"id", a}}), json(nullptr));
  EXPECT_EQ(ok("session_delete", {{"id", a}}), json(nullptr)) << "an unknown id is no error";
}

TEST_F(SessionCommands, CreationChoosesModelsAndChecksExperts) {
  // One connected endpoint with a single active model, which is also its default. With it stored,
  // a creation that names no model gets "m1" instead of the empty model seen without endpoints.
  auto endpoint = services::ApiEndpoint::read_json(parse_json_strict(R"({"id":"E","name":"E",
      "url":"https://api","status":"connected","models":[{"id":"m1","name":"M",
      "contextWindow":1,"isActive":true}],"defaultModel":"m1","defaultSubagentModel":""})")
                                                       .value())
                      .value();
  ASSERT_TRUE(rt.block_on(state.db->save_endpoint(endpoint)).ok());
  json made = ok("session_create");
  EXPECT_EQ(made["model"], "m1");
  // A model the endpoint does not have is refused; it is not silently replaced by the default.
  EXPECT_EQ(error("session_create", {{"endpoint_id", "E"}, {"model", "gone"}}),
            "所选端点或模型已不可用，请重新选择");
  EXPECT_EQ(ok("session_list").size(), 1u) << "a refused creation writes nothing";

  EXPECT_EQ(error("session_create", {{"expert_id", "x"}, {"project_path", "/"}}),
            "专家配置不存在，请重新选择");
  TempDir project;
  // The snapshot's folder is compared with this text further down, so it has to be canonical: a
  // temporary folder may itself be reached through a symbolic link.
  const std::string dir = std::filesystem::canonical(project.path()).string();
  // Three profiles for three outcomes: "ex" needs a skill that is not there, "ok" needs nothing,
  // and "bad" lacks most fields and cannot be read.
  sql(R"(INSERT INTO expert_profiles VALUES
      ('ex', '', '{"id":"ex","projectPath":"","name":"n","role":"","skillIds":["s1"],"mcpIds":[],"rules":""}'),
      ('ok', '', '{"id":"ok","projectPath":"","name":"n","role":"","skillIds":[],"mcpIds":[],"rules":""}'),
      ('bad', '', '{"id":"bad","skillIds":[]}'))");
  EXPECT_EQ(error("session_create", {{"expert_id", "bad"}, {"project_path", "/"}}), "专家配置损坏");
  // The skill of "ex" is missing here too, but the project is asked for first. The next call
  // supplies the project and so reaches the skill check.
  EXPECT_EQ(error("session_create", {{"expert_id", "ex"}}), "专家会话必须选择项目");
  EXPECT_EQ(error("session_create", {{"expert_id", "ex"}, {"project_path", dir}}),
            "Skill 已不存在：s1");
  // An expert session needs an existing folder, whereas a plain session accepts any path text.
  EXPECT_EQ(error("session_create", {{"expert_id", "ok"}, {"project_path", "/no/such"}}),
            "项目目录不存在");
  json expert = ok("session_create", {{"expert_id", "ok"}, {"project_path", dir + "/."}});
  EXPECT_EQ(expert["projectPath"], dir + "/.") << "the session keeps the caller's text";
  // Read back from the database, so the check covers the stored snapshot and not the command's
  // answer.
  auto binding = rt.block_on(services::experts::get_session_binding(*state.db, expert["id"].get<std::string>()));
  ASSERT_TRUE(binding.ok() && binding->expert.has_value());
  EXPECT_EQ(binding->expert->project_path, dir) << "the snapshot carries the normalised folder";

  // Every field is filled in, so the refusals below come from the missing project and the missing
  // expert, not from the shape of the reference.
  const json fallback = {{"sourceSessionTitle", "t"}, {"targetExpertName", "n"}};
  const json ref = {{"version", 1},          {"handoffId", "h"}, {"sourceSessionId", "s"},
                    {"targetExpertId", "x"}, {"summary", ""},    {"fallback", fallback},
                    {"createdAt", "t"}};
  EXPECT_EQ(error("session_create", {{"handoff_reference", ref}}), "Expert 交接必须选择项目")
      << "the project is asked for first, even without an expert";
  EXPECT_EQ(error("session_create", {{"handoff_reference", ref}, {"project_path", dir}}),
            "Expert 交接必须选择目标 Expert");
  // An array fails while the arguments are read, before the project is asked for.
  EXPECT_TRUE(error("session_create", {{"handoff_reference", json::array({1, 2})}})
                  .starts_with("invalid args `handoff_reference`"));

  // An expert session stays in its project.
  const std::string eid = expert["id"].get<std::string>();
  // The trailing slash still names the bound folder, so this is no move and is accepted.
  EXPECT_EQ(ok("session_update_project_path", {{"id", eid}, {"project_path", dir + "/"}}),
            json(nullptr));
  TempDir other;
  EXPECT_EQ(
      error("session_update_project_path", {{"id", eid}, {"project_path", other.path().string()}}),
      "专家会话已绑定项目，请在目标项目新建会话");
  EXPECT_EQ(error("session_update_project_path", {{"id", "nope"}, {"project_path", "/"}}),
            "会话不存在");
  // This session has no expert, so it may move, even to a folder that does not exist.
  EXPECT_EQ(ok("session_update_project_path", {{"id", made["id"]}, {"project_path", "/gone"}}),
            json(nullptr));
  EXPECT_EQ(ok("session_get", {{"id", made["id"]}})["projectPath"], "/gone");
}

TEST_F(SessionCommands, ExportGoesOnlyWhereTheUserMayWrite) {
  TempDir home;
  std::filesystem::create_directories(home.path() / "Downloads");
  // Both variables point into the temporary folder, so the places an export may write to are
  // resolved there and not in the real home.
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / ".config").string());
  const std::string id = ok("session_create", {{"title", "导出"}})["id"].get<std::string>();
  const std::string markdown = ok("session_export_markdown", {{"id", id}}).get<std::string>();
  EXPECT_TRUE(markdown.starts_with("# 导出\n\n**导出时间：** "));

  const auto target = home.path() / "Downloads" / "导出.md";
  // The old file is made longer than the export. If it were overwritten without being truncated,
  // its tail would remain and the size check below would fail. Sizes are compared, not texts,
  // because the document contains its export time.
  std::ofstream(target) << "old content that is longer than the new document"
                        << std::string(500, 'x');
  EXPECT_EQ(ok("session_export_to_file", {{"id", id}, {"file_path", target.string()}}),
            json(nullptr));
  EXPECT_TRUE(services::test::read_file(target).starts_with("# 导出\n"));
  EXPECT_EQ(services::test::read_file(target).size(), markdown.size());

  // The home folder itself is not allowed, although Downloads inside it is.
  EXPECT_EQ(
      error("session_export_to_file", {{"id", id}, {"file_path", (home.path() / "x.md").string()}}),
      services::kExportPathNotAllowed);
  EXPECT_EQ(error("session_export_to_file", {{"id", id}, {"file_path", "relative.md"}}),
            services::kExportPathNotAllowed);
  // A path the user chose in the save dialog may lie anywhere, once.
  state.dialog_grants = std::make_unique<commands::DialogGrants>();
  // The grant names exactly the path that was refused above.
  state.dialog_grants->grant(home.path() / "x.md");
  EXPECT_EQ(ok("session_export_to_file",
               {{"id", id}, {"file_path", (home.path() / "x.md").string()}}),
            json(nullptr));
  EXPECT_TRUE(services::test::read_file(home.path() / "x.md").starts_with("# 导出\n"));
  // The same path is refused again, so the first export used up the grant. Removing the file also
  // lets the link check below show that nothing recreated it.
  std::filesystem::remove(home.path() / "x.md");
  EXPECT_EQ(
      error("session_export_to_file", {{"id", id}, {"file_path", (home.path() / "x.md").string()}}),
      services::kExportPathNotAllowed);
  // This path lies under Downloads and passes the path check; the error comes from the write,
  // because the parent folder is missing.
  EXPECT_EQ(
      error("session_export_to_file",
            {{"id", id}, {"file_path", (home.path() / "Downloads" / "no" / "x.md").string()}}),
      "Failed to write file: No such file or directory (os error 2)");
  // The link sits in an allowed folder but points to a missing file outside it. Writing through
  // the link would create that file.
  std::filesystem::create_symlink(home.path() / "x.md", home.path() / "Downloads" / "link.md");
  EXPECT_TRUE(error("session_export_to_file",
                    {{"id", id}, {"file_path", (home.path() / "Downloads" / "link.md").string()}})
                  .starts_with("Failed to write file:"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "x.md")) << "a link is never followed";
  EXPECT_EQ(error("session_export_to_file",
                  {{"id", "nope"}, {"file_path", (home.path() / "Downloads" / "n.md").string()}}),
            "Session not found");
}

}  // namespace
}  // namespace corvane::app
