// The artifact commands through /ipc: a page of the real window server calls the real
// dispatcher over a real database file and a real project folder with links inside and out of
// it, files at the size limit, text that is not UTF-8 and a FIFO; the change event reaches the
// main window's page and no other page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/artifacts.h"
#include "core/runtime.h"
#include "services/artifacts/artifacts.h"
#include "services/db/project_identity.h"
#include "window_ipc_test.h"

namespace corvane::app {
namespace artifact_commands_test {

using nlohmann::json;
namespace fs = std::filesystem;
namespace art = services::artifacts;

// Runs the artifact commands against one window server with two connected pages. ipc() sends a
// command and gives back its JSON answer, which error_of() turns into an error text, "" meaning
// success; main_ and other_ are then read for the events that reached them. Sessions s1 and s2
// share one project folder and "bare" has none, so a test can tell what belongs to the project
// from what belongs to a session.
class ArtifactIpc : public test::WindowIpcTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion returns only from the function it stands in, so the base SetUp can fail
    // and still come back here. Without this check the lines below would use a state that was not
    // built.
    if (HasFatalFailure()) return;
    // The data folder is resolved first because it may itself lie behind a link. Tests compare
    // projectPath and project_key with project_.string(), which matches only when that text is
    // already the resolved path.
    project_ = fs::canonical(data.path()) / "project";
    outside_ = fs::canonical(data.path()) / "outside";
    fs::create_directories(project_);
    fs::create_directories(outside_);
    add_session("s1", project_.string());
    add_session("s2", project_.string());
    add_session("bare", std::nullopt);

    ASSERT_NO_FATAL_FAILURE(start_window_server());
    ASSERT_FALSE(other_.open(server_.port(), server_.token()));
    // A round trip on each page makes sure both connections are in place.
    ASSERT_TRUE(ipc("artifact_list", {{"session_id", "s1"}}).is_array());
    // This page is called directly, so the reply is still in its envelope; a reply without "ok"
    // counts as a failure.
    ASSERT_TRUE(other_.call(++id_, "artifact_list", {{"session_id", "s1"}}).value("ok", false));
  }
  // Returns the answer unchecked, a record or an error, so that tests of refusals can use it too.
  json register_file(const std::string& path, const std::string& title = "Plan",
                     const std::string& session = "s1") {
    return ipc("artifact_register",
               {{"session_id", session}, {"relative_path", path}, {"title", title}});
  }
  // The registered record of `path` (the test fails when registration does).
  json registered(const std::string& path, const std::string& title = "Plan") {
    json r = register_file(path, title);
    EXPECT_EQ(error_of(r), "") << path;
    return r;
  }
  // An answer that is not an array is recorded as a failure and becomes an empty list, so the
  // caller's size check fails instead of the conversion throwing.
  std::vector<json> listed(const std::string& session = "s1") {
    json r = ipc("artifact_list", {{"session_id", session}});
    EXPECT_TRUE(r.is_array()) << r.dump();
    return r.is_array() ? r.get<std::vector<json>>() : std::vector<json>{};
  }
  // Counts the rows of all projects straight from the table, which shows rows that a session's
  // listing leaves out. A failed query gives -1, which no expected count can equal.
  std::int64_t rows() {
    auto job = [](services::db::Connection& c) { return c.query_i64("SELECT COUNT(*) FROM artifacts"); };
    auto n = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }
  // Bundles the parts for tests that call the service functions without the dispatcher. The event
  // sink is passed as a raw pointer and stays owned by state.
  art::ArtifactServices services() { return {state.db, state.runtime, state.events.get()}; }

  // The two folders are siblings, so a link from project_ into outside_ leaves the project root.
  fs::path project_, outside_;
  corvane::test::IpcPage other_;
};

