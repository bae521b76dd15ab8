// The skill draft commands through /ipc: a page of the real window server drafts a project skill
// from a registered Markdown artifact over a real database file and a real project folder,
// publishes it with the reviewed revision, and hears artifacts://changed and
// project-skills://changed; the pool's sessions of that project (and of no other) are asked to
// reload. Every refusal leaves the project's skill folders as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "acp/ledger/pool.h"
#include "commands/skill_drafts.h"
#include "core/runtime.h"
#include "services/db/project_identity.h"
#include "services/extensions/skill_draft_text.h"
#include "services/project_files/file_read.h"
#include "window_ipc_test.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace skill_draft_commands_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Sends the draft commands as session s1 and follows one path: a registered Markdown file becomes
// a draft under .corvane/artifacts/skill-drafts, and publishing puts the draft's text under
// .agents/skills. File contents are compared byte for byte, which is why they are read in binary
// mode. The first test follows a successful publication through events and reload state; the other
// two collect refusals, restoring what they broke where a later step depends on it.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds one project with a registered source artifact. A second session in another folder is there
// to show that publishing leaves other projects alone.
class SkillDraftIpc : public test::WindowIpcTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion returns only from the function it is in, so a failed base set-up must be
    // checked for here before going on.
    if (HasFatalFailure()) return;
    // An upper-case letter in the root: the pool matches sessions by the path with case kept.
    project_ = fs::canonical(data.path()) / "Project";
    fs::create_directories(project_);
    fs::create_directories(data.path() / "elsewhere");
    // Both sessions are stored with canonical paths, the same text the pool is given later, since
    // the two are matched by path.
    add_session("s1", project_.string());
    add_session("other", (fs::canonical(data.path()) / "elsewhere").string());
    test::write_file(project_ / "docs/plan.md", "# Plan\n\nstep one\n");

    // The pool goes into the state before the server starts, so requests find it there.
    state.acp_pool = acp::AcpPool::create(rt.executor());
    ASSERT_NO_FATAL_FAILURE(start_window_server());
    source_ = ipc("artifact_register", {{"session_id", "s1"}, {"relative_path", "docs/plan.md"}, {"title", "Plan"}});
    ASSERT_EQ(error_of(source_), "") << source_.dump();
  }
  // An empty source stands for the artifact registered in SetUp; passing an id allows an unknown
  // one to be tried.
  json create(const std::string& name, const std::string& description = "Writes the plan",
              const std::string& source = "") {
    return ipc("skill_draft_create", {{"session_id", "s1"},
                                      {"source_artifact_id", source.empty() ? source_["id"].get<std::string>() : source},
                                      {"name", name},
                                      {"description", description}});
  }
  // The revision of the file as it is at this moment. An unreadable file fails the expectation and
  // gives an empty string.
  std::string revision_of(const std::string& relative) {
    auto read = services::project_files::read_project_file(project_.string(), relative);
    EXPECT_TRUE(read && read->revision);
    return read && read->revision ? *read->revision : std::string();
  }
  // Without a revision it reads the current one just before the request, like a user who has
  // reviewed the latest text. Pass one explicitly to test a stale value, or when the draft cannot
  // be read, because revision_of would then fail the test itself.
  json publish(const json& draft, std::optional<std::string> revision = std::nullopt, bool confirmed = true) {
    const std::string rel = draft["relativePath"].get<std::string>();
    return ipc("skill_draft_publish", {{"session_id", "s1"},
                                       {"artifact_id", draft["id"]},
                                       {"expected_revision", revision ? *revision : revision_of(rel)},
                                       {"confirmed", confirmed}});
  }
  std::vector<json> events() { return events_until_marker(main_); }
  // A comparable snapshot of the three skill folders: one "path=content" line per file and
  // "path=/" for anything else. Folders that do not exist are skipped. Sorting is needed because
  // directory iteration has no fixed order.
  std::vector<std::string> skill_tree() const {
    std::vector<std::string> out;
    for (const char* top : {".agents", ".codex", ".claude"}) {
      if (!fs::exists(project_ / top)) continue;
      for (auto it = fs::recursive_directory_iterator(project_ / top); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path().lexically_relative(project_).string() + "=" +
                      (it->is_regular_file() ? read(it->path()) : std::string("/")));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  template <class F>
  auto locked(F f) {
    // Runs f while the pool's lock is held; the lock is a local and is released only after f has
    // returned. The lambda captures nothing: pool and f are parameters, so the coroutine frame
    // owns them across the co_await.
    auto run = [](std::shared_ptr<acp::AcpPool> pool, F f) -> Task<std::invoke_result_t<F, acp::AcpConnectionManager&>> {
      auto lock = co_await pool->lock();
      co_return f(AcpPoolTestPeer::manager(pool));
    };
    return rt.block_on(run(state.acp_pool, std::move(f)));
  }

  fs::path project_;
  json source_;
};

TEST_F(SkillDraftIpc, DraftThenPublishReloadsTheProjectAndTellsTheWindow) {
  (void)events();
  // The extra spaces and the tab test the clean-up of the description, which comes out as "Writes
  // the plan" in the draft and in the published entry.
  json draft = create("plan-writer", "  Writes\tthe plan  ");
  ASSERT_EQ(error_of(draft), "") << draft.dump();
  EXPECT_EQ(draft["role"], "skill_draft");
  EXPECT_EQ(draft["title"], "Skill 草稿：plan-writer");
  EXPECT_EQ(draft["relativePath"], ".corvane/artifacts/skill-drafts/plan-writer/SKILL.md");
  EXPECT_EQ(draft["availability"], "available");
  const fs::path draft_file = project_ / ".corvane/artifacts/skill-drafts/plan-writer/SKILL.md";
  // The expected text is built by the service's own function from a row filled in by hand. This
  // checks that the command passes the right title, path, session and content, not the wording of
  // the template.
  services::artifacts::ArtifactRow row;
  row.id = source_["id"].get<std::string>();
  row.title = "Plan";
  row.relative_path = "docs/plan.md";
  row.origin_session_id = "s1";
  EXPECT_EQ(read(draft_file), services::extensions::build_skill_draft_text(row, "plan-writer", "Writes the plan",
                                                                            "# Plan\n\nstep one\n"));
  auto created = events();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["event"], "artifacts://changed");
  EXPECT_EQ(created[0]["payload"]["artifactId"], draft["id"]);

  // The user edits the draft; the review's revision is of the edited file.
  std::string edited = read(draft_file);
  // If the template no longer held this step, find would give npos and replace would throw, so a
  // changed template cannot pass unnoticed.
  edited.replace(edited.find("1. 补充已经在真实任务中走通的最小步骤。"), std::string("1. 补充已经在真实任务中走通的最小步骤。").size(),
                 "1. Run the planner.");
  test::write_file(draft_file, edited);

  // Two sessions the pool knows, one in this project under its canonical root.
  locked([&](acp::AcpConnectionManager& m) {
    m.set_project_path("s1", acp::ProjectPath{project_.string(), false});
    m.set_project_path("other", acp::ProjectPath{(fs::canonical(data.path()) / "elsewhere").string(), false});
    // Both sessions start from the same default reload state, so a later difference between them
    // comes from the publication.
    AcpPoolTestPeer::put_reload_state(m, "s1", acp::SessionReloadState{});
    AcpPoolTestPeer::put_reload_state(m, "other", acp::SessionReloadState{});
    return 0;
  });
  json result = publish(draft);
  ASSERT_EQ(error_of(result), "") << result.dump();
  const json published = {{"name", "plan-writer"},
                          {"description", "Writes the plan"},
                          {"relativePath", ".agents/skills/plan-writer/SKILL.md"}};
  EXPECT_EQ(result["published"], published);
  EXPECT_EQ(result["projectSkills"], json::array({published}));
  EXPECT_TRUE(result["discoveryError"].is_null());
  // This number ties the parts together: the reload status in the answer and the state of session
  // s1 in the pool must both carry it.
  const auto generation = result["requestedGeneration"].get<std::uint64_t>();
  EXPECT_GE(generation, 1u);
  EXPECT_EQ(result["runtimeReload"]["desiredGeneration"], generation);
  EXPECT_EQ(result["runtimeReload"]["status"], "pending");
  // The user's edited text is published as it is, not built again from the source artifact.
  EXPECT_EQ(read(project_ / ".agents/skills/plan-writer/SKILL.md"), edited);
  EXPECT_EQ(read(draft_file), edited) << "the draft stays";
  // The staging folder itself may stay, but nothing may be left in it.
  EXPECT_TRUE(fs::is_empty(project_ / ".corvane/artifacts/.skill-publish-staging"));

  // Both states are read under one hold of the lock, so they belong to the same moment.
  auto [mine, theirs] = locked([](acp::AcpConnectionManager& m) {
    return std::make_pair(m.runtime_reload_status("s1"), m.runtime_reload_status("other"));
  });
  // Asked to reload (a fresh pool counts every session busy until its start-up recovery ran).
  EXPECT_NE(mine.status, acp::SessionReloadPhase::ready);
  EXPECT_EQ(mine.generation, generation);
  EXPECT_EQ(theirs.status, acp::SessionReloadPhase::ready) << "another project is not reloaded";
  EXPECT_EQ(theirs.generation, 0u);

  auto heard = events();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["event"], "project-skills://changed");
  EXPECT_EQ(heard[0]["payload"], json({{"projectKey", services::project_key(project_.string())}}));

  // Publishing twice is refused and leaves the project as it was; nothing is announced.
  const auto before = skill_tree();
  json again = publish(draft);
  EXPECT_EQ(error_of(again), "项目 Skill 来源 .agents/skills 已存在同名项 plan-writer");
  EXPECT_EQ(skill_tree(), before);
  EXPECT_TRUE(events().empty());
}

