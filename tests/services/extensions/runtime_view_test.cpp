// The general, project and per-run runtime views on real folders: what each view holds, reuse
// without staging leftovers, identity refusals, leases while a run's view lives, the release on
// the blocking pool, and the sweep of views whose owner is gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/runtime.h"
#include "services/extensions/project_view.h"
#include "services/extensions/runtime_view.h"
#include "services/extensions/source_leases.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace runtime_view_test {
namespace fs = std::filesystem;
using corvane::test::ScopedEnv;
using corvane::test::TempDir;
using corvane::test::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool any_staging(const fs::path& folder) {
  for (const auto& n : names_in(folder))
    if (n.starts_with(".staging-")) return true;
  return false;
}

class RuntimeViewTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  fs::path claude = dir.path() / ".corvane" / ".claude";
  fs::path views = claude / ".runtime-views";
  fs::path links = claude / ".runtime-links";

  RuntimeResourceRef skill(const std::string& id, const std::string& store = "skills") {
    const fs::path folder = claude / store / id;
    fs::create_directories(folder);
    write_file(folder / "SKILL.md", "---\nname: " + id + "\ndescription: d\n---\n");
    return RuntimeResourceRef{id, folder.string(), true};
  }
  fs::path project_skill(const fs::path& project, const std::string& name) {
    const fs::path folder = project / ".claude" / "skills" / name;
    fs::create_directories(folder);
    write_file(folder / "SKILL.md", "---\nname: " + name + "\ndescription: a project skill\n---\n");
    return folder;
  }
  GlobalViewResult publish(RuntimeResourceSet set) {
    RuntimeWork work;
    auto r = publish_global_view_step({}, std::move(set), views, work);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_text());
    return r.ok() ? *r : GlobalViewResult{};
  }
};

TEST_F(RuntimeViewTest, AnEmptySetPublishesAViewHoldingOnlyItsMarkerAndTwiceTheSamePath) {
  const GlobalViewResult first = publish({});
  EXPECT_EQ(first.view.filename().string(),
            "general-scope-v1-" + first.skills_digest + "-" + first.plugins_digest);
  EXPECT_EQ(first.skills_digest.size(), 64u);
  EXPECT_EQ(names_in(first.view), std::vector<std::string>{".ready"});

  const GlobalViewResult again = publish({});
  EXPECT_EQ(again.view, first.view);
  EXPECT_FALSE(any_staging(views)) << "publishing twice leaves no staging folder";
}

TEST_F(RuntimeViewTest, EnabledResourcesAreLinkedToTheirCanonicalFoldersAndLegacyOnesLeftOut) {
  RuntimeResourceSet set;
  // The legacy skill stands between two kept ones: each kept one still links its own folder.
  set.skills = {skill("alpha"), skill("legacy"), skill("zulu")};
  set.plugins = {skill("tool", "plugins")};
  set.legacy_project_skill_ids = {"legacy"};
  const GlobalViewResult r = publish(set);
  EXPECT_EQ(names_in(r.view / ".claude" / "skills"), (std::vector<std::string>{"alpha", "zulu"}));
  for (const char* id : {"alpha", "zulu"})
    EXPECT_EQ(fs::read_symlink(r.view / ".claude" / "skills" / id), fs::canonical(claude / "skills" / id));
  EXPECT_EQ(fs::read_symlink(r.view / ".claude" / "plugins" / "tool"), fs::canonical(claude / "plugins" / "tool"));

  // Another set is another view; the first one of this process stays.
  RuntimeResourceSet fewer;
  fewer.skills = {skill("alpha")};
  const GlobalViewResult other = publish(fewer);
  EXPECT_NE(other.view, r.view);
  EXPECT_TRUE(fs::exists(r.view / ".ready"));
}

TEST_F(RuntimeViewTest, CaseVariantsOfOneKindAreRefusedWithTheEarlierIdFirst) {
  RuntimeResourceSet set;
  set.skills = {skill("Alpha"), skill("alpha")};
  RuntimeWork work;
  auto r = publish_global_view_step({}, set, views, work);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().error.text().starts_with("RUNTIME_RESOURCE_MAPPING_CONFLICT: skill 资源 ID "));
  EXPECT_LT(r.error().error.text().find("Alpha"), r.error().error.text().find("alpha"));

  // One of each kind under the same name is fine.
  RuntimeResourceSet kinds;
  kinds.skills = {skill("alpha")};
  kinds.plugins = {skill("alpha", "plugins")};
  const GlobalViewResult ok = publish(kinds);
  EXPECT_TRUE(fs::is_symlink(ok.view / ".claude" / "plugins" / "alpha"));
}

TEST_F(RuntimeViewTest, ALeftoverWithoutMarkerIsReplacedAndACancelledWorkStops) {
  const GlobalViewResult r = publish({});
  fs::remove(r.view / ".ready");
  write_file(r.view / "junk", "x");
  const GlobalViewResult again = publish({});
  EXPECT_EQ(names_in(again.view), std::vector<std::string>{".ready"});

  RuntimeWork cancelled;
  cancelled.cancel();
  auto refused = publish_global_view_step({}, {}, views, cancelled);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error.text(), "RUNTIME_RESOURCE_WORK_CANCELLED");
}