TEST_F(ArtifactIpc, RegistrationChecksThePathTheFileAndTheTitleInOrder) {
  // 1,048,576 bytes is the largest file accepted: exact.md has just that size and registers, while
  // big.md has one byte more and is refused as too large.
  const std::string mib(1'048'576, 'a');
  test::write_file(project_ / "docs/Plan.MD", "# Plan\n");
  test::write_file(project_ / "notes.txt", "notes\n");
  test::write_file(project_ / "README", "# readme\n");
  test::write_file(project_ / ".md", "# hidden\n");
  fs::create_directories(project_ / "docs.md");
  test::write_file(project_ / "exact.md", mib);
  test::write_file(project_ / "big.md", mib + "a");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here a line feed follows it, so the
  // text is not valid.
  test::write_file(project_ / "latin1.md", "caf\xe9\n");
  // The explicit length 5 covers '#', the space, 'x' and two control bytes. This is valid UTF-8,
  // so it is refused for its control characters and gets another error than latin1.md.
  test::write_file(project_ / "binary.md", std::string("# x\x01\x02", 5));
  test::write_file(project_ / "empty.md", "");
  test::write_file(outside_ / "secret.md", "# secret\n");
  // A relative target is resolved from the link's own folder, so this leads to project_/notes.txt.
  // The link's name ends in .md but its target's does not, and the refusal shows that the target's
  // name decides.
  fs::create_symlink("notes.txt", project_ / "plan.md");
  fs::create_symlink(outside_ / "secret.md", project_ / "out.md");
  fs::create_symlink("docs/Plan.MD", project_ / "inside.md");
  // A blocking open for reading would wait here for a writer that does not come, so code that
  // opened the file before looking at its type would hang the test.
  ASSERT_EQ(::mkfifo((project_ / "pipe.md").c_str(), 0600), 0);
  // This device has no end, so reading it to the end would not finish. The link also leads out of
  // the project.
  fs::create_symlink("/dev/zero", project_ / "zero.md");

  const std::string title200(200, 'T');
  struct Case {
    std::string path, title;
    std::string expect;  // the stored relative path, or the error text
    bool ok;
  };
  // Accepted paths are stored in one form: "docs\Plan.MD" gets a forward slash and
  // "./docs/./Plan.MD" loses its dots, both giving "docs/Plan.MD" with the letter case kept. "."
  // and blanks come down to an empty path. Titles may have 200 characters, 201 are refused, and a
  // title of blanks, the wide space U+3000 included, counts as empty.
  const Case cases[] = {
      {"docs\\Plan.MD", "  Plan  ", "docs/Plan.MD", true},
      {"./docs/./Plan.MD", "Plan", "docs/Plan.MD", true},
      {"inside.md", "Plan", "docs/Plan.MD", true},  // a link inside: the file it names
      {"exact.md", title200, "exact.md", true},
      {"empty.md", "Plan", "empty.md", true},
      {"notes.txt", "Plan", std::string(art::kOnlyMarkdown), false},
      {"README", "Plan", std::string(art::kOnlyMarkdown), false},
      {".md", "Plan", std::string(art::kOnlyMarkdown), false},
      {"plan.md", "Plan", std::string(art::kOnlyMarkdown), false},  // a link to notes.txt
      {".", "Plan", std::string(art::kPathEmpty), false},
      {"   ", "Plan", std::string(art::kPathEmpty), false},
      {"../x.md", "Plan", "Project path resolves outside project root", false},
      {"C:\\x.md", "Plan", "Project path must be relative", false},
      {"/x.md", "Plan", "Project path must be relative", false},
      {"docs.md", "Plan", std::string(art::kPathNotFile), false},
      {"big.md", "Plan", std::string(art::kFileTooLarge), false},
      {"latin1.md", "Plan", std::string(art::kFileUnavailable), false},
      {"binary.md", "Plan", std::string(art::kNotMarkdownText), false},
      {"out.md", "Plan", std::string(art::kFileUnavailable), false},  // a link out of the project
      {"missing.md", "Plan", std::string(art::kFileUnavailable), false},
      {"pipe.md", "Plan", std::string(art::kFileUnavailable), false},  // never opened
      {"zero.md", "Plan", std::string(art::kFileUnavailable), false},
      {"exact.md", title200 + "T", std::string(art::kTitleLength), false},
      {"exact.md", " \t\u3000 ", std::string(art::kTitleLength), false},
      {"notes.txt", "", std::string(art::kOnlyMarkdown), false},  // the path's error first
  };
  // The cases share one database, so the accepted ones add up for the counts after the loop.
  for (const auto& c : cases) {
    json r = register_file(c.path, c.title);
    if (c.ok) {
      EXPECT_EQ(error_of(r), "") << c.path;
      EXPECT_EQ(r.value("relativePath", ""), c.expect) << c.path;
    } else {
      EXPECT_EQ(error_of(r), c.expect) << c.path;
    }
  }
  // Three spellings of docs/Plan.MD are one artifact; the title was trimmed.
  const std::vector<json> all = listed();
  // Five cases are accepted, but three of them name docs/Plan.MD; with exact.md and empty.md that
  // makes three artifacts.
  ASSERT_EQ(all.size(), 3u);
  // The table agrees with the listing, so the refused cases left no hidden rows.
  EXPECT_EQ(rows(), 3);
  for (const json& a : all)
    if (a["relativePath"] == "docs/Plan.MD") EXPECT_EQ(a["title"], "Plan");

  // Without a project every command answers the same.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"artifact_register", {{"session_id", "bare"}, {"relative_path", "exact.md"}, {"title", "t"}}},
           {"artifact_list", {{"session_id", "bare"}}},
           {"artifact_open", {{"session_id", "bare"}, {"artifact_id", "x"}}},
           {"artifact_mark_opened", {{"session_id", "nobody"}, {"relative_path", "exact.md"}}}})
    EXPECT_EQ(error_of(ipc(cmd, args)), art::kSessionHasNoProject) << cmd;

  // A project folder that is gone.
  fs::rename(project_, data.path() / "gone");
  // The session still holds the old path. exact.md was accepted above, so the missing folder is
  // the only reason for this refusal.
  EXPECT_EQ(error_of(register_file("exact.md")), art::kProjectUnavailable);
}