TEST_F(SkillDraftIpc, CreationRefusals) {
  EXPECT_EQ(error_of(create("Bad_Name")), services::extensions::kSkillNameRule);
  // Whitespace alone is cleaned to an empty description, which breaks the length rule.
  EXPECT_EQ(error_of(create("ok", " \n\t ")), services::extensions::kSkillDescriptionLength);
  EXPECT_EQ(error_of(create("ok", "d", "no-such-id")), "Artifact is unavailable for the current project");
  ASSERT_EQ(error_of(create("twice")), "");
  const fs::path first = project_ / ".corvane/artifacts/skill-drafts/twice/SKILL.md";
  const std::string text = read(first);
  EXPECT_EQ(error_of(create("twice")), "同名 Skill 草稿已存在，未覆盖现有文件");
  // The second attempt must leave the first draft's text untouched.
  EXPECT_EQ(read(first), text);

  // The artifact is still registered but its file is gone, and registration alone is not enough.
  // The file is written back afterwards so that the next refusal has another cause.
  fs::remove(project_ / "docs/plan.md");
  EXPECT_EQ(error_of(create("gone")), "来源 Artifact 当前不可用");
  test::write_file(project_ / "docs/plan.md", "# back\n");

  fs::remove_all(project_ / ".corvane");
  fs::create_directories(data.path() / "out");
  // The working folder becomes a link to an empty folder outside the project. That folder staying
  // empty proves nothing was written through the link.
  fs::create_directory_symlink(data.path() / "out", project_ / ".corvane");
  EXPECT_EQ(error_of(create("linked")), "Skill 工作目录不能经过符号链接或目录引用");
  EXPECT_TRUE(fs::is_empty(data.path() / "out"));
}

