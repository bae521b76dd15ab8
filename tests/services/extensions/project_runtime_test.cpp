// Project runtimes on real folders: the table of at most 16 projects, and the lookup that
// reuses a project's prepared view while its skill folders stay as they were (watched with
// inotify), and publishes again after a change, an expiry, a lost view, other inputs or a
// registry change. The verdicts are read back from the connection diagnostics.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "acp/runtime_prep/extension_views.h"
#include "core/runtime.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/extensions/project_runtime.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace project_runtime_test {

using corvane::test::eventually;
using corvane::test::TempDir;
namespace fs = std::filesystem;
using Outcome = Result<std::optional<fs::path>>;

constexpr auto write = corvane::test::write_file_in_new_folders;

class FakeInFlight final : public InFlightPreparation {
 public:
  bool finished() const override { return done; }
  // Only records the call. It leaves done alone, so a cancelled preparation still reports itself
  // as unfinished until a test sets done.
  void cancel() override { cancelled = true; }
  bool done = false;
  bool cancelled = false;
};

TEST(ProjectRuntimeCache, EvictsTheLeastRecentlyAcquiredIdleProject) {
  ProjectRuntimeCache cache;
  std::vector<std::shared_ptr<ProjectRuntime>> first_handles;
  // Fills the table to its default limit of 16. Each h goes out of scope at the end of its round,
  // so from then on only the table holds those projects; /p/0 is also kept in first_handles.
  for (int i = 0; i < 16; ++i) {
    auto h = cache.acquire("/p/" + std::to_string(i));
    ASSERT_TRUE(h);
    if (i == 0) first_handles.push_back(*h);
  }
  first_handles.clear();  // every caller let go
  ASSERT_TRUE(cache.acquire("/p/16"));
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_FALSE(cache.find("/p/0")) << "the least recently acquired one made room";
  // This find does not count as a use: /p/1 is still the oldest when the next acquire needs room,
  // and is the one evicted there.
  EXPECT_TRUE(cache.find("/p/1"));
  auto again = cache.acquire("/p/0");
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->slot) << "a new handle with an empty slot";
  EXPECT_FALSE(cache.find("/p/1")) << "now /p/1 was the least recent";
}