TEST_F(ArtifactIpc, TheRecordCarriesItsThirteenKeysInOrder) {
  test::write_file(project_ / "plan.md", "# Plan\n");
  // The command is called directly to get its answer as text. Key order is part of what is
  // checked, and a plain nlohmann::json value would have sorted the keys by name.
  auto text = rt.block_on(commands::artifact_register(
      state, commands::CommandContext{"main"},
      {{"session_id", "s1"}, {"relative_path", "plan.md"}, {"title", "Plan"}}));
  ASSERT_TRUE(text.ok()) << text.error().text();
  // ordered_json keeps the keys in the order of the text, which makes the comparison below
  // meaningful.
  auto record = nlohmann::ordered_json::parse(text->text);
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectPath", "projectKey", "relativePath", "kind",
                                            "role", "title", "originSessionId", "createdAt",
                                            "updatedAt", "lastOpenedAt", "availability",
                                            "availabilityMessage"}));
  EXPECT_EQ(record["projectPath"], project_.string());
  EXPECT_EQ(record["projectKey"], services::project_key(project_.string()));
  EXPECT_EQ(record["kind"], "markdown");
  EXPECT_EQ(record["role"], "result");
  EXPECT_EQ(record["originSessionId"], "s1");
  EXPECT_TRUE(record["lastOpenedAt"].is_null());
  EXPECT_EQ(record["availability"], "available");
  EXPECT_TRUE(record["availabilityMessage"].is_null());
}

