// The team snapshot store on real folders: preview warnings, import and its re-import, changed
// sources, broken snapshots and their move-aside, identities, the work-method lookup, a store
// below a linked home, and imports queued on the lock without holding blocking threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "core/runtime.h"
#include "core/sync.h"
#include "core/task.h"
#include "services/expert_teams/team_snapshot_store.h"
#include "support/test_util.h"

namespace corvane::services::expert_teams {
namespace team_store_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using corvane::test::TempDir;
constexpr auto write = corvane::test::write_file_in_new_folders;

constexpr auto read = corvane::test::read_file;

// The lead refers to the skill key "review" and the member to the resource key "guide", and both
// keys are declared with paths that write_package fills. A change to a key or path here has to be
// made there too. With no argument the package declares no connections, so its only warning is the
// author's own.
json team_json(json connections = json::array()) {
  json j = json::parse(R"({
    "schemaVersion": 1, "id": "review-team", "version": "1.0.0", "name": "审阅团",
    "description": "", "quickPrompts": [], "warnings": ["作者说明"],
    "lead": {"name": "总管", "role": "分派", "rules": "", "skillKeys": ["review"], "resourceKeys": [],
             "connectionKeys": []},
    "members": [{"id": "reviewer", "name": "审阅者", "role": "审阅", "whenToUse": "审阅时", "rules": "",
                 "skillKeys": [], "resourceKeys": ["guide"], "connectionKeys": []}],
    "skills": [{"key": "review", "path": "skills/review/SKILL.md"}],
    "resources": [{"key": "guide", "path": "docs/guide.md"}], "connections": []})");
  j["connections"] = std::move(connections);
  return j;
}

// Writes the manifest and the two files it names. The skill's front matter says "code-review"
// while its key is "review", so the tests can tell which of the two a binding uses. Calling it for
// two folders gives packages with the same bytes.
void write_package(const fs::path& dir, const json& team = team_json()) {
  write(dir / "team.json", team.dump());
  write(dir / "skills/review/SKILL.md", "---\nname: code-review\ndescription: 审阅\n---\n");
  write(dir / "docs/guide.md", "指南");
}

// Members are built in the order they are declared, so t has to stay first: the other paths start
// from it, and store takes claude. SetUp creates the source package but not the claude folder,
// which lets a test see whether an import created anything below it.
struct StoreTest : ::testing::Test {
  TempDir t;
  fs::path claude = t.path() / "home/.corvane/.claude";
  fs::path src = t.path() / "pkg";
  TeamSnapshotStore store{claude};
  void SetUp() override { write_package(src); }
  // Runs the import directly on the calling thread, without the runtime and the waiting on the
  // lock that import_team_snapshot brings in the last test.
  TeamResult<TeamImportResult> import(const std::string& digest) { return store.import_locked(src.string(), digest); }
};

TEST_F(StoreTest, PreviewWarningsNameConnectionsByKind) {
  auto p = store.inspect_team_directory(src.string());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->warnings, std::vector<std::string>{"作者说明"});
  EXPECT_EQ(p->source_path, fs::canonical(src).string());
  // "b" has no "required" field and is expected among the optional connections. "a" and "c" are
  // required and share one warning although "b" stands between them.
  write(src / "team.json", team_json(json::parse(R"([
      {"key": "a", "name": "A", "purpose": "", "required": true},
      {"key": "b", "name": "B", "purpose": ""},
      {"key": "c", "name": "C", "purpose": "", "required": true}])"))
                               .dump());
  p = store.inspect_team_directory(src.string());
  ASSERT_TRUE(p) << p.error().text();
  // Four lines: the author's warning stays at index 0, then one line for required connections, one
  // for optional ones and a closing note on mapping them.
  ASSERT_EQ(p->warnings.size(), 4u);
  EXPECT_EQ(p->warnings[1], "必要连接：A、C；缺失会阻止团队运行。");
  EXPECT_EQ(p->warnings[2], "可选连接：B；缺失时仍可分析本地资料。");
  EXPECT_TRUE(p->warnings[3].starts_with("连接声明需显式映射本机已有连接"));
  EXPECT_EQ(store.inspect_team_directory("").error().text(), "请选择包含 team.json 的专家团目录");
}

