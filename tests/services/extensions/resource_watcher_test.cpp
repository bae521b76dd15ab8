// The resource watcher on real folders (inotify): what it watches for a list of roots, which
// changes move the change generation, when it distrusts itself, and the event rules as a table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "services/extensions/resource_watcher.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace resource_watcher_test {

using corvane::test::eventually;
using corvane::test::TempDir;
namespace fs = std::filesystem;

constexpr auto write = corvane::test::write_file_in_new_folders;

TEST(ResourceWatcherPaths, CompareComponentByComponentKeepingCase) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b", "\\a\\b"));
  EXPECT_FALSE(same_path("/a/b", "/a/B"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b/"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b")) << "a name that only starts like the root";
  EXPECT_TRUE(path_within("/x", "/"));
  EXPECT_TRUE(path_less("/a/b", "/a-b")) << "components first: '/' ranks below '-'";
  EXPECT_TRUE(path_less("/a", "/a/b"));
  EXPECT_FALSE(same_paths({"/a", "/b"}, {"/b", "/a"})) << "the order counts";
}

TEST(ResourceWatcherTargets, ResolveExistingMissingAndFileRoots) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "skills");
  write(root / "settings.json", "{}");

  auto existing = watch_target_for_root(root / "skills/");
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, (WatchTarget{root / "skills", root / "skills", true}));

  auto missing = watch_target_for_root(root / "not/yet/there");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (WatchTarget{root / "not/yet/there", root, false}));

  auto file = watch_target_for_root(root / "settings.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (WatchTarget{root / "settings.json", root, false}));

  // Through a link the canonical ancestor is watched, with the rest joined back on.
  fs::create_directory_symlink(root / "skills", root / "linked");
  auto through = resolve_watch_root(root / "linked/new");
  ASSERT_TRUE(through);
  EXPECT_EQ(*through, root / "skills/new");

  EXPECT_FALSE(watch_target_for_root("no-such-folder-here/skills")) << "no existing ancestor";
}

struct EventCase {
  const char* what;
  WatchEvent event;
  bool moves;
  bool unhealthy = false;
};

TEST(ResourceWatcherEvents, OnlyChangesAtOrAroundARootCount) {
  const std::vector<fs::path> roots = {"/p/.claude/skills", "/p/.codex/skills"};
  using K = WatchEventKind;
  const EventCase cases[] = {
      {"a new skill folder", {K::create, {"/p/.claude/skills/x"}, true}, true},
      {"a file deep inside", {K::modify_data, {"/p/.claude/skills/x/y/SKILL.md"}}, true},
      {"the root itself removed", {K::remove, {"/p/.codex/skills"}, true}, true},
      {"a folder above the root moved away", {K::modify_name, {"/p/.claude"}, true}, true},
      {"a sibling of the root", {K::modify_data, {"/p/.claude/settings.json"}}, false},
      {"a name that only starts like the root", {K::create, {"/p/.claude/skills2"}, true}, false},
      {"a file read", {K::access, {"/p/.claude/skills/x/SKILL.md"}}, false},
      {"a folder's times", {K::modify_metadata, {"/p/.claude/skills/x"}, true}, false},
      {"a folder's any-modify", {K::modify_any, {"/p/.claude/skills/x"}, true}, false},
      {"a file's times", {K::modify_metadata, {"/p/.claude/skills/x/SKILL.md"}}, true},
      {"an event without paths", {K::other, {}}, true},
      {"an error", {K::any, {}, false, true}, true, true},
  };
  for (const EventCase& c : cases) {
    WatchSignals signals;
    handle_watch_event(signals, roots, c.event);
    EXPECT_EQ(signals.change_generation.load(), c.moves ? 1u : 0u) << c.what;
    EXPECT_EQ(signals.unhealthy.load(), c.unhealthy) << c.what;
  }
}

class ResourceWatcherTest : public ::testing::Test {
 protected:
  ResourceWatcherTest() : project(fs::canonical(tmp.path())) {
    fs::create_directories(project / ".claude/skills/review");
    write(project / ".claude/skills/review/SKILL.md", "---\nname: review\n---\n");
  }
  std::vector<fs::path> project_roots() const {
    return {project / ".agents/skills", project / ".claude/skills", project / ".codex/skills"};
  }
  std::uint64_t generation() const { return signals->change_generation.load(); }
  // The state as a successful publish leaves it: valid at the current generation.
  void mark_current() {
    state.valid = true;
    state.generation = generation();
  }