TEST_F(ArtifactIpc, TheListingReportsEachFileAsItIsNowAndOpeningsReorderIt) {
  const char* const names[] = {"gone.md", "binary.md", "escaped.md", "latin.md", "dir.md", "pipe.md", "kept.md"};
  // All seven files are valid Markdown when they are registered. Six are then changed on disk
  // without any command, so a changed availability must come from looking at the file during the
  // listing.
  for (const char* name : names) test::write_file(project_ / name, std::string("# ") + name + "\n");
  std::map<std::string, std::string> ids;
  for (const char* name : names)
    ids[name] = registered(name)["id"].get<std::string>();
  test::write_file(outside_ / "x.md", "# outside\n");
  fs::remove(project_ / "gone.md");
  // The length is given because the first byte is zero: as a C string this would be empty, and an
  // empty file is valid Markdown here.
  test::write_file(project_ / "binary.md", std::string("\x00\x01\x02", 3));
  fs::remove(project_ / "escaped.md");
  fs::create_symlink(outside_ / "x.md", project_ / "escaped.md");
  test::write_file(project_ / "latin.md", "caf\xe9\n");
  fs::remove(project_ / "dir.md");
  fs::create_directories(project_ / "dir.md");
  fs::remove(project_ / "pipe.md");
  ASSERT_EQ(::mkfifo((project_ / "pipe.md").c_str(), 0600), 0);  // never opened, so no hang

  // Only a file that is not there is "missing". A folder or binary content in its place is no
  // longer Markdown, while a link out of the project, broken UTF-8 and a FIFO share the unsafe
  // message.
  std::map<std::string, std::pair<std::string, json>> expected = {
      {"gone.md", {"missing", art::kFileMissing}},
      {"binary.md", {"unreadable", art::kNoLongerMarkdown}},
      {"escaped.md", {"unreadable", art::kFileUnsafe}},
      {"latin.md", {"unreadable", art::kFileUnsafe}},
      {"dir.md", {"unreadable", art::kNoLongerMarkdown}},
      {"pipe.md", {"unreadable", art::kFileUnsafe}},
      {"kept.md", {"available", nullptr}},
  };
  std::vector<json> all = listed();
  ASSERT_EQ(all.size(), expected.size());
  for (const json& a : all) {
    // at() throws for a path that is not in the map, so an unexpected artifact fails the test;
    // operator[] would quietly add an entry.
    const auto& [availability, message] = expected.at(a["relativePath"].get<std::string>());
    EXPECT_EQ(a["availability"], availability) << a["relativePath"];
    EXPECT_EQ(a["availabilityMessage"], message) << a["relativePath"];
  }
  EXPECT_EQ(listed("s2"), all) << "every session of the project sees the same artifacts";

  // Opening answers the record as it is and records nothing.
  json gone = ipc("artifact_open", {{"session_id", "s1"}, {"artifact_id", ids["gone.md"]}});
  EXPECT_EQ(gone["availability"], "missing");
  EXPECT_TRUE(gone["lastOpenedAt"].is_null());
  EXPECT_EQ(error_of(ipc("artifact_open", {{"session_id", "s1"}, {"artifact_id", "no-such-id"}})),
            art::kUnavailableForProject);
  test::write_file(outside_ / "o.md", "# other\n");
  add_session("elsewhere", outside_.string());
  json foreign = register_file("o.md", "Other", "elsewhere");
  ASSERT_EQ(error_of(foreign), "");
  // The id exists but belongs to another project, and the answer is the same as for an unknown id.
  EXPECT_EQ(error_of(ipc("artifact_open", {{"session_id", "s1"}, {"artifact_id", foreign["id"]}})),
            art::kUnavailableForProject);

  // Marking: the exact stored path only; "." touches nothing.
  const std::string oldest = all.back()["relativePath"].get<std::string>();
  EXPECT_EQ(ipc("artifact_mark_opened", {{"session_id", "s1"}, {"relative_path", "KEPT.md"}}), false);
  EXPECT_EQ(ipc("artifact_mark_opened", {{"session_id", "s1"}, {"relative_path", "."}}), false);
  // A path that climbs out of the project is an error, whereas a well-formed path without an
  // artifact just answers false.
  EXPECT_EQ(error_of(ipc("artifact_mark_opened", {{"session_id", "s1"}, {"relative_path", "../kept.md"}})),
            "Project path resolves outside project root");
  EXPECT_EQ(ipc("artifact_mark_opened", {{"session_id", "s1"}, {"relative_path", oldest}}), true);
  all = listed();
  EXPECT_EQ(all.front()["relativePath"], oldest);
  EXPECT_TRUE(all.front()["lastOpenedAt"].is_string());

  // The project folder gone: the artifacts are found by the stored path's key, all missing.
  fs::rename(project_, data.path() / "moved");
  all = listed();
  ASSERT_EQ(all.size(), expected.size());
  // The project's message replaces those of the single files: gone.md no longer says that its file
  // is missing.
  for (const json& a : all) EXPECT_EQ(a["availabilityMessage"], art::kProjectDirUnavailable);
}