TEST(ProjectRuntimeCache, RefusesWhenEveryProjectIsHeldOrPreparing) {
  // With a limit of 3, each entry has its own reason to stay: /held has a caller, /running has
  // unfinished work, and /finished has finished work but also a caller.
  ProjectRuntimeCache cache(3);
  auto held = cache.acquire("/held");
  auto running = cache.acquire("/running");
  auto finished = cache.acquire("/finished");
  auto in_flight = std::make_shared<FakeInFlight>();
  auto done = std::make_shared<FakeInFlight>();
  done->done = true;
  (*running)->in_flight = in_flight;
  (*finished)->in_flight = done;
  // Overwriting the result drops the test's only reference to /running, so from here its
  // unfinished preparation alone protects it from eviction.
  running = Result<std::shared_ptr<ProjectRuntime>>(std::shared_ptr<ProjectRuntime>());
  auto keep_finished = *finished;  // held by a caller too

  auto refused = cache.acquire("/new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kResourceCapacity);
  EXPECT_EQ(cache.size(), 3u);

  // Two references keep /finished alive, this one and the one inside the acquire result. Both have
  // to go before the entry counts as idle.
  keep_finished.reset();
  finished = Result<std::shared_ptr<ProjectRuntime>>(std::shared_ptr<ProjectRuntime>());
  ASSERT_TRUE(cache.acquire("/new")) << "a finished preparation no caller holds makes room";
  EXPECT_FALSE(cache.find("/finished"));
  EXPECT_TRUE(cache.find("/running"));
}

TEST(ProjectRuntimeCache, SeparatorsDoNotCountLetterCaseDoes) {
  ProjectRuntimeCache cache;
  auto a = cache.acquire("/work/proj");
  // Comparing the shared pointers checks identity: both spellings must lead to the very same
  // handle, not to an equal one. Backslashes, doubled separators and a trailing separator are all
  // levelled out.
  EXPECT_EQ(*cache.acquire("\\work\\proj\\"), *a);
  EXPECT_EQ(*cache.acquire("/work//proj/"), *a);
  EXPECT_NE(*cache.acquire("/work/Proj"), *a);
}

TEST(ProjectRuntimeCache, InvalidateMovesEveryProjectAndCancelsUnfinishedWork) {
  ProjectRuntimeCache cache;
  auto a = *cache.acquire("/a");
  auto b = *cache.acquire("/b");
  auto running = std::make_shared<FakeInFlight>();
  auto done = std::make_shared<FakeInFlight>();
  done->done = true;
  a->in_flight = running;
  b->in_flight = done;
  // The generation moves from 0 to 1 for both projects, whatever state their work is in. Only the
  // cancel depends on finished().
  cache.invalidate();
  EXPECT_EQ(a->entry->signals->change_generation.load(), 1u);
  EXPECT_EQ(b->entry->signals->change_generation.load(), 1u);
  EXPECT_TRUE(running->cancelled);
  EXPECT_FALSE(done->cancelled);
}

// One project with a skill, its general view, and a publish step that lays out a view folder
// with its ".ready" marker and counts its calls.
class PreparationCacheTest : public ::testing::Test {
 protected:
  PreparationCacheTest()
      : root(fs::canonical(tmp.path())), project(root / "proj"), views(root / "views") {
    ::chmod(runtime_dir.path().c_str(), 0700);
    // Written before the first lookup, so that creating the skill is not seen as a change later.
    write(project / ".claude/skills/review/SKILL.md", "---\nname: review\n---\n");
    fs::create_directories(views / "general");
    fs::create_directories(views / "projects");
    // The tests' arithmetic rests on this window: a view published at 0 s can be reused until just
    // before 30 s on the manual clock.
    timeouts->set(kPreparationReuseName, std::chrono::seconds(30));
    cache = std::make_unique<PreparationCache>(
        rt,
        [this](const DiagnosticContext&, const PreparationInputs& inputs, RuntimeWork& work) -> Outcome {
          // Counted before the hook and the failure check, so failed and cancelled publishes count
          // as well.
          publishes.fetch_add(1);
          if (during_publish) during_publish(work);
          if (fail_publish) return Error::plain("publish failed");
          const fs::path view = inputs.projects_root / "proj-view";
          write(view / ".ready", "");
          return std::optional<fs::path>(view);
        },
        timeouts, &clock);
  }
  PreparationInputs inputs() const { return {project, views / "general", views / "projects"}; }
  Outcome lookup(PreparationInputs in, std::shared_ptr<RuntimeWork> work = nullptr) {
    if (!work) work = std::make_shared<RuntimeWork>();
    // The roots are worked out in their own statement because the next line moves from in.
    auto roots = project_preparation_roots(in.project_dir);
    // block_on returns only when the lookup has finished, so the steps of a test run strictly one
    // after another.
    return rt.block_on(cache->lookup({std::move(in), roots, handle, work, producer}));
  }
  Outcome lookup() { return lookup(inputs()); }
  // The same counter is moved by watched file changes and by ProjectRuntimeCache::invalidate.
  std::uint64_t generation() const { return handle->entry->signals->change_generation.load(); }
  // The "preparation_cache" records of this test, in order.
  std::vector<nlohmann::json> records() {
    // The records are read back from the log file, so pending ones have to be flushed first.
    // EXPECT is used since ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(flush_diagnostics_timeline());
    std::ifstream in(runtime_dir.path() / "corvane" / std::string(kAgentDiagnosticLog));
    std::vector<nlohmann::json> mine;
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, a line that is not valid JSON gives a discarded value, which
      // is_object() then filters out.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == "preparation_cache" &&
          j["context"].value("batch", std::uint64_t{0}) == *producer.batch)
        mine.push_back(j["fields"]);
    }
    return mine;
  }
  std::string last_reason() {
    auto r = records();
    return r.empty() ? "" : r.back()["reason"].get<std::string>();
  }

  // Members are built in declaration order and destroyed in reverse. The folders come first
  // because xdg and root take their paths from them, and rt, clock and timeouts stand before
  // cache, which is given all three and so is destroyed before them.
  TempDir tmp, runtime_dir;
  corvane::test::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  const fs::path root, project, views;
  Runtime rt;
  ManualClock clock;
  std::shared_ptr<Timeouts> timeouts = std::make_shared<Timeouts>();
  std::unique_ptr<PreparationCache> cache;
  // This handle is in no ProjectRuntimeCache. A test that needs one to reach it has to replace it
  // with a handle from that table.
  std::shared_ptr<ProjectRuntime> handle = std::make_shared<ProjectRuntime>();
  // records() matches on the batch of this context, so a lookup made with another context does not
  // show up there.
  DiagnosticContext producer{next_diagnostic_sequence() + 7'000'000, 5, 1};
  std::atomic<int> publishes{0};
  std::function<void(RuntimeWork&)> during_publish;
  bool fail_publish = false;
};

