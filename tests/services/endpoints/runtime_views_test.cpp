// The resource views of a runtime configuration on a real temporary folder tree: folder lists,
// skill scans, capability ids, resource counts, view holds, and the expert's runtime meta.
#include <gtest/gtest.h>

#include <fstream>

#include "services/db/registry_records.h"
#include "services/endpoints/runtime_views.h"
#include "support/test_util.h"

namespace corvane::services::endpoints {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;

class Views : public ::testing::Test {
 protected:
  // A view folder with these skill folders (and optionally plugins and a stray file).
  fs::path view(const std::string& name, std::vector<std::string> skills,
                std::vector<std::string> plugins = {}) {
    // The root is created even when both lists are empty, which gives a view that exists but has
    // no skills folder. Calling this again with a used name adds to the same folder:
    // ResourceCounts asks for "one" twice, and the second call finds "a" and "b" already there.
    fs::path root = dir.path() / name;
    fs::create_directories(root);
    if (!skills.empty()) fs::create_directories(root / ".claude" / "skills");
    for (auto& s : skills) fs::create_directories(root / ".claude" / "skills" / s);
    for (auto& p : plugins) fs::create_directories(root / ".claude" / "plugins" / p);
    return root;
  }
  TempDir dir;
  // Starts out not cancelled in spite of its name. Tests make their normal calls with it first and
  // cancel it last, since the calls after that are expected to fail.
  RuntimeWork cancelled;
};

TEST_F(Views, FolderListsPerDirectory) {
  AgentRuntimeConfig c;
  c.default_resource_roots = {"/general"};
  c.directory_resource_roots["/p/x"] = {"/r1", "/r2"};
  EXPECT_EQ(view_directories_for(c, "/p/x/").size(), 2u);   // a trailing separator
  EXPECT_EQ(view_directories_for(c, "/p//x").size(), 2u);   // a doubled one
  EXPECT_EQ(view_directories_for(c, "/P/x"), std::vector<fs::path>{"/general"});  // case counts
}

TEST_F(Views, SkillScan) {
  AgentRuntimeConfig c;
  c.mcp_servers = {{{"name", "db"}}, {{"name", "web"}}};
  const fs::path a = view("a", {"write", "review"});
  fs::create_directories(a / ".claude" / "skills");
  std::ofstream(a / ".claude" / "skills" / "notes.md") << "x";  // a file is no skill
  const fs::path bare = view("bare", {});
  const fs::path b = view("b", {"review", "plan"});
  c.default_resource_roots = {a, bare, b};
  // "/any" has no list of its own, so the default roots are scanned. Folder a gives review and
  // write, bare gives nothing without spoiling the scan, and b gives plan and review; the set
  // keeps review once.
  ViewSkillScan s = view_skill_names(c, "/any", cancelled);
  EXPECT_EQ(s.kind, ViewSkillScan::Kind::found);
  EXPECT_EQ(s.names, (std::set<std::string>{"plan", "review", "write"}));
  EXPECT_EQ(s.mcp_server_count, 2u);
  // A missing view folder makes the whole scan unavailable.
  c.default_resource_roots = {a, dir.path() / "gone"};
  // Folder a can still be read, yet its names are not returned: one missing root empties the
  // result.
  s = view_skill_names(c, "/any", cancelled);
  EXPECT_EQ(s.kind, ViewSkillScan::Kind::unavailable);
  EXPECT_TRUE(s.names.empty());
  cancelled.cancel();
  // The missing root is still in the list here, so getting failed and not unavailable shows that
  // cancellation takes precedence.
  s = view_skill_names(c, "/any", cancelled);
  EXPECT_EQ(s.kind, ViewSkillScan::Kind::failed);
  EXPECT_EQ(s.error, kWorkCancelled);
}

TEST_F(Views, CapabilityIds) {
  AgentRuntimeConfig c;
  c.mcp_servers = {{{"name", "db"}}, {{"name", "web"}, {"type", "http"}}};
  // A general session without views: exactly the server names.
  EXPECT_EQ(capability_ids(c, "s"), (std::set<std::string>{"db", "web"}));
  // Its project's views add skills and plugins; its own list overrides them.
  c.directory_resource_roots["/proj"] = {view("p", {"write"}, {"lint"})};
  c.session_entries["s"].project_directory = "/proj";
  EXPECT_EQ(capability_ids(c, "s"), (std::set<std::string>{"db", "web", "write", "lint"}));
  // write and lint disappear because the session's own list replaces the project's views, while
  // the server names stay.
  c.session_view_roots["s"] = {view("own", {"plan"})};
  EXPECT_EQ(capability_ids(c, "s"), (std::set<std::string>{"db", "web", "plan"}));
  // An expert session: its own ids only, team members' included.
  ExpertRuntimeEntry e;
  e.profile.mcp_ids = {"crm"};
  e.profile.skill_ids = {"review"};
  // A member holds its rules, its MCP ids and its skill ids, in that order. review is also in the
  // profile's own list and comes out once.
  e.profile.team = ExpertTeamConfig{true, {{"r", {"sales"}, {"pitch", "review"}}}};
  // This folder is never created, so the expected ids come from the profile and not from a scan.
  // The session's servers, project views and own view list are all still set, and none of them
  // shows up in the result.
  e.view_root = dir.path() / "expert-view" / "";
  c.experts["s"] = e;
  EXPECT_EQ(capability_ids(c, "s"), (std::set<std::string>{"crm", "sales", "review", "pitch"}));
}

TEST_F(Views, ResourceCounts) {
  AgentRuntimeConfig c;
  c.mcp_servers = {{{"name", "db"}}};
  // Skills are counted by distinct name over both views: {a, b} and {b, c} make 3, not 4.
  c.directory_resource_roots["/proj"] = {view("one", {"a", "b"}), view("two", {"b", "c"})};
  auto n = count_directory_resources(c, "/proj", cancelled);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->skills, 3u);
  EXPECT_EQ(n->mcp_servers, 1u);
  // A view without a skills folder (the general view of an empty registry) has none; a view
  // folder that is gone makes the count unknown.
  struct Case {
    std::vector<fs::path> roots;
    // No value means unknown, which has to be kept apart from 0. The call itself succeeds in both
    // cases and still reports the one server.
    std::optional<std::size_t> skills;
  } cases[] = {{{view("empty", {})}, 0u}, {{view("one", {"a"}), dir.path() / "gone"}, std::nullopt}};
  for (const auto& k : cases) {
    c.default_resource_roots = k.roots;
    n = count_directory_resources(c, "/other", cancelled);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->skills, k.skills);
    EXPECT_EQ(n->mcp_servers, 1u);
  }
  cancelled.cancel();
  EXPECT_EQ(count_directory_resources(c, "/proj", cancelled).error().text(), kWorkCancelled);
}