TEST_F(ArtifactIpc, ASessionStoredUnderALinkListsTheArtifactsOfTheFolderItLeadsTo) {
  // Artifacts kept under the link's own key from when it was a folder of its own.
  const fs::path link = fs::canonical(data.path()) / "link";
  // At first this is a real folder, so old.md is registered under the key of this very path. Only
  // then is the folder replaced by a link of the same name, while the stored path of session "via"
  // stays as it was.
  fs::create_directories(link);
  test::write_file(link / "old.md", "# Old\n");
  add_session("via", link.string());
  ASSERT_EQ(error_of(register_file("old.md", "Old", "via")), "");
  fs::remove_all(link);
  fs::create_directory_symlink(project_, link);
  test::write_file(project_ / "plan.md", "# Plan\n");
  registered("plan.md");

  const std::vector<json> via = listed("via");
  ASSERT_EQ(via.size(), 1u);
  // The key is taken from the folder the link leads to, so "via" sees the artifact registered
  // through s1, and old.md is not listed.
  EXPECT_EQ(via[0]["relativePath"], "plan.md");
  EXPECT_EQ(via[0]["projectKey"], services::project_key(project_.string()));
  EXPECT_EQ(via[0]["availability"], "available");
  EXPECT_EQ(via, listed("s1"));
  EXPECT_EQ(rows(), 2) << "the old row stays under its own key";
}

TEST_F(ArtifactIpc, AProjectMovedBeforeTheTransactionStoresNothing) {
  test::write_file(project_ / "plan.md", "# Plan\n");
  auto s = services();
  // This makes the checks and returns a prepared registration; the row is written by
  // store_artifact_registration, which takes that value over.
  auto prepared = rt.block_on(art::register_artifact(s, "s1", std::nullopt, "plan.md", "Plan",
                                                     art::ArtifactRole::result));
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  // The project is moved between the checks and the write.
  fs::create_directories(data.path() / "elsewhere");
  // The new folder exists, so the refusal below comes from the change of project and not from a
  // missing folder.
  Status moved = rt.block_on(state.db->update_session_project_path("s1", (data.path() / "elsewhere").string()));
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  auto stored = rt.block_on(art::store_artifact_registration(s, std::move(*prepared)));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().text(), art::kSessionProjectChanged);
  EXPECT_EQ(rows(), 0);

  // With the project the caller expected: another key or another root is refused, valid file
  // or not.
  for (const art::ExpectedProject& expected :
       {art::ExpectedProject{project_.string(), services::project_key(project_.string())},
        art::ExpectedProject{(data.path() / "elsewhere").string(), "other-key"}}) {
    auto refused = rt.block_on(art::register_artifact(s, "s2", expected, "plan.md", "Plan",
                                                      art::ArtifactRole::result));
    if (expected.key == "other-key") {
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().text(), art::kOwningProjectChanged);
    } else {
      EXPECT_TRUE(refused.ok()) << refused.error().text();
    }
  }
  fs::rename(project_, data.path() / "gone");
  auto gone = rt.block_on(art::register_artifact(
      s, "s2", art::ExpectedProject{project_.string(), services::project_key(project_.string())},
      "plan.md", "Plan", art::ArtifactRole::result));
  ASSERT_FALSE(gone.ok());
  // With an expected project, a folder that is gone counts as a changed owner; a plain
  // registration through the command answers kProjectUnavailable in the same situation.
  EXPECT_EQ(gone.error().text(), art::kOwningProjectChanged);
}

TEST_F(ArtifactIpc, ChangesAreAnnouncedToTheMainWindowOnly) {
  test::write_file(project_ / "plan.md", "# Plan\n");
  json record = registered("plan.md");
  const json changed = {{"event", "artifacts://changed"},
                        {"payload", {{"projectKey", record["projectKey"]}, {"artifactId", record["id"]}}}};
  // The whole list is compared, so a second event or an extra payload member would fail as well.
  EXPECT_EQ(events_until_marker(main_), std::vector<json>{changed});
  EXPECT_EQ(events_until_marker(other_), std::vector<json>{});

  EXPECT_EQ(ipc("artifact_mark_opened", {{"session_id", "s1"}, {"relative_path", "plan.md"}}), true);
  // Of the four calls here only the first records an opening. This one differs from the stored
  // path by one capital letter and finds nothing, and opening and listing just read, so a single
  // event is expected.
  EXPECT_EQ(ipc("artifact_mark_opened", {{"session_id", "s1"}, {"relative_path", "Plan.md"}}), false);
  EXPECT_EQ(ipc("artifact_open", {{"session_id", "s1"}, {"artifact_id", record["id"]}})["id"], record["id"]);
  (void)ipc("artifact_list", {{"session_id", "s1"}});
  EXPECT_EQ(events_until_marker(main_), std::vector<json>{changed}) << "one per recorded opening";
  EXPECT_EQ(events_until_marker(other_), std::vector<json>{});
}

}  // namespace artifact_commands_test
}  // namespace corvane::app
