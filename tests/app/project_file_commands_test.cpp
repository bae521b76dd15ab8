// The project file commands as the window reaches them: request records and their argument
// errors, the cached listing and its invalidation, the editor's read and checked save with a
// conflict after an outside change, searching, watching, chat links and the plain file
// commands' path limits.
#include <gtest/gtest.h>

#include <fstream>

#include "app/command_test_util.h"
#include "core/hash.h"
#include "services/db/db_test_util.h"
#include "services/project_files/native_drops.h"
#include "services/project_files/project_file_state.h"
#include "support/recording_sink.h"

namespace corvane::app {
namespace project_file_commands_test {

using nlohmann::json;
using services::test::TempDir;
namespace fs = std::filesystem;
namespace pf = services::project_files;

// Changes the disk behind the commands' back, so cached listings are not told. Missing parent
// folders are made and existing content is replaced. Binary mode keeps line ends as given, and the
// temporary stream is closed at the end of the statement, so the next command sees every byte.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Fixture with a small project, Demo, that holds src/main.rs and README.md. It is not registered
// as an open project, which matters to the plain file commands and not to the project_file ones.
class ProjectFileCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    test::CommandTest::SetUp();
    // New state objects for each test, so that nothing remembered about files or watches carries
    // over from one test to the next.
    state.project_files = std::make_shared<pf::ProjectFileState>();
    state.project_file_watch = std::make_shared<pf::ProjectFileWatchState>();
    // Events end up in a recorder; the last test casts this pointer back to read them.
    state.events = std::make_unique<corvane::test::RecordingSink>();
    // Resolved first, because replies such as absolutePath are compared with paths built from this
    // root.
    root = fs::canonical(folders.path()) / "Demo";
    write(root / "src" / "main.rs", "fn main() {}\n");
    write(root / "README.md", "# Demo\n");
  }
  // Ends the watches while the runtime can still run the task and before the temporary folder is
  // destroyed with the fixture.
  void TearDown() override { rt.block_on(state.project_file_watch->stop_all()); }
  json ok(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : json();
  }
  std::string error(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok()) << name << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error().text();
  }
  // Some commands take one record under the key request, others take their arguments directly.
  // This wraps the record for the first kind.
  json request(json r) { return json{{"request", std::move(r)}}; }
  TempDir folders;
  fs::path root;
};

TEST_F(ProjectFileCommands, ListingRequestsAndTheCache) {
  // Without a depth the listing stays at the top level: src reports that it has children, but they
  // are null and not an empty list.
  json top = ok("project_file_list", request({{"projectRoot", root.string()}}));
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0]["name"], "src");
  EXPECT_EQ(top[0]["hasMoreChildren"], true);
  EXPECT_TRUE(top[0]["children"].is_null());
  // The elements are not key and value pairs, so the braces build a JSON array, and the fields are
  // read by position.
  json deep = ok("project_file_list", request({root.string(), nullptr, true, false, 9}));
  EXPECT_EQ(deep[0]["children"][0]["path"], "src/main.rs") << "the positional form, depth 4";
  // A depth of 0 gives the same listing as leaving the depth out.
  EXPECT_EQ(ok("project_file_list", request({{"projectRoot", root.string()}, {"depth", 0}})), top);

  EXPECT_NE(error("project_file_list", request({{"projectRoot", root.string()}, {"depth", -1}}))
                .find("invalid args `request` for command `project_file_list`"),
            std::string::npos);
  // 2.0 is a whole number but is stored as a floating-point value, and the depth has to be an
  // integer.
  EXPECT_NE(error("project_file_list", request({{"projectRoot", root.string()}, {"depth", 2.0}}))
                .find("invalid args"),
            std::string::npos);
  EXPECT_NE(error("project_file_list", request({{"path", ""}})).find("projectRoot"), std::string::npos);
  // These two requests are well formed, so the refusals come from looking at the path: one names a
  // file, the other climbs out of the root.
  EXPECT_EQ(error("project_file_list", request({{"projectRoot", root.string()}, {"path", "README.md"}})),
            "Project path is not a directory");
  EXPECT_EQ(error("project_file_list", request({{"projectRoot", root.string()}, {"path", ".."}})),
            "Project path resolves outside project root");

  // Served from the cache until something drops it.
  write(root / "outside-change.txt", "x");
  // Three entries exist on disk by now, but the one written from outside is not yet seen.
  EXPECT_EQ(ok("project_file_list", request({{"projectRoot", root.string()}})).size(), 2u);
  ok("project_file_save", request({{"projectRoot", root.string()}, {"path", "new.txt"}, {"content", "n"}}));
  // The save dropped the cached listing, so both new files show up together: src, README.md,
  // outside-change.txt and new.txt.
  EXPECT_EQ(ok("project_file_list", request({{"projectRoot", root.string()}})).size(), 4u);
}