TEST_F(SkillDraftIpc, PublicationRefusalsInOrder) {
  json draft = create("checked");
  ASSERT_EQ(error_of(draft), "");
  const std::string revision = revision_of(draft["relativePath"].get<std::string>());
  // The revision is correct here, so the missing confirmation alone causes the refusal.
  EXPECT_EQ(error_of(publish(draft, revision, false)), "发布项目 Skill 需要用户明确确认");
  EXPECT_EQ(error_of(publish(draft, std::string(" \t"))), "发布项目 Skill 需要已审阅内容的 revision");
  // Revisions are compared exactly: one trailing space counts as a changed draft, while whitespace
  // alone, above, counts as no revision.
  EXPECT_EQ(error_of(publish(draft, revision + " ")), "Skill 草稿已在审阅后发生变化，请重新保存并确认");
  EXPECT_EQ(error_of(publish(source_)), "只有已登记的 Skill 草稿可以发布");
  EXPECT_EQ(error_of(ipc("skill_draft_publish", {{"session_id", "s1"}, {"artifact_id", draft["id"]},
                                                 {"expected_revision", revision}})),
            "invalid args `confirmed` for command `skill_draft_publish`: command skill_draft_publish missing required key confirmed");

  // A result artifact inside the draft folder is still no draft.
  test::write_file(project_ / ".corvane/artifacts/skill-drafts/fake/SKILL.md", read(project_ / ".corvane/artifacts/skill-drafts/checked/SKILL.md"));
  json fake = ipc("artifact_register", {{"session_id", "s1"}, {"relative_path", ".corvane/artifacts/skill-drafts/fake/SKILL.md"}, {"title", "f"}});
  ASSERT_EQ(error_of(fake), "");
  // What makes a draft is its registration, not where the file lies.
  EXPECT_EQ(error_of(publish(fake)), "只有已登记的 Skill 草稿可以发布");

  // A registry skill of that name (ASCII case ignored) keeps the project from shadowing it.
  sql("INSERT INTO extension_resources (id, kind, source, name, manifest_json, enabled) "
      "VALUES ('Checked', 'skill', 'local', 'Other', '{}', 1)");
  // The row's name is "Other", so the clash comes from its id, "Checked".
  EXPECT_EQ(error_of(publish(draft)), "全局 Skill 已使用名称 checked；为保持现有 Expert 配置稳定，未发布项目同名 Skill");
  sql("DELETE FROM extension_resources");
  // ... or whose own SKILL.md declares it.
  test::write_file(data.path() / "store/x/SKILL.md", "---\nname: CHECKED\ndescription: d\n---\n");
  sql("INSERT INTO extension_resources (id, kind, source, name, manifest_json, storage_path, enabled) "
      "VALUES ('x', 'skill', 'local', 'x', '{}', '" + (data.path() / "store/x").string() + "', 0)");
  // Neither id nor name clashes this time, only the name in the skill's file. The row has enabled
  // set to 0, so a switched-off skill still reserves its name.
  EXPECT_EQ(error_of(publish(draft)), "全局 Skill 已使用名称 checked；为保持现有 Expert 配置稳定，未发布项目同名 Skill");
  sql("DELETE FROM extension_resources");

  // The strict check of the file as it is now.
  const fs::path file = project_ / ".corvane/artifacts/skill-drafts/checked/SKILL.md";
  const std::string good = read(file);
  test::write_file(file, "no front matter\n");
  // publish took the revision of the broken file itself, so the format is refused and not a stale
  // review.
  EXPECT_EQ(error_of(publish(draft)), "Skill 草稿缺少严格的 frontmatter 起始标记");
  // The length of 8 is given because the text starts with a NUL byte, where a plain C string would
  // end.
  test::write_file(file, std::string("\0\1binary", 8));
  // The answer says unavailable and not changed, although "x" is no real revision: the file must
  // be readable before revisions are compared.
  EXPECT_EQ(error_of(publish(draft, std::string("x"))), "Skill 草稿 当前不可用");
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(error_of(publish(draft, std::string("x"))), "Skill 草稿 当前不可用");
  fs::remove(file);
  // The valid text goes back so that only the occupied target can cause the last refusal.
  test::write_file(file, good);

  // A target that appeared (an empty folder a plain rename would replace) is not replaced.
  fs::create_directories(project_ / ".agents/skills");
  fs::create_directory_symlink(data.path() / "elsewhere", project_ / ".agents/skills/checked");
  EXPECT_EQ(error_of(publish(draft)), "项目 Skill 来源 .agents/skills 已存在同名项 checked");
  // The link is still a link and its folder still empty, so the target was neither replaced nor
  // written through.
  EXPECT_TRUE(fs::is_symlink(project_ / ".agents/skills/checked"));
  EXPECT_TRUE(fs::is_empty(data.path() / "elsewhere"));
}

}  // namespace skill_draft_commands_test
}  // namespace corvane::app