TEST_F(StoreTest, ImportCopiesVerifiesAndReimportsWithoutCopying) {
  auto p = store.inspect_team_directory(src.string());
  ASSERT_TRUE(p) << p.error().text();
  auto r = import(p->digest);
  ASSERT_TRUE(r) << r.error().text();
  // The digest is the last folder of the path, so two contents of the same id and version get
  // separate folders.
  const fs::path dir = claude / "team-resources/review-team/1.0.0" / p->digest;
  EXPECT_EQ(read(dir / ".ready"), p->digest);
  EXPECT_EQ(read(dir / "docs/guide.md"), "指南");
  EXPECT_EQ(r->snapshot, (ExpertResourceSnapshot{"review-team", "1.0.0", p->digest}));
  // The binding is made from the manifest key, giving "team:review", and not from the front matter
  // name "code-review".
  EXPECT_EQ(r->skill_bindings, (std::map<std::string, std::string>{{"review", "team:review"}}));
  EXPECT_EQ(r->resource_bindings.at("guide"), dir.string() + "/docs/guide.md");
  // Comparing the dumped text pins the order of the keys as well as their values, because
  // ordered_json keeps insertion order.
  EXPECT_EQ(import_result_value(*r).dump(),
            json({{"snapshot", {{"id", "review-team"}, {"version", "1.0.0"}, {"digest", p->digest}}},
                  {"skillBindings", {{"review", "team:review"}}},
                  {"resourceBindings", {{"guide", dir.string() + "/docs/guide.md"}}},
                  {"warnings", {"作者说明"}}})
                .dump());

  // Again: nothing copied, no staging folder, the same answer.
  set_copy_hook_for_tests([] { ADD_FAILURE() << "a second import copied"; });
  auto again = import(p->digest);
  // The hook is set through a free function and outlives the fixture, so it is cleared before the
  // next ASSERT, which would leave the test on failure with the hook still in place.
  set_copy_hook_for_tests(nullptr);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(import_result_value(*again), import_result_value(*r));
  // The iterator also returns names that begin with a dot, so a leftover staging or moved-aside
  // folder would appear in this list beside the digest.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{p->digest});

  auto catalog = store.read_team_snapshot_catalog(r->snapshot);
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->resource_bindings, r->resource_bindings);
  auto skills = store.read_team_snapshot_skills(r->snapshot);
  ASSERT_TRUE(skills);
  EXPECT_EQ(skills->size(), 1u);
}

TEST_F(StoreTest, ChangedSourceAndDigestTextsAreRefusedBeforeAnythingIsCreated) {
  const std::string digest = store.inspect_team_directory(src.string())->digest;
  // The same digest with its letters in upper case is refused like a changed source, so the digest
  // is compared as exact text.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(import(upper).error().text(), "源资料在预览后发生变化，请重新预览；当前草稿未更改");
  write(src / "docs/guide.md", "指南!");
  EXPECT_EQ(import(digest).error().text(), "源资料在预览后发生变化，请重新预览；当前草稿未更改");
  // Both refusals come before the store's root folder is made, so a refused import leaves no trace
  // on disk.
  EXPECT_FALSE(fs::exists(claude / "team-resources"));
}