TEST_F(ProjectFileCommands, EditorReadAndCheckedSaveWithAConflict) {
  json read = ok("project_file_read", {{"project_root", root.string()}, {"path", "src/main.rs"}});
  EXPECT_EQ(read["content"], "fn main() {}\n");
  // Taken before the outside change, so it describes content that is no longer on disk when the
  // first save is tried.
  const std::string revision = read["revision"].get<std::string>();
  write(root / "src" / "main.rs", "changed by another program\n");
  json conflict = ok("project_file_save_checked",
                     request({{"projectRoot", root.string()}, {"path", "src/main.rs"},
                              {"content", "mine\n"}, {"expectedRevision", revision}}));
  // A conflict is a normal reply with a status, not a command error, so callers must look at the
  // status before they treat the file as saved.
  EXPECT_EQ(conflict["status"], "conflict");
  EXPECT_EQ(conflict["reason"], "modified");
  // The revision reported by the conflict is accepted as the next expected one, so overwriting the
  // outside change needs no further read.
  json saved = ok("project_file_save_checked",
                  request({{"projectRoot", root.string()}, {"path", "src/main.rs"},
                           {"content", "mine\n"}, {"expectedRevision", conflict["currentRevision"]}}));
  EXPECT_EQ(saved["status"], "saved");
  // The saved revision equals the one a fresh read gives, so an editor can go on saving with it.
  EXPECT_EQ(ok("project_file_read", {{"project_root", root.string()}, {"path", "src/main.rs"}})["revision"],
            saved["revision"]);
  // Without an expected revision the request is refused, so this command cannot be used to save
  // unchecked.
  EXPECT_NE(error("project_file_save_checked",
                  request({{"projectRoot", root.string()}, {"path", "a"}, {"content", "x"}}))
                .find("expectedRevision"),
            std::string::npos);
  json b64 = ok("project_file_read_base64", {{"project_root", root.string()}, {"path", "README.md"}});
  EXPECT_EQ(b64["mimeType"], "text/markdown");

  // The replies keep their records' keys in field order.
  const commands::CommandEntry* entry = commands::find_command(commands::command_table(), "project_file_save_checked");
  // The text handler is called directly because a json object sorts its keys. Sorted,
  // currentRevision would come first; the reply must start with status.
  ASSERT_TRUE(entry && entry->text_handler);
  // The revision given does not match the file, so this leads to the conflict reply, whose three
  // keys are then checked in order.
  auto text = rt.block_on(entry->text_handler(
      state, commands::CommandContext{"main"},
      request({{"projectRoot", root.string()}, {"path", "src/main.rs"}, {"content", "x"},
               {"expectedRevision", "stale"}})));
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_TRUE(text->text.starts_with(R"({"status":"conflict","reason":"modified","currentRevision":)"))
      << text->text;
}

