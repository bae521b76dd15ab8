// View entries, link-safe removal, cancellable listing, the polled view locks, source leases
// against another process, and the legacy folder move, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "services/extensions/config_roots.h"
#include "services/extensions/source_leases.h"
#include "services/extensions/view_fs.h"
#include "support/flock_holder.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace {
namespace fs = std::filesystem;
using corvane::test::read_line;
using corvane::test::ScopedEnv;
using corvane::test::TempDir;
// The file with its missing folders.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  corvane::test::write_file(path, text);
}

// Points HOME at the temporary folder, so the leases and the legacy move, which work below
// .corvane in the home folder, never touch the real one.
class ViewFs : public ::testing::Test {
 protected:
  // Must stay declared before home, whose initialiser reads dir.path(). Destruction runs in
  // reverse, so the environment guard ends before the folder does.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  fs::path resource() {
    fs::path r = dir.path() / "store" / "skill-a";
    fs::create_directories(r);
    write_file(r / "SKILL.md", "---\nname: skill-a\n---\n");
    return r;
  }
};

TEST_F(ViewFs, ALinkPointsAtTheCanonicalFolderAndRefusesWhatCannotBeOne) {
  const fs::path r = resource();
  fs::create_symlink(r, dir.path() / "alias");
  const fs::path dest = dir.path() / "view" / ".claude" / "skills" / "skill-a";
  // The parents of dest do not exist yet, so creating the link has to make them as well.
  ASSERT_TRUE(create_resource_link(dir.path() / "alias", dest).ok());
  // The link stores the real folder and not the alias, so it keeps working if the alias is removed
  // later.
  EXPECT_EQ(fs::read_symlink(dest), fs::canonical(r));
  EXPECT_EQ(create_resource_link(r, dest).error().error.text(),
            "Runtime view destination already exists: " + dest.string());

  // A dangling link at the destination counts as existing and is left alone.
  const fs::path dangling = dir.path() / "view" / "dangling";
  fs::create_symlink(dir.path() / "gone", dangling);
  EXPECT_TRUE(path_entry_exists(dangling));
  auto refused = create_resource_link(r, dangling);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().error.text().starts_with("Runtime view destination already exists"));
  EXPECT_EQ(fs::read_symlink(dangling), dir.path() / "gone");

  // An existing file is reported by its canonical path. The missing one below is reported as
  // given, since a path that does not exist cannot be resolved.
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(create_resource_link(dir.path() / "file", dir.path() / "view" / "f").error().error.text(),
            "Runtime resource is not a directory: " + fs::canonical(dir.path() / "file").string());
  auto missing = create_resource_link(dir.path() / "nowhere", dir.path() / "view" / "m");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error.text(),
            "Runtime resource is unavailable: " + (dir.path() / "nowhere").string());
  // The system error travels beside the text, so a caller can tell a missing resource from other
  // failures without parsing the message.
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_FALSE(path_entry_exists(dir.path() / "view" / "m"));
}

TEST_F(ViewFs, RemovalTakesTheLinkAndLeavesTheResourceAlone) {
  const fs::path r = resource();
  const fs::path view = dir.path() / "view";
  ASSERT_TRUE(create_resource_link(r, view / ".claude" / "skills" / "skill-a").ok());
  write_file(view / ".ready", "ready");
  RuntimeWork work;
  // The walk must unlink the skill-a entry without entering it; following the link would delete
  // the resource's own files.
  ASSERT_TRUE(remove_tree_cancellable(view, work).ok());
  EXPECT_FALSE(path_entry_exists(view));
  EXPECT_TRUE(fs::exists(r / "SKILL.md"));
  // .claude, skills, the skill-a link and .ready make four entries below the view. The lower bound
  // leaves open whether the view folder itself is counted.
  EXPECT_GE(work.entries(), 4u);
  // A tree that is not there counts as removed, so a removal can be repeated.
  EXPECT_TRUE(remove_tree_cancellable(dir.path() / "never-was", work).ok());

  RuntimeWork cancelled;
  cancelled.cancel();
  // Cancellation is noticed before the first deletion, so the folder is still whole.
  EXPECT_TRUE(remove_tree_cancellable(r, cancelled).error().is(kWorkCancelled));
  EXPECT_TRUE(fs::exists(r / "SKILL.md"));
}

TEST_F(ViewFs, ListingCountsEntriesAndStopsOnceCancelled) {
  const fs::path big = dir.path() / "big";
  fs::create_directories(big);
  for (int i = 0; i < 50; ++i) write_file(big / ("f" + std::to_string(i)), "");
  RuntimeWork work;
  auto listed = read_dir_cancellable(work, big);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 50u);
  EXPECT_EQ(work.entries(), 50u);
  RuntimeWork cancelled;
  cancelled.cancel();
  EXPECT_TRUE(read_dir_cancellable(cancelled, big).error().is(kWorkCancelled));
  // The work is cancelled before the listing starts, so not one entry may be read and counted.
  EXPECT_EQ(cancelled.entries(), 0u);
  EXPECT_EQ(read_dir_cancellable(work, dir.path() / "none").error().os_error, ENOENT);
}

TEST_F(ViewFs, AViewLockWaitsByPollingAndGivesUpWhenTheWorkIsCancelled) {
  RuntimeResourceMutex mutex;
  RuntimeWork first;
  // The guard stays alive in held until it is moved into the inner scope further down, so the
  // second attempt cannot succeed.
  auto held = lock_runtime_resource_mutex(first, mutex);
  ASSERT_TRUE(held.ok());
  RuntimeWork second;
  // The cancellation may come before the wait begins or during it; the result is the same either
  // way. A lock that waited without looking at the work would hang here for good.
  std::thread canceller([&] { second.cancel(); });
  EXPECT_TRUE(lock_runtime_resource_mutex(second, mutex).error().is(kWorkCancelled));
  canceller.join();
  { auto released = std::move(*held); }
  RuntimeWork third;
  EXPECT_TRUE(lock_runtime_resource_mutex(third, mutex).ok());
}