TEST_F(StoreTest, BrokenSnapshotsFailToOpenAndAreMovedAsideByTheNextImport) {
  const std::string digest = store.inspect_team_directory(src.string())->digest;
  ASSERT_TRUE(import(digest));
  const ExpertResourceSnapshot id{"review-team", "1.0.0", digest};
  const fs::path dir = *store.team_snapshot_dir(id);
  const std::string broken(kSnapshotBroken);
  // Each row damages the one imported snapshot and then puts back the exact former bytes. An undo
  // that differed by a single byte would make the following rows fail for the wrong reason.
  struct Damage {
    const char* what;
    std::function<void()> apply, undo;
  };
  // The marker must be the bare digest, so one added line break already breaks it. The added file
  // is empty, which shows that a file's presence counts and not just its bytes. A ".ready" below
  // docs is treated as an extra file, since the marker is the one at the top of the snapshot.
  const std::vector<Damage> damages = {
      {"marker with a line break", [&] { write(dir / ".ready", digest + "\n"); }, [&] { write(dir / ".ready", digest); }},
      {"marker of another digest", [&] { write(dir / ".ready", std::string(64, 'a')); },
       [&] { write(dir / ".ready", digest); }},
      {"edited file", [&] { write(dir / "docs/guide.md", "改"); }, [&] { write(dir / "docs/guide.md", "指南"); }},
      {"added file", [&] { write(dir / "docs/new.md", ""); }, [&] { fs::remove(dir / "docs/new.md"); }},
      {"nested .ready", [&] { write(dir / "docs/.ready", digest); }, [&] { fs::remove(dir / "docs/.ready"); }},
      {"deleted file", [&] { fs::remove(dir / "docs/guide.md"); }, [&] { write(dir / "docs/guide.md", "指南"); }},
  };
  for (const auto& d : damages) {
    d.apply();
    EXPECT_EQ(store.load_team_snapshot(id).error().text(), broken) << d.what;
    EXPECT_EQ(store.read_team_snapshot_catalog(id).error().text(), broken) << d.what;
    d.undo();
    // Loading works again straight after the undo, so a failed load neither alters the folder nor
    // is remembered by the store.
    EXPECT_TRUE(store.load_team_snapshot(id)) << d.what;
  }
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(store.load_team_snapshot(id)) << "an empty folder goes unnoticed";
  // find_team_work_method does not verify: it answers even without the marker.
  fs::remove(dir / ".ready");
  EXPECT_EQ(*store.find_team_work_method(id, "review"), dir / "skills/review");
  EXPECT_EQ(store.find_team_work_method(id, "nope").error().text(), "快照中没有此工作方法");

  // The next import moves the broken folder aside and puts a verified copy in place.
  ASSERT_TRUE(import(digest));
  EXPECT_TRUE(store.load_team_snapshot(id));
  // Counts the folders moved aside next to the new copy. The one found must be the folder whose
  // marker was deleted above, hence the check that it has no ".ready".
  int damaged = 0;
  for (const auto& e : fs::directory_iterator(dir.parent_path())) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(".damaged-")) {
      ++damaged;
      EXPECT_EQ(n.size(), 9u + 36u);
      EXPECT_FALSE(fs::exists(e.path() / ".ready"));
    }
  }
  EXPECT_EQ(damaged, 1);

  // A folder that is gone altogether gets a different error from a damaged one: the message names
  // the path, and one underlying cause is kept with it.
  fs::remove_all(dir);
  auto gone = store.load_team_snapshot(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "资料不存在：" + dir.string());
  EXPECT_EQ(gone.error().causes.size(), 1u);
}

TEST_F(StoreTest, IdentityRules) {
  const std::string d(64, 'a');
  // Refused are a digest one character short, a digest in upper case, the id "CON", which is a
  // reserved device name on Windows, and a version ending in a dot. Nothing has been imported
  // here, so getting the identity text instead of a missing-folder error shows that the identity
  // is checked first.
  for (const ExpertResourceSnapshot& id :
       {ExpertResourceSnapshot{"t", "1", std::string(63, 'a')}, ExpertResourceSnapshot{"t", "1", std::string(64, 'A')},
        ExpertResourceSnapshot{"CON", "1", d}, ExpertResourceSnapshot{"t", "1.0.", d}}) {
    EXPECT_EQ(store.load_team_snapshot(id).error().text(), kSnapshotIdentityInvalid) << id.id << id.version;
    EXPECT_EQ(store.find_team_work_method(id, "x").error().text(), kSnapshotIdentityInvalid);
  }
}

TEST_F(StoreTest, FailedImportRemovesItsStagingAndStaleStagingGoesAtStartUp) {
  const std::string digest = store.inspect_team_directory(src.string())->digest;
  // The copy sees the source change (same walk, new bytes): refused, staging removed.
  set_copy_hook_for_tests([&] { write(src / "docs/guide.md", "指南改"); });
  auto r = import(digest);
  set_copy_hook_for_tests(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "复制期间源资料发生变化，请重新预览");
  const fs::path version_dir = claude / "team-resources/review-team/1.0.0";
  // is_empty counts dot folders too, so a leftover staging folder would fail this. It also throws
  // for a path that does not exist, so the version folder itself is expected to remain.
  EXPECT_TRUE(fs::is_empty(version_dir));

  fs::create_directories(version_dir / ".import-abc123/docs");
  store.remove_stale_staging();
  EXPECT_TRUE(fs::is_empty(version_dir));
}