// A name that is not UTF-8 is listed with rawPath, which every request takes back.
TEST_F(ProjectFileCommands, RawPathsNameFilesThatAreNotUtf8) {
  // The byte 0xff cannot occur in UTF-8. The dot after it also ends the hex escape, so the name is
  // one such byte between bad and .txt.
  write(root / "bad\xff.txt", "x");
  json listed = ok("project_file_list", request({{"projectRoot", root.string()}}));
  json bad;
  // Finds the entry by its rawPath key, since its shown name cannot be written here as the same
  // bytes. If none has the key, the assertion below prints the whole listing.
  for (const json& n : listed)
    if (n.contains("rawPath")) bad = n;
  ASSERT_TRUE(bad.is_object()) << listed.dump();
  const std::string shown = bad["path"].get<std::string>(), raw = bad["rawPath"].get<std::string>();
  // Commands with direct arguments spell the key raw_path, while request records spell it rawPath.
  // Both take the value from the listing unchanged.
  json read = ok("project_file_read",
                 {{"project_root", root.string()}, {"path", shown}, {"raw_path", raw}});
  EXPECT_EQ(read["content"], "x");
  EXPECT_EQ(read["entry"]["rawPath"], raw);
  json reference = ok("project_file_build_chat_reference",
                      {{"project_root", root.string()}, {"path", shown}, {"raw_path", raw}});
  EXPECT_EQ(reference["type"], "projectFile");
  // The shown path is correct here, yet the call is refused: a raw path that cannot be decoded is
  // an error and does not fall back to the other one.
  EXPECT_NE(error("project_file_build_chat_reference",
                  {{"project_root", root.string()}, {"path", shown}, {"raw_path", "not base64"}})
                .find("Invalid project path"),
            std::string::npos);
  ok("project_file_save", request({{"projectRoot", root.string()}, {"path", shown},
                                   {"content", "y"}, {"rawPath", raw}}));
  // Read back under the original bytes, to show that the save reached the existing file and did
  // not create one under the shown name.
  EXPECT_EQ(corvane::test::read_file(root / "bad\xff.txt"), "y");
  json renamed = ok("project_file_rename", request({{"projectRoot", root.string()}, {"path", shown},
                                                    {"newName", "good.txt"}, {"rawPath", raw}}));
  EXPECT_EQ(renamed["path"], "good.txt");
  // The new name is valid UTF-8, so the plain path is enough and the extra key is gone.
  EXPECT_FALSE(renamed.contains("rawPath"));
  EXPECT_NE(error("project_file_delete", request({{"projectRoot", root.string()}, {"path", "x"},
                                                  {"rawPath", "not base64"}}))
                .find("Invalid project path"),
            std::string::npos);
}

TEST_F(ProjectFileCommands, CreateRenameDeleteAndSearch) {
  // The path is the containing folder and the name comes separately. For a rename the path is the
  // file itself, and the new name keeps it in the same folder.
  json created = ok("project_file_create", request({{"projectRoot", root.string()}, {"path", "src"},
                                                    {"name", "lib.rs"}, {"kind", "file"}}));
  EXPECT_EQ(created["path"], "src/lib.rs");
  json renamed = ok("project_file_rename", request({{"projectRoot", root.string()},
                                                    {"path", "src/lib.rs"}, {"newName", "util.rs"}}));
  EXPECT_EQ(renamed["path"], "src/util.rs");
  EXPECT_TRUE(ok("project_file_delete", request({{"projectRoot", root.string()}, {"path", "src/util.rs"}}))
                  .is_null());

  // The word occurs in the file name main.rs and in its one line of code, which gives one match of
  // each kind. README.md has neither.
  json found = ok("project_file_search", request({{"projectRoot", root.string()}, {"query", "main"}}));
  EXPECT_EQ(found["filenameMatchCount"], 1);
  EXPECT_EQ(found["contentMatchCount"], 1);
  EXPECT_EQ(found["contentGroups"][0]["language"], "rust");
  // A query of blanks is answered without an error even though the root does not exist.
  EXPECT_EQ(ok("project_file_search", request({{"projectRoot", "/nowhere"}, {"query", "  "}}))["truncated"],
            false);
  // The reply text keeps every record's keys in their own order.
  const commands::CommandEntry* entry = commands::find_command(commands::command_table(), "project_file_search");
  ASSERT_TRUE(entry && entry->text_handler);
  auto text = rt.block_on(entry->text_handler(
      state, commands::CommandContext{"main"}, request({{"projectRoot", root.string()}, {"query", "main"}})));
  ASSERT_TRUE(text.ok());
  // Columns count from 1 and the end is exclusive: in fn main() {} the m is at column 4, and the
  // four letters end before column 8.
  EXPECT_EQ(text->text,
            R"({"filenameMatches":[{"path":"src/main.rs","name":"main.rs"}],"filenameMatchCount":1,)"
            R"("contentGroups":[{"path":"src/main.rs","name":"main.rs","language":"rust","matches":[)"
            R"({"line":1,"startColumn":4,"endColumn":8,"preview":"fn main() {}","beforeLines":null,)"
            R"("afterLines":null,"previewStartColumn":1}]}],"contentMatchCount":1,"truncated":false})");
}