TEST_F(RuntimeViewTest, ARunsViewLinksFinalFoldersHoldsLeasesAndIsRemovedOnTheBlockingPool) {
  RuntimeResourceSet set;
  set.skills = {skill("alpha")};
  set.plugins = {skill("helper", "plugins")};
  const GlobalViewResult general = publish(set);
  Runtime rt;
  RuntimeWork work;
  auto built = build_session_runtime_view(&rt, general.view, links, work);
  ASSERT_TRUE(built.ok()) << built.error().full_text();
  std::shared_ptr<RuntimeViewHandle> handle = *built;
  const fs::path root = handle->root();
  EXPECT_EQ(root.parent_path().parent_path(), links);
  EXPECT_EQ(root.filename(), general.view.filename());
  EXPECT_EQ(fs::read_symlink(root / ".claude" / "skills" / "alpha"), fs::canonical(claude / "skills" / "alpha"))
      << "linked to the storage folder, not to the general view's link";
  EXPECT_TRUE(fs::is_regular_file(root / ".ready"));
  // The plugins are named inside the run's view, where the leases keep them.
  EXPECT_EQ(handle->plugin_folders(), std::vector<fs::path>{root / ".claude" / "plugins" / "helper"});
  EXPECT_GT(handle->lease_count(), 1u) << "the folder and its ancestors";
  EXPECT_EQ(live_runtime_views().size(), 1u);

  auto busy = check_resource_leases(fs::canonical(claude / "skills" / "alpha"), true);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().error.text().starts_with("RUNTIME_RESOURCE_IN_USE"));

  const fs::path instance = handle->instance_dir();
  handle.reset();
  built = StepResult<std::shared_ptr<RuntimeViewHandle>>(StepError(Error::plain("released")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(instance) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(instance));
  EXPECT_TRUE(fs::is_directory(claude / "skills" / "alpha")) << "the source folder is never touched";
  // The leases end after the folder is gone.
  bool free = false;
  while (!free && std::chrono::steady_clock::now() < deadline) {
    free = check_resource_leases(fs::canonical(claude / "skills" / "alpha"), true).ok();
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(free);
  EXPECT_TRUE(live_runtime_views().empty());
}

TEST_F(RuntimeViewTest, ASourceThatResolvesIntoAnotherViewIsRefusedAndLeavesNothing) {
  const GlobalViewResult first = publish({});
  // A hand-made source view whose entry points into the views folder itself.
  const fs::path source = dir.path() / "source-view";
  fs::create_directories(source / ".claude" / "skills");
  fs::create_symlink(first.view, source / ".claude" / "skills" / "inner");
  RuntimeWork work;
  auto built = build_session_runtime_view(nullptr, source, links, work);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().error.text(), "RUNTIME_VIEW_FAILED: source_resolution");
  for (const auto& n : names_in(links)) EXPECT_FALSE(n.starts_with("view-")) << n;
}

TEST_F(RuntimeViewTest, TheSweepRemovesViewsWhoseOwnerIsGoneAndKeepsLiveOnes) {
  const GlobalViewResult general = publish({});
  RuntimeWork work;
  auto live = build_session_runtime_view(nullptr, general.view, links, work);
  ASSERT_TRUE(live.ok());
  // What a crashed process leaves: a view folder with an owner file nobody holds.
  const fs::path orphan = links / "view-0b6a1f1e-8a44-4c9b-a7a5-8a1f5e7c2d10";
  fs::create_directories(orphan / "general");
  write_file(orphan / ".owner", "");
  const fs::path foreign = links / "not-a-view";
  fs::create_directories(foreign);

  EXPECT_EQ(sweep_orphaned_runtime_views(links), 1u);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists((*live)->instance_dir()));
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(RuntimeViewTest, AProjectViewAddsItsSkillsOnTopAndIsReusedUntilAFileChanges) {
  RuntimeResourceSet set;
  set.skills = {skill("alpha"), skill("review")};
  const GlobalViewResult general = publish(set);
  const fs::path projects = views / "projects";
  const fs::path project = dir.path() / "proj";
  fs::create_directories(project);

  RuntimeWork work;
  auto none = publish_project_view_step({}, project, general.view, projects, work);
  ASSERT_TRUE(none.ok()) << none.error().full_text();
  EXPECT_FALSE(none->has_value()) << "a project without skills gets no view";

  const fs::path own = project_skill(project, "review");
  auto view = publish_project_view_step({}, project, general.view, projects, work);
  ASSERT_TRUE(view.ok()) << view.error().full_text();
  ASSERT_TRUE(view->has_value());
  const fs::path p = **view;
  EXPECT_TRUE(p.filename().string().starts_with("project-"));
  EXPECT_EQ(names_in(p / ".claude" / "skills"), (std::vector<std::string>{"alpha", "review"}));
  EXPECT_EQ(fs::read_symlink(p / ".claude" / "skills" / "review"), fs::canonical(own))
      << "the project's skill replaces the general one of its name";
  EXPECT_EQ(fs::read_symlink(p / ".claude" / "skills" / "alpha"), fs::canonical(claude / "skills" / "alpha"));

  auto same = publish_project_view_step({}, project, general.view, projects, work);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(**same, p);
  EXPECT_FALSE(any_staging(projects));

  // A new modification time inside the skill is a new view; node_modules is not looked at.
  fs::create_directories(own / "node_modules");
  write_file(own / "node_modules" / "x.js", "1");
  auto ignored = publish_project_view_step({}, project, general.view, projects, work);
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(**ignored, p);
  write_file(own / "notes.md", "more");
  auto changed = publish_project_view_step({}, project, general.view, projects, work);
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(**changed, p);
}

}  // namespace runtime_view_test
}  // namespace corvane::services::extensions