TEST_F(PreparationCacheTest, TheFirstLookupPublishesAndTheNextReusesItsView) {
  auto first = lookup();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(**first, views / "projects/proj-view");
  clock.advance(std::chrono::seconds(5));
  auto second = lookup();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(**second, views / "projects/proj-view");
  EXPECT_EQ(publishes.load(), 1);

  auto r = records();
  // Each lookup leaves one record, whether it published or reused.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["reason"], "empty");
  EXPECT_EQ(r[0]["reused"], false);
  EXPECT_EQ(r[0]["status"], "completed");
  EXPECT_EQ(r[0]["roots"], 3);
  EXPECT_EQ(r[0]["producer"], producer.to_json());
  EXPECT_EQ(r[1]["reason"], "unchanged");
  EXPECT_EQ(r[1]["reused"], true);
  EXPECT_EQ(r[1]["work_ms"], 0);
  // Reuse leaves the revision alone, so it still stands at 1 after two lookups.
  EXPECT_EQ(handle->entry->publish_revision.load(), 1u);
}

// Each change below a skill folder makes the next lookup publish again.
TEST_F(PreparationCacheTest, AWatchedChangeMakesTheNextLookupPublishAgain) {
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // The changes build on each other in this order: the edited skill is deleted next, and the lint
  // folder is created beside where it was. The last row needs a watch that notices a root
  // appearing, since .agents does not exist until then.
  const Change changes[] = {
      {"a SKILL.md edited", [&] { write(project / ".claude/skills/review/SKILL.md", "changed"); }},
      {"a skill folder deleted", [&] { fs::remove_all(project / ".claude/skills/review"); }},
      {"a skill folder created", [&] { fs::create_directories(project / ".claude/skills/lint"); }},
      {"a first skill in a missing folder",
       [&] { fs::create_directories(project / ".agents/skills/new"); }},
  };
  ASSERT_TRUE(lookup());
  int expected = 1;
  for (const Change& c : changes) {
    // Shows that the previous round's view is reusable, so the publish after apply() can only come
    // from this row's change.
    ASSERT_TRUE(lookup()) << c.what;
    EXPECT_EQ(publishes.load(), expected) << c.what << ": nothing changed yet, reused";
    const std::uint64_t before = generation();
    c.apply();
    // inotify events arrive asynchronously. Without this wait the lookup could run before the
    // event and rightly reuse the old view.
    ASSERT_TRUE(eventually([&] { return generation() > before; })) << c.what;
    ASSERT_TRUE(lookup()) << c.what;
    EXPECT_EQ(publishes.load(), ++expected) << c.what;
    EXPECT_EQ(last_reason(), "filesystem_event_or_watcher_unavailable") << c.what;
  }
}

TEST_F(PreparationCacheTest, ExpiryALostViewAndOtherInputsPublishAgain) {
  ASSERT_TRUE(lookup());
  clock.advance(std::chrono::milliseconds(29'999));
  ASSERT_TRUE(lookup());
  EXPECT_EQ(publishes.load(), 1) << "still inside the reuse window";
  // The view is now exactly 30,000 ms old and already expired: the window excludes its end. Had
  // the reuse at 29,999 ms restarted it, the view would be 1 ms old here.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(lookup());
  EXPECT_EQ(last_reason(), "expired") << "the window counts from the publish, not the reuse";
  EXPECT_EQ(publishes.load(), 2);

  // The view folder itself remains; losing the marker alone makes it unusable. It lies outside the
  // project, so the reason is not a watched change.
  fs::remove(views / "projects/proj-view/.ready");
  ASSERT_TRUE(lookup());
  EXPECT_EQ(last_reason(), "view_unavailable");
  EXPECT_EQ(publishes.load(), 3);

  PreparationInputs spelt = inputs();
  spelt.general_view = (views / "general").string() + "/";
  spelt.projects_root = (views / "projects").string() + "//";
  ASSERT_TRUE(lookup(spelt));
  EXPECT_EQ(last_reason(), "unchanged") << "separators make no difference";
  EXPECT_EQ(publishes.load(), 3);

  PreparationInputs other_case = inputs();
  // Created so that the other spelling is a real folder, leaving the differing path as the only
  // reason to publish.
  fs::create_directories(views / "General");
  other_case.general_view = views / "General";
  ASSERT_TRUE(lookup(other_case));
  EXPECT_EQ(last_reason(), "inputs_changed");
  EXPECT_EQ(publishes.load(), 4);
}

TEST_F(PreparationCacheTest, ARegistryChangeMakesTheNextLookupPublishAgain) {
  ProjectRuntimeCache table;
  // invalidate() reaches only projects in its own table, so the fixture's handle is swapped for
  // one that the table knows.
  handle = *table.acquire(project);
  ASSERT_TRUE(lookup());
  ASSERT_TRUE(lookup());
  EXPECT_EQ(publishes.load(), 1);
  // No file changes here. Moving the generation is enough, which is why the reason reads the same
  // as for a watched change.
  table.invalidate();
  ASSERT_TRUE(lookup());
  EXPECT_EQ(publishes.load(), 2);
  EXPECT_EQ(last_reason(), "filesystem_event_or_watcher_unavailable");
}

TEST_F(PreparationCacheTest, AChangeDuringThePublishFailsItAndLeavesTheSlotEmpty) {
  ASSERT_TRUE(lookup());
  // Expires the kept view, so that the next lookup has to publish and runs the hook.
  clock.advance(std::chrono::seconds(30));
  during_publish = [&](RuntimeWork&) {
    // Waiting inside the hook makes sure the generation has moved before the publish step returns.
    // The step still returns a view, and the lookup must turn it down.
    const std::uint64_t before = generation();
    fs::create_directories(project / ".claude/skills/late");
    (void)eventually([&] { return generation() > before; });
  };
  auto changed = lookup();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), kPreparationInputChanged);
  // The earlier expired view is gone too, not only the new one. That is why the last lookup
  // reports "empty" instead of "expired".
  EXPECT_FALSE(handle->slot);
  // Left in place, the hook would wait for an event that never comes, since the late folder
  // already exists.
  during_publish = nullptr;
  ASSERT_TRUE(lookup());
  EXPECT_EQ(last_reason(), "empty");
}