TEST_F(ProjectFileCommands, WatchStartAndStop) {
  EXPECT_TRUE(ok("project_file_watch_start", {{"project_root", root.string()}}).is_null());
  EXPECT_TRUE(ok("project_file_watch_start", {{"project_root", root.string() + "/"}}).is_null());
  // The two spellings, with and without the slash, count towards the same folder, so it has two
  // registrations.
  EXPECT_EQ(rt.block_on(state.project_file_watch->registrations(root)), 2u);
  EXPECT_EQ(error("project_file_watch_start", {{"project_root", (root / "README.md").string()}}),
            "Project root is not a directory");
  EXPECT_EQ(error("project_file_watch_start", {{"project_root", (root / "nope").string()}}),
            "No such file or directory (os error 2)");
  // Two starts need two stops: the first leaves one registration, the second ends the watch, and
  // the third finds nothing and still succeeds.
  ok("project_file_watch_stop", {{"project_root", root.string()}});
  ok("project_file_watch_stop", {{"project_root", root.string()}});
  ok("project_file_watch_stop", {{"project_root", root.string()}});
  EXPECT_EQ(rt.block_on(state.project_file_watch->watched_folders()), 0u);
}

TEST_F(ProjectFileCommands, ChatLinksAdmitOutsideFilesForTheirProjectOnly) {
  TempDir elsewhere;
  // Resolved, because the commands below must return exactly this text.
  const fs::path notes = fs::canonical(elsewhere.path()) / "plan.md";
  write(notes, "# plan\n");
  // The session ties chat links to Demo: file_prepare_open gets only a session id and a path, and
  // takes the project from this row.
  sql("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES "
      "('s1', 't', '" + root.string() + "', 'm', datetime('now'), datetime('now'))");
  // A file inside the project keeps its relative path; the full one comes in a separate field.
  json inside = ok("file_prepare_open", {{"session_id", "s1"}, {"path", "src/main.rs"}});
  EXPECT_EQ(inside["path"], "src/main.rs");
  EXPECT_EQ(inside["absolutePath"], (root / "src/main.rs").string());
  // This has to come before the link is opened. The same read succeeds below, which shows that
  // file_prepare_open is what admits the file.
  EXPECT_EQ(error("project_file_read", {{"project_root", root.string()}, {"path", notes.string()}}),
            "此项目尚未打开该外部文件，请重新点击聊天中的文件路径");
  json outside = ok("file_prepare_open", {{"session_id", "s1"}, {"path", notes.string()}});
  EXPECT_EQ(outside["path"], notes.string());
  json read = ok("project_file_read", {{"project_root", root.string()}, {"path", notes.string()}});
  EXPECT_EQ(read["content"], "# plan\n");
  EXPECT_EQ(read["entry"]["path"], notes.string());
  EXPECT_EQ(error("file_prepare_open", {{"session_id", "nope"}, {"path", "x"}}), "no_session");
  // A relative path that climbs out is refused, although an absolute path to an outside file was
  // accepted above.
  EXPECT_EQ(error("file_prepare_open", {{"session_id", "s1"}, {"path", "../x"}}), "invalid_path");
}