TEST_F(ViewFs, APublishingRenameNeverReplacesAFinishedFolder) {
  fs::create_directories(dir.path() / "staging");
  fs::create_directories(dir.path() / "published");  // empty: rename(2) would replace it
  auto refused = rename_no_replace(dir.path() / "staging", dir.path() / "published");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_error, EEXIST);
  // The refused rename leaves the staging folder in place, so the caller still has what it
  // prepared.
  EXPECT_TRUE(fs::exists(dir.path() / "staging"));
}

using LeaseHolder = corvane::test::FlockHolder;

TEST_F(ViewFs, ASharedLeaseOfAnotherProcessKeepsTheFolderFromBeingRemoved) {
  const fs::path r = resource();
  const fs::path canonical = fs::canonical(r);
  auto leases = dir.path() / ".corvane" / ".claude" / ".runtime-links" / ".leases";
  // Has to run before the other process starts, because the holder locks a lease file that this
  // call creates.
  ASSERT_TRUE(check_resource_leases(canonical, false).ok());  // creates the folder and file
  LeaseHolder other(leases / lease_file_name(canonical), "--shared");

  // A shared lock in another process is enough to block the removal, which needs the folder to
  // itself.
  auto refused = remove_resource_target(r, r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error.text(),
            "RUNTIME_RESOURCE_IN_USE: 资源仍由运行实例、准备快照或修改操作持有；"
            "源目录已保留，请等待退出核验后重试");
  EXPECT_TRUE(fs::exists(r / "SKILL.md"));
  // Shared holders do not exclude each other.
  EXPECT_TRUE(check_resource_leases(canonical, false).ok());

  // Ends the other process's hold; the same removal then succeeds and takes the lease file along
  // with the folder.
  other.end();
  ASSERT_TRUE(remove_resource_target(r, r).ok());
  EXPECT_FALSE(path_entry_exists(r));
  EXPECT_FALSE(path_entry_exists(leases / lease_file_name(canonical))) << "the uninstall leaves no lease behind";
}

TEST_F(ViewFs, AViewLeasesItsSourceAndEveryAncestorOnce) {
  const fs::path canonical = fs::canonical(resource());
  // Carried from call to call: a path already in the set is not leased again.
  std::set<fs::path> held;
  auto leases = lease_source_and_ancestors(canonical, held);
  ASSERT_TRUE(leases.ok());
  EXPECT_TRUE(held.contains(canonical));
  EXPECT_TRUE(held.contains(canonical.parent_path()));
  // The ancestors go all the way up to the root of the file system, so replacing any folder above
  // the source is refused too.
  EXPECT_TRUE(held.contains("/"));
  const std::size_t count = leases->size();
  // One lease per path in the set, without duplicates.
  EXPECT_EQ(count, held.size());
  // The store folder is an ancestor: replacing it fails while the view lives.
  const fs::path store = canonical.parent_path();
  fs::create_directories(dir.path() / "staged");
  EXPECT_TRUE(replace_resource_target(store, dir.path() / ".backup-1", dir.path() / "staged")
                  .error()
                  .is(kResourceInUse));
  // Everything is in held by now, so the second call adds no lease and still succeeds.
  auto again = lease_source_and_ancestors(canonical, held);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  // Dropping the leases frees the folders; the paths still listed in held lock nothing.
  leases->clear();
  ASSERT_TRUE(replace_resource_target(store, dir.path() / ".backup-1", dir.path() / "staged").ok());
  // After success the staged folder has taken the place of the store, and the old content, set
  // aside as the backup, is deleted.
  EXPECT_FALSE(path_entry_exists(dir.path() / ".backup-1"));
  EXPECT_FALSE(path_entry_exists(dir.path() / "staged"));
  // A first install is leased on its parent's canonical path and its name.
  EXPECT_EQ(*resolve_lease_path(dir.path() / "store" / ".." / "fresh"),
            fs::canonical(dir.path()) / "fresh");
}

TEST_F(ViewFs, TheLegacyMoveKeepsBothFoldersWhenTheTargetExists) {
  const fs::path base = dir.path() / ".corvane";
  // Three situations in one run: skills and tmp have no target yet and are moved, while plugins
  // meets an existing target and stays where it is.
  write_file(base / "skills" / "a" / "SKILL.md", "a");
  fs::create_directories(base / "plugins" / "p");
  fs::create_directories(base / ".claude" / "plugins");  // empty: a plain rename would drop it
  write_file(base / "tmp" / "t", "t");
  // Takes no path: it finds the base folder through HOME, which the fixture has redirected.
  migrate_legacy_extension_dirs();
  EXPECT_TRUE(fs::exists(base / ".claude" / "skills" / "a" / "SKILL.md"));
  EXPECT_FALSE(path_entry_exists(base / "skills"));
  // The old folder keeps its content and the existing target stays empty, so the two are neither
  // merged nor replaced.
  EXPECT_TRUE(fs::exists(base / "plugins" / "p"));
  EXPECT_TRUE(fs::is_empty(base / ".claude" / "plugins"));
  EXPECT_TRUE(fs::exists(base / ".claude" / "tmp" / "t"));
  EXPECT_EQ(*app_claude_dir(), base / ".claude");
}

}  // namespace
}  // namespace corvane::services::extensions