TEST_F(PreparationCacheTest, AFailedOrCancelledPublishIsReturnedAndNothingIsKept) {
  fail_publish = true;
  auto failed = lookup();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "publish failed");
  EXPECT_EQ(records().back()["status"], "failed");
  EXPECT_FALSE(handle->slot);
  fail_publish = false;

  auto work = std::make_shared<RuntimeWork>();
  // The publish step goes on and returns a view after this cancel, so the error comes from the
  // lookup checking the work afterwards.
  during_publish = [&](RuntimeWork& w) { w.cancel(); };
  auto cancelled = lookup(inputs(), work);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), endpoints::kWorkCancelled);
  EXPECT_FALSE(handle->slot);
  during_publish = nullptr;
  // No work is passed, so lookup() makes a fresh one and the earlier cancel does not carry over.
  ASSERT_TRUE(lookup());
  // One failed, one cancelled and one successful publish.
  EXPECT_EQ(publishes.load(), 3);
}

TEST_F(PreparationCacheTest, DuplicateRootsAreCountedButWatchedOnce) {
  auto roots = project_preparation_roots(project);
  // Both additions name a root already in the list, spelt with a trailing or a doubled separator.
  // The record counts the 5 paths passed in, while the scan keeps 3 distinct roots and 3 targets.
  roots.push_back(project / ".claude/skills/");
  roots.push_back(project / ".claude//skills");
  auto work = std::make_shared<RuntimeWork>();
  ASSERT_TRUE(rt.block_on(cache->lookup({inputs(), roots, handle, work, producer})));
  EXPECT_EQ(records().back()["roots"], 5);
  EXPECT_EQ(handle->entry->scan.roots.size(), 3u);
  EXPECT_EQ(handle->entry->scan.targets.size(), 3u);
}

// With the pool's table: the starts of one project share its handle and reuse its view.
class LookupConsumer final : public acp::ProjectPreparationConsumer {
 public:
  explicit LookupConsumer(PreparationCache& cache) : cache_(cache) {}
  Task<void> run(acp::ProjectPreparationPublisher publisher) override {
    co_await acp::run_preparation_consumer(cache_, std::move(publisher));
  }

 private:
  // Held by reference, so the cache has to outlive the consumer. In the test below the fixture
  // owns the cache, and the pool is a local that goes first.
  PreparationCache& cache_;
};

TEST_F(PreparationCacheTest, StartsOfOneProjectThroughThePoolReuseWhatIsPrepared) {
  auto table = std::make_shared<ProjectRuntimeCache>();
  auto pool = std::make_shared<acp::ProjectPreparations>(
      rt.executor(), std::make_shared<LookupConsumer>(*cache), timeouts, table);
  const acp::ProjectPreparationRequest request{project, views / "general", views / "projects"};
  // Each start is awaited before the next begins, so this covers reuse of a finished view, not
  // starts that overlap.
  for (int start = 0; start < 3; ++start) {
    auto view = rt.block_on(pool->await_project_preparation(producer, request));
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(**view, views / "projects/proj-view");
  }
  EXPECT_EQ(publishes.load(), 1);
  EXPECT_EQ(table->size(), 1u) << "the pool's slots are the table's handles";
  ASSERT_TRUE(table->find(project));
  // No start is waiting any more, yet the table still holds the handle with its view, ready for
  // the next one.
  EXPECT_TRUE(table->find(project)->slot) << "the project's prepared view stays in its handle";
}

}  // namespace project_runtime_test
}  // namespace corvane::services::extensions