TEST_F(ProjectFileCommands, PlainFileCommandsReachOnlyOpenProjects) {
  TempDir elsewhere;
  write(elsewhere.path() / "secret.txt", "s");
  EXPECT_EQ(error("file_read", {{"path", (elsewhere.path() / "secret.txt").string()}}),
            "PATH_NOT_ALLOWED: 只能访问已打开项目或专家团队资料中的文件");
  // The folder belongs to the fixture's project, but without a project_open there is no row for
  // it, so it is refused just like the unrelated folder before.
  EXPECT_EQ(error("file_write", {{"path", (root / "x.txt").string()}, {"content", "x"}}),
            "PATH_NOT_ALLOWED: 只能访问已打开项目或专家团队资料中的文件")
      << "not an open project yet";
  ok("project_open", {{"path", root.string()}, {"name", "Demo"}});
  EXPECT_EQ(ok("file_read", {{"path", (root / "README.md").string()}}), "# Demo\n");
  // The folders a and a/b do not exist yet and are made by the write.
  EXPECT_TRUE(ok("file_write", {{"path", (root / "a/b/c.txt").string()}, {"content", "c"}}).is_null());
  EXPECT_EQ(ok("file_read", {{"path", (root / "a/b/c.txt").string()}}), "c");
  // Folders still to be made may not climb out of the project they start in.
  const std::string climbing = (root / "new" / ".." / ".." / "escaped.txt").string();
  // From Demo/new the first step up leads to Demo and the second to its parent, so the file would
  // land beside the project. The folder new does not exist, so the path has to be judged without
  // asking the disk to resolve it.
  EXPECT_EQ(error("file_write", {{"path", climbing}, {"content", "x"}}),
            "PATH_NOT_ALLOWED: 只能访问已打开项目或专家团队资料中的文件");
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "escaped.txt"));
  // Present on disk but not expected in the listing below.
  write(root / ".env", "e");
  json listed = ok("file_list", {{"dir_path", root.string() + "/"}});
  std::vector<std::string> names;
  for (const json& e : listed) names.push_back(e["name"].get<std::string>());
  // Folders come before files. There is also no new folder and no x.txt, so the refused writes
  // left nothing behind.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "src", "README.md"}));
  // The folder was passed with a trailing slash, and the joined path still has a single one.
  EXPECT_EQ(listed[2]["path"], root.string() + "/README.md");
  // A file is a valid subject here and is reported as not a directory. A missing path is an error,
  // not a reply with exists set to false.
  EXPECT_EQ(ok("project_info", {{"path", (root / "README.md").string()}}),
            (json{{"path", (root / "README.md").string()}, {"exists", true}, {"isDir", false}}));
  EXPECT_EQ(error("project_info", {{"path", (root / "none").string()}}),
            "Path error: No such file or directory (os error 2)");
  EXPECT_EQ(error("open_project_in_explorer", {{"path", (root / "README.md").string()}}),
            "项目路径不存在或已移动，请重新打开该项目。");
}

TEST_F(ProjectFileCommands, ANativeDropIsReadOnceByItsId) {
  // Set here because the fixture's set-up does not create it; the commands below find registered
  // drops through it.
  state.native_file_drops = std::make_shared<pf::NativeFileDrops>();
  write(root / "notes.md", "# hi");
  const std::string id = state.native_file_drops->register_drop({(root / "notes.md").string()});
  json files = ok("lumidex_read_dropped_files", {{"drop_id", id}});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "notes.md");
  EXPECT_EQ(files[0]["mimeType"], "text/markdown");
  // The four bytes of # hi split into three, which give IyBo, and one, which gives aQ== with its
  // padding.
  EXPECT_EQ(files[0]["base64"], "IyBoaQ==");
  EXPECT_EQ(error("lumidex_read_dropped_files", {{"drop_id", id}}), "拖入已失效，请重新拖入")
      << "a drop is read once";

  // A failed read consumes the drop too.
  const std::string folder = state.native_file_drops->register_drop({(root / "src").string()});
  // The refusal names the folder without its full path. The next call gets the expired message
  // instead, so the id was used up although no file was returned.
  EXPECT_EQ(error("lumidex_read_dropped_files", {{"drop_id", folder}}), "请拖入普通文件：src");
  EXPECT_EQ(error("lumidex_read_dropped_files", {{"drop_id", folder}}), "拖入已失效，请重新拖入");
  EXPECT_NE(error("lumidex_read_dropped_files", json::object()).find("drop_id"), std::string::npos);
}