  TempDir tmp;
  const fs::path project;
  std::shared_ptr<WatchSignals> signals = std::make_shared<WatchSignals>();
  ScanCacheState state;
};

TEST_F(ResourceWatcherTest, SeesSkillFoldersCreatedAfterItStartedAndWhatHappensInThem) {
  ResourceWatcher::start(signals, state, project_roots());
  EXPECT_FALSE(signals->unhealthy.load());
  EXPECT_EQ(generation(), 1u) << "the rebuild itself makes earlier results stale";
  ASSERT_EQ(state.targets.size(), 3u);
  EXPECT_EQ(state.targets[0], (WatchTarget{project / ".agents/skills", project, false}));
  EXPECT_EQ(state.targets[1], (WatchTarget{project / ".claude/skills", project / ".claude/skills", true}));
  EXPECT_EQ(state.targets[2], (WatchTarget{project / ".codex/skills", project, false}));
  // The project (non-recursive), .claude (the recursive root's parent), the root and review.
  EXPECT_EQ(state.watcher->watched_folders(), 4u);

  const std::uint64_t before = generation();
  fs::create_directory(project / ".claude/skills/lint");
  ASSERT_TRUE(eventually([&] { return generation() > before; }));
  ASSERT_TRUE(eventually([&] { return state.watcher->watched_folders() == 5u; }))
      << "the new folder is watched as it appears";
  const std::uint64_t after_create = generation();
  write(project / ".claude/skills/lint/SKILL.md", "---\nname: lint\n---\n");
  EXPECT_TRUE(eventually([&] { return generation() > after_create; }));
  EXPECT_FALSE(signals->unhealthy.load());
}

TEST_F(ResourceWatcherTest, ADeletedSkillFolderMovesTheGeneration) {
  ResourceWatcher::start(signals, state, project_roots());
  const std::uint64_t before = generation();
  fs::remove_all(project / ".claude/skills/review");
  EXPECT_TRUE(eventually([&] { return generation() > before; }));
}

TEST_F(ResourceWatcherTest, AMissingRootIsWatchedThroughItsAncestorUntilItExists) {
  ResourceWatcher::start(signals, state, project_roots());
  mark_current();
  const std::uint64_t before = generation();
  fs::create_directories(project / ".agents/skills");
  ASSERT_TRUE(eventually([&] { return generation() > before; }));

  ResourceWatcher::start(signals, state, project_roots());
  EXPECT_EQ(state.targets[0],
            (WatchTarget{project / ".agents/skills", project / ".agents/skills", true}));
  const std::uint64_t rebuilt = generation();
  fs::create_directory(project / ".agents/skills/new-one");
  EXPECT_TRUE(eventually([&] { return generation() > rebuilt; }));
}

TEST_F(ResourceWatcherTest, KeepsAHealthyCurrentWatcherAndRebuildsOtherwise) {
  ResourceWatcher::start(signals, state, project_roots());
  mark_current();
  const auto first = state.watcher;
  const std::uint64_t gen = generation();
  ResourceWatcher::start(signals, state, project_roots());
  EXPECT_EQ(state.watcher, first) << "the fast path: nothing changed";
  EXPECT_EQ(generation(), gen);

  signals->change_generation.fetch_add(1);  // something happened: the next start rebuilds
  ResourceWatcher::start(signals, state, project_roots());
  EXPECT_NE(state.watcher, first);
  EXPECT_EQ(generation(), gen + 2);

  // A different root list rebuilds even while the state is current.
  mark_current();
  const auto second = state.watcher;
  ResourceWatcher::start(signals, state, {project / ".claude/skills"});
  EXPECT_NE(state.watcher, second);
  EXPECT_EQ(state.roots, std::vector<fs::path>{project / ".claude/skills"});
}

TEST_F(ResourceWatcherTest, ARootInsideAnotherIsWatchedOnlyThroughTheOuterOne) {
  fs::create_directories(project / "outer/inner");
  ResourceWatcher::start(signals, state, {project / "outer/inner", project / "outer", project / "outer"});
  ASSERT_EQ(state.targets.size(), 1u) << "the inner root and the duplicate add nothing";
  EXPECT_EQ(state.targets[0], (WatchTarget{project / "outer", project / "outer", true}));
  // outer, inner (below it) and the project, the outer root's parent.
  EXPECT_EQ(state.watcher->watched_folders(), 3u);
  const std::uint64_t before = generation();
  fs::remove_all(project / "outer");
  EXPECT_TRUE(eventually([&] { return generation() > before; }));
}