TEST_F(Views, HoldsReachEveryHeldView) {
  struct Held : RuntimeView {
    fs::path root() const override { return "/v"; }
    void set_hold(bool h) override { holds.push_back(h); }
    std::vector<bool> holds;
  };
  auto a = std::make_shared<Held>(), b = std::make_shared<Held>();
  AgentRuntimeConfig c;
  c.held_views["s1"] = {a, b};
  c.held_views["s2"] = {a};
  // There is one call per list entry, with no merging of shared views: a is held by s1 and s2 and
  // gets two calls, b gets one.
  set_view_holds(c, false);
  EXPECT_EQ(a->holds, (std::vector<bool>{false, false}));
  EXPECT_EQ(b->holds, std::vector<bool>{false});
}

TEST(ExpertProfileOptions, SummarisedInTheRuntimeMeta) {
  ExpertOptionsProfile p;
  p.id = "x1";
  p.name = "Reviewer";
  // A role made of whitespace alone counts as absent, so hasRole is false below.
  p.role = " \n ";
  p.rules = "be brief";
  p.skill_ids = {"s1"};
  p.mcp_ids = {"db"};
  p.builtin_tools = {"CronList"};
  p.team = ExpertTeamConfig{true, {{"m", {"crm"}, {"s1", "s2"}}}};
  // Both helpers put the profile's own ids first and then the members' new ones; the member's s1
  // is a repeat and is skipped. The runtime meta below lists the profile's own ids only, so s2 and
  // crm are absent there.
  EXPECT_EQ(all_skill_ids(p), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(selected_mcp_ids(p), (std::vector<std::string>{"db", "crm"}));

  AgentRuntimeConfig c;
  c.default_resource_roots = {"/a", "/b"};
  EXPECT_EQ(build_runtime_meta(c)["capabilityContext"],
            nlohmann::json({{"mode", "general"}, {"source", "session_snapshot"}}));
  c.expert = p;
  const nlohmann::json meta = build_runtime_meta(c);
  EXPECT_EQ(meta["capabilityContext"],
            nlohmann::json({{"mode", "expert"},
                            {"expertId", "x1"},
                            {"expertName", "Reviewer"},
                            {"source", "session_snapshot"},
                            {"skillIds", {"s1"}},
                            {"mcpIds", {"db"}},
                            {"builtinTools", {"CronList"}},
                            {"hasRole", false},
                            {"hasRules", true},
                            {"contentRecorded", false}}));
  EXPECT_EQ(meta["additionalDirectoryCount"], 2);
}


// Views made under the links root, one folder per build.
class FakeViews : public RuntimeViewBuilder {
 public:
  struct View : RuntimeView {
    explicit View(fs::path r) : r(std::move(r)) {}
    fs::path root() const override { return r; }
    void set_hold(bool) override {}
    fs::path r;
  };
  Result<std::shared_ptr<RuntimeView>> build(const fs::path& source, const fs::path& links_root,
                                             RuntimeWork& work) override {
    // Recorded before the failure check, so a failing build also takes a number. Numbers start at
    // 1 and the views are named after them, which lets tests read the build order from the paths.
    built.push_back(source);
    if (source == fail_on) return Error::plain("RUNTIME_VIEW_FAILED: " + source.string());
    // The view is still returned after the cancel, so it is up to the caller to notice the
    // cancellation.
    if (cancel_during) cancel_during->cancel();
    return std::shared_ptr<RuntimeView>(
        std::make_shared<View>(links_root / ("view-" + std::to_string(built.size()))));
  }
  std::vector<fs::path> built;
  fs::path fail_on;
  RuntimeWork* cancel_during = nullptr;
};

// An expert build needs the claudeCode options object and refuses with kExpertOptionsMissing when
// it is absent.
nlohmann::json plain_options() {
  return {{"claudeCode", {{"options", nlohmann::json::object()}}}};
}

// With no sessions and no experts, the preparation works under a single empty key.
TEST(PrepareRuntime, OneEmptyKeyTakesOverTheDefaultRoots) {
  AgentRuntimeConfig c;
  c.default_resource_roots = {"/general", "/general/"};  // equal paths: one view, listed twice
  c.directory_resource_roots["/p"] = {"/proj"};
  RuntimeWork work;
  FakeViews views;
  auto r = prepare_run_runtime_config(c, "/links", work, views, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(views.built, std::vector<fs::path>{"/general"});
  EXPECT_EQ(r->session_view_roots[""], (std::vector<fs::path>{"/links/view-1", "/links/view-1"}));
  EXPECT_EQ(r->held_views[""].size(), 2u);
  // With a single key, its linked views also replace the default roots and the per-directory lists
  // are emptied, so a lookup by directory gets the linked views as well.
  EXPECT_EQ(r->default_resource_roots, r->session_view_roots[""]);
  EXPECT_TRUE(r->directory_resource_roots.empty());
}

TEST(PrepareRuntime, SessionsExpertsAndRepeatedPreparation) {
  AgentRuntimeConfig c;
  c.default_resource_roots = {"/general"};
  c.directory_resource_roots["/proj"] = {"/proj-view"};
  c.sessions["plain"] = {plain_options(), "/proj"};
  c.sessions["exp"] = {plain_options(), "/other"};
  ExpertRuntimeEntry e;
  e.profile.name = "Reviewer";
  e.view_root = "/expert-source";
  c.experts["exp"] = e;
  RuntimeWork work;
  FakeViews views;
  auto once = prepare_run_runtime_config(c, "/links", work, views, nullptr);
  ASSERT_TRUE(once.ok()) << once.error().text();
  // "exp" sorts before "plain", so the expert's source becomes view-1 and the project's view
  // becomes view-2. For the expert session only its view_root is linked; the default roots are not
  // built for its directory "/other".
  EXPECT_EQ(views.built, (std::vector<fs::path>{"/expert-source", "/proj-view"}));  // keys in order
  EXPECT_EQ(once->experts["exp"].view_root, "/links/view-1");
  EXPECT_EQ(once->session_view_roots["plain"], std::vector<fs::path>{"/links/view-2"});
  // Two keys: the shared lists stay.
  EXPECT_EQ(once->default_resource_roots, std::vector<fs::path>{"/general"});
  EXPECT_EQ(once->directory_resource_roots.size(), 1u);
  // Preparing again restores the base options first: the role appears once.
  auto twice = prepare_run_runtime_config(*once, "/links", work, views, nullptr);
  ASSERT_TRUE(twice.ok()) << twice.error().text();
  const std::string append = (*twice->sessions["exp"].options)["systemPrompt"]["append"].get<std::string>();
  EXPECT_EQ(append.find("## 专家角色："), append.rfind("## 专家角色："));
  EXPECT_FALSE((*twice->sessions["plain"].options).contains("systemPrompt"));
}

TEST(PrepareRuntime, Failures) {
  AgentRuntimeConfig c;
  c.sessions["k"] = {plain_options(), "/d"};
  c.default_resource_roots = {"/a", "/b"};
  {
    RuntimeWork work;
    FakeViews views;
    views.fail_on = "/b";
    EXPECT_EQ(prepare_run_runtime_config(c, "/links", work, views, nullptr).error().text(),
              "RUNTIME_VIEW_FAILED: /b");
  }
  {
    RuntimeWork work;
    FakeViews views;
    // The first build cancels the work, but "/b" is still built, hence the two recorded builds;
    // the cancellation is reported after them.
    views.cancel_during = &work;  // cancelled while it runs: the result is dropped
    EXPECT_EQ(prepare_run_runtime_config(c, "/links", work, views, nullptr).error().text(), kWorkCancelled);
    EXPECT_EQ(views.built.size(), 2u);
    FakeViews none;
    // The same work object is already cancelled, so this run stops before its first build.
    EXPECT_EQ(prepare_run_runtime_config(c, "/links", work, none, nullptr).error().text(), kWorkCancelled);
    EXPECT_TRUE(none.built.empty());
  }
}

TEST_F(Views, CountJobAndLinksRoot) {
  AgentRuntimeConfig c;
  c.default_resource_roots = {view("one", {"a"})};
  RuntimeWork work;
  auto n = count_runtime_resources(c, "/x", work);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->skills, 1u);
  work.cancel();
  EXPECT_EQ(count_runtime_resources(c, "/x", work).error().text(), kWorkCancelled);
  auto links = runtime_links_root();
  ASSERT_TRUE(links.ok()) << links.error().text();
  EXPECT_EQ(links->filename(), ".runtime-links");
  EXPECT_EQ(links->parent_path().filename(), ".claude");
}

TEST(PrepareRuntime, LinkRunsOnTheBlockingPool) {
  Runtime rt;
  AgentRuntimeConfig c;
  c.default_resource_roots = {"/general"};
  auto views = std::make_shared<FakeViews>();
  auto r = rt.block_on(link_runtime_resources(rt, {}, c, std::make_shared<RuntimeWork>(), views, nullptr));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The test names no links root; the expected path shows that the job takes it from
  // runtime_links_root().
  EXPECT_EQ(r->default_resource_roots, std::vector<fs::path>{*runtime_links_root() / "view-1"});
}

}  // namespace
}  // namespace corvane::services::endpoints