TEST_F(ProjectFileCommands, ProjectSkillListWithAndWithoutPluginSkills) {
  // A template with a placeholder in capitals, so the search below finds it and not the name key
  // in front of it.
  const std::string md = "---\nname: NAME\ndescription: d\n---\n";
  // Writes a SKILL.md whose folder and name field agree. The 4 is the length of the placeholder.
  auto skill = [&](const std::string& dir, const std::string& name) {
    std::string text = md;
    text.replace(text.find("NAME"), 4, name);
    write(root / dir / name / "SKILL.md", text);
  };
  skill(".claude/skills", "review");
  skill(".codex/skills", "plugged");
  fs::create_directories(root / ".codex/skills/plugged/.claude-plugin");

  // Sorted by name: plugged comes before review although they lie in different skill folders. The
  // first one also holds a .claude-plugin folder, which marks it as a plugin's skill.
  const json all = json::array(
      {{{"name", "plugged"}, {"description", "d"}, {"relativePath", ".codex/skills/plugged/SKILL.md"}},
       {{"name", "review"}, {"description", "d"}, {"relativePath", ".claude/skills/review/SKILL.md"}}});
  EXPECT_EQ(ok("project_skill_list", {{"project_root", root.string()}}), all) << "key absent";
  // Null and false mean the same as leaving the key out, so plugin skills are hidden only on an
  // explicit true.
  for (const json& flag : {json(nullptr), json(false)})
    EXPECT_EQ(ok("project_skill_list", {{"project_root", root.string()}, {"standalone_only", flag}}), all)
        << flag;
  EXPECT_EQ(ok("project_skill_list", {{"project_root", root.string()}, {"standalone_only", true}}),
            json::array({all[1]}));

  // The reply text keeps each skill's keys in order.
  const commands::CommandEntry* entry = commands::find_command(commands::command_table(), "project_skill_list");
  ASSERT_TRUE(entry && entry->text_handler);
  auto text = rt.block_on(entry->text_handler(
      state, commands::CommandContext{"main"}, {{"project_root", root.string()}, {"standalone_only", true}}));
  ASSERT_TRUE(text.ok());
  // As a sorted json object description would come first, so the order is checked on the text
  // itself.
  EXPECT_EQ(text->text,
            R"([{"name":"review","description":"d","relativePath":".claude/skills/review/SKILL.md"}])");

  EXPECT_EQ(error("project_skill_list", {{"project_root", (root / "missing").string()}}),
            "当前项目路径无效");
  // An existing folder without skills gives an empty list, while a missing one is an error.
  EXPECT_EQ(ok("project_skill_list", {{"project_root", (root / "src").string()}}), json::array());
}

TEST_F(ProjectFileCommands, AnAnnouncedNativeDropIsReadByTheEventsId) {
  state.native_file_drops = std::make_shared<pf::NativeFileDrops>();
  write(root / "a.txt", "A");
  // The cast relies on the set-up having put a RecordingSink there; with another sink type it
  // would be undefined.
  auto& sink = static_cast<corvane::test::RecordingSink&>(*state.events);
  // Registers the paths and emits one event in a single step, so the id has to be taken from the
  // event and not from a return value.
  pf::announce_native_drop(*state.native_file_drops, sink, {(root / "a.txt").string()}, 10, 20);
  const auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 1u);
  // The second part of the recorded pair is the event's JSON text.
  const json event = json::parse(texts[0].second);
  EXPECT_EQ(event["position"], (json{{"x", 10.0}, {"y", 20.0}}));
  // The id from the event works like one returned by register_drop. The file holds the single byte
  // A, which encodes to QQ==.
  json files = ok("lumidex_read_dropped_files", {{"drop_id", event["id"]}});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["base64"], "QQ==");
}

}  // namespace project_file_commands_test
}  // namespace corvane::app