TEST_F(ResourceWatcherTest, ARootWithoutAnExistingAncestorMakesItUnhealthyUntilAllResolve) {
  ResourceWatcher::start(signals, state, {project / ".claude/skills", "no-such-folder-here/x"});
  EXPECT_TRUE(signals->unhealthy.load());
  ASSERT_TRUE(state.watcher) << "what resolved is still watched";
  EXPECT_EQ(state.targets.size(), 1u);
  mark_current();
  const auto first = state.watcher;
  ResourceWatcher::start(signals, state, {project / ".claude/skills", "no-such-folder-here/x"});
  EXPECT_NE(state.watcher, first) << "an unhealthy watcher is never kept";
  ResourceWatcher::start(signals, state, {project / ".claude/skills"});
  EXPECT_FALSE(signals->unhealthy.load());
}

// The kernel's limit on inotify watches (ENOSPC once reached) is kept per user namespace: a
// forked child that is root of a namespace of its own lowers it there without touching the
// machine's. The body runs in that child and notes its failures with check().
class ResourceWatcherLimit : public ResourceWatcherTest {
 protected:
  void check(bool ok, const char* what) {
    if (!ok) failures_ += std::string(what) + "; ";
  }
  static bool write_proc(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }
  static bool set_watch_limit(int n) {
    return write_proc("/proc/sys/user/max_inotify_watches", std::to_string(n));
  }

  // Runs `body` in the child; a skip when this machine gives no user namespace.
  void in_own_namespace(const std::function<void()>& body) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      std::string answer;
      if (::unshare(CLONE_NEWUSER) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
          !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") || !set_watch_limit(64)) {
        answer = "SKIP";
      } else {
        body();
        answer = failures_;
      }
      (void)!::write(out[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended badly: " << status;
    if (answer == "SKIP") GTEST_SKIP() << "no user namespace with its own inotify limit here";
    EXPECT_EQ(answer, "");
  }

 private:
  std::string failures_;
};

TEST_F(ResourceWatcherLimit, ARefusedWatchAtStartMakesItUnhealthyUntilAStartGetsAllItsWatches) {
  in_own_namespace([this] {
    // The project, .claude, .claude/skills and review need four watches.
    check(set_watch_limit(3), "lowering the limit");
    ResourceWatcher::start(signals, state, project_roots());
    check(signals->unhealthy.load(), "a refused watch makes the watcher unhealthy");
    check(state.watcher && state.watcher->watched_folders() == 3, "what could be watched still is");
    mark_current();
    const auto first = state.watcher;
    ResourceWatcher::start(signals, state, project_roots());
    check(state.watcher != first, "an unhealthy watcher is rebuilt by the next start");
    check(signals->unhealthy.load(), "still unhealthy while the limit stays");
    // Room for the old watcher's watches and the new one's: the rebuild is whole again.
    check(set_watch_limit(64), "raising the limit");
    ResourceWatcher::start(signals, state, project_roots());
    check(!signals->unhealthy.load(), "a start with every watch is healthy");
    check(state.watcher && state.watcher->watched_folders() == 4, "every folder watched");
  });
}

TEST_F(ResourceWatcherLimit, ANewFolderThatCannotBeWatchedMakesTheRunningWatcherUnhealthy) {
  in_own_namespace([this] {
    check(set_watch_limit(4), "setting the limit to the four watches of the start");
    ResourceWatcher::start(signals, state, project_roots());
    check(!signals->unhealthy.load(), "the start got its four watches");
    const std::uint64_t before = generation();
    fs::create_directory(project / ".claude/skills/lint");
    check(eventually([&] { return signals->unhealthy.load(); }),
          "the reader distrusts the watcher when the new folder's watch is refused");
    check(generation() > before, "and the change still counts");
    check(state.watcher->watched_folders() == 4, "the new folder is not watched");
  });
}

TEST(ScanFingerprint, TheFirstIsTheBaselineThenADifferenceOrForceIsAChange) {
  std::optional<std::string> stored;
  EXPECT_FALSE(replace_scan_fingerprint(stored, "a", false));
  EXPECT_EQ(stored, "a");
  EXPECT_FALSE(replace_scan_fingerprint(stored, "a", false));
  EXPECT_TRUE(replace_scan_fingerprint(stored, "b", false));
  EXPECT_EQ(stored, "b");
  EXPECT_TRUE(replace_scan_fingerprint(stored, "b", true));
}

}  // namespace resource_watcher_test
}  // namespace corvane::services::extensions