TEST(TeamStore, ImportsBelowALinkedHomeAndRefusesALinkedStore) {
  TempDir t;
  write_package(t.path() / "pkg");
  fs::create_directories(t.path() / "volume/home");
  // The link lies above the store, in the home folder, and is accepted. In the second half the
  // link is team-resources itself, and that is refused with the path of the link in the text.
  fs::create_directory_symlink(t.path() / "volume/home", t.path() / "home");
  TeamSnapshotStore store(t.path() / "home/.corvane/.claude");
  const std::string digest = store.inspect_team_directory((t.path() / "pkg").string())->digest;
  auto r = store.import_locked((t.path() / "pkg").string(), digest);
  ASSERT_TRUE(r) << r.error().text();

  TempDir u;
  write_package(u.path() / "pkg");
  fs::create_directories(u.path() / "elsewhere");
  fs::create_directories(u.path() / "home/.corvane/.claude");
  fs::create_directory_symlink(u.path() / "elsewhere", u.path() / "home/.corvane/.claude/team-resources");
  TeamSnapshotStore linked(u.path() / "home/.corvane/.claude");
  // The digest from the first package fits here as well, because both packages hold the same bytes
  // and the digest does not depend on where they lie.
  auto refused = linked.import_locked((u.path() / "pkg").string(), digest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "资料不允许符号链接或重解析点：" + (u.path() / "home/.corvane/.claude/team-resources").string());
}

TEST(TeamStore, QueuedImportsHoldNoBlockingThread) {
  TempDir t;
  write_package(t.path() / "pkg");
  TeamSnapshotStore store(t.path() / "claude");
  const std::string digest = store.inspect_team_directory((t.path() / "pkg").string())->digest;
  RuntimeOptions options;
  // With two threads, one is taken by the import that waits in its copy and one is left for the
  // probe. A single queued import holding a thread would use up the second one.
  options.blocking_threads = 2;
  Runtime runtime(options);

  // The first import stops in its copy until a probe job has run on the pool. Three more
  // imports wait on the lock meanwhile; were they holding threads, the probe could not run.
  std::promise<void> probe_ran;
  // A shared future can be copied into the hook and waited on more than once, which a plain future
  // does not allow.
  auto probe_future = probe_ran.get_future().share();
  set_copy_hook_for_tests([probe_future] {
    ASSERT_EQ(probe_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  });
  // The coroutines hold references to these promises, so the vector gets its full size up front
  // and must not grow while they run.
  std::vector<std::promise<std::string>> results(4);
  std::vector<std::future<std::string>> futures;
  for (auto& p : results) futures.push_back(p.get_future());
  // The lambda captures nothing and takes everything as parameters: it is a temporary that is gone
  // after this statement, while by-value parameters live in the coroutine's frame. The store, the
  // runtime and the promises are references and stay valid because the test waits for every result
  // below.
  for (int i = 0; i < 4; ++i)
    spawn_detached(runtime.executor(), [](const TeamSnapshotStore& s, Runtime& rt, std::string src, std::string d,
                                          std::promise<std::string>& out) -> Task<void> {
      auto r = co_await s.import_team_snapshot(rt, std::move(src), std::move(d));
      // A failed import delivers its error text in place of the digest, so the comparison at the
      // end shows the reason.
      out.set_value(r ? r->snapshot.digest : r.error().text());
    }(store, runtime, (t.path() / "pkg").string(), digest, results[i]));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Three waiters means that the fourth import holds the lock. Probing earlier would prove
  // nothing, as the others might not have queued yet.
  while (team_import_lock().waiter_count() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(team_import_lock().waiter_count(), 3u);
  auto probe = runtime.block_on(runtime.blocking([] { return 7; }));
  EXPECT_EQ(probe, 7);
  // Releases the first import from its copy, after which the other three can take the lock in
  // turn.
  probe_ran.set_value();
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), digest);
  }
  set_copy_hook_for_tests(nullptr);
}

}  // namespace team_store_test
}  // namespace corvane::services::expert_teams
