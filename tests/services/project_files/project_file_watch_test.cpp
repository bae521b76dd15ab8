// Project folder watching on a real tree: one watcher per folder whatever the spelling,
// batched events with sorted relative paths, new folders watched, links out of the project
// not reported, and the watcher ending when its folder is deleted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/runtime.h"
#include "services/project_files/project_file_state.h"
#include "support/test_util.h"

namespace corvane::services::project_files {
namespace project_file_watch_test {

using corvane::test::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// Records change events in two forms: parsed payloads through emit, which wait_for and all read,
// and raw text through emit_text. One mutex guards both lists, so a test can read them while
// events are still being delivered. The readers hand out copies, which stay valid when more events
// arrive.
class Events : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu_);
    if (event == kChangedEvent) got_.push_back(payload);
    // Other events wake the waiters too; that does no harm, since the predicate looks at the list
    // again.
    cv_.notify_all();
  }
  // The text the pages get, kept as it was written: its key order is part of the event.
  Status emit_text(std::string_view event, std::string text) override {
    {
      // The lock ends with this inner scope, before the base class is called: emit takes the same
      // mutex, and std::mutex must not be locked twice by one thread.
      std::lock_guard lock(mu_);
      // Stored as a copy, because the text is moved on to the base class below.
      if (event == kChangedEvent) texts_.push_back(text);
    }
    return EventSink::emit_text(event, std::move(text));
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Waits until an event holds `path` (up to a few seconds); gives that event.
  std::optional<json> wait_for(const std::string& path) {
    std::unique_lock lock(mu_);
    std::optional<json> hit;
    // The predicate runs before the first wait and scans from the oldest event, so a path reported
    // before the call counts at once. For the same reason, a path already seen earlier in a test
    // proves nothing new. On a timeout the result stays empty.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const json& e : got_)
        for (const json& p : e["changedPaths"])
          if (p == path) {
            hit = e;
            return true;
          }
      return false;
    });
    return hit;
  }
  std::vector<json> all() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> got_;
  std::vector<std::string> texts_;
};

constexpr auto write = corvane::test::write_file_in_new_folders;

// The watch is given a bare pointer to events, so events must outlive it. Members are destroyed in
// reverse order, which puts watch first, and TearDown has stopped every watcher before that, while
// the runtime still exists.
class ProjectWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link, so it is resolved first; the
    // tests then use root directly as the folder's key.
    root = fs::canonical(tmp.path()) / "Proj";
    fs::create_directories(root / "src");
    write(root / "src" / "main.rs", "fn main() {}");
  }
  void TearDown() override { rt.block_on(watch.stop_all()); }
  // Passes both the canonical folder and the spelling as given. The throwing form of fs::canonical
  // is used, so the folder must exist.
  Status start(const std::string& spelling) {
    return rt.block_on(watch.start(fs::canonical(spelling), spelling, files, &events));
  }
  TempDir tmp;
  fs::path root;
  Runtime rt;
  std::shared_ptr<ProjectFileState> files = std::make_shared<ProjectFileState>();
  Events events;
  ProjectFileWatchState watch;
};

TEST_F(ProjectWatch, OneWatcherPerFolderAndBatchedSortedEvents) {
  ASSERT_TRUE(start(root.string()).ok());
  // "/src/../" resolves to the same folder, so this start adds a second registration to the one
  // watcher: 2 registrations, 1 folder.
  ASSERT_TRUE(start(root.string() + "/src/../").ok());
  EXPECT_EQ(rt.block_on(watch.registrations(root)), 2u);
  EXPECT_EQ(rt.block_on(watch.watched_folders()), 1u);
  // Puts a listing in the cache so that the check below has something to see dropped.
  files->store_tree({root.string(), "", true, false, 1}, std::make_shared<const std::string>("[]"));

  write(root / "src" / "main.rs", "changed");
  write(root / "b.txt", "x");
  write(root / "a.txt", "x");
  // Only src/main.rs is awaited; a.txt and b.txt may come in a later batch, so the checks on paths
  // hold for whichever files share this one.
  auto event = events.wait_for("src/main.rs");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["projectRoot"], root.string()) << "the spelling of the first start";
  auto paths = (*event)["changedPaths"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // A set of the same size means no path is listed twice, even if creating and writing one file
  // gave several notifications.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
  EXPECT_FALSE(files->cached_tree({root.string(), "", true, false, 1})) << "listings dropped";
  EXPECT_LE(events.all().size(), 2u) << "changes made together come in one or two batches";
  // Order is checked on the raw text because a parsed nlohmann::json object sorts its keys and
  // would put changedPaths first.
  for (const std::string& text : events.texts())
    EXPECT_TRUE(text.starts_with(R"({"projectRoot":)") && text.find(R"(,"changedPaths":[)") != std::string::npos)
        << text;

  // Each stop undoes one start: the first leaves 1 registration and the watcher running, the
  // second ends it.
  rt.block_on(watch.stop(root));
  EXPECT_EQ(rt.block_on(watch.registrations(root)), 1u);
  rt.block_on(watch.stop(root));
  EXPECT_EQ(rt.block_on(watch.watched_folders()), 0u);
  rt.block_on(watch.stop(root));  // never started: no error
}

TEST_F(ProjectWatch, DeletionsNewFoldersGitAndLinksOut) {
  TempDir outside;
  // The link exists before the start, so the watcher meets it when it first goes through the tree.
  fs::create_directory_symlink(outside.path(), root / "out");
  ASSERT_TRUE(start(root.string()).ok());
  fs::remove(root / "src" / "main.rs");
  EXPECT_TRUE(events.wait_for("src/main.rs")) << "a deleted file is reported";
  fs::create_directories(root / "new" / "deeper");
  write(root / "new" / "deeper" / "f.txt", "x");
  EXPECT_TRUE(events.wait_for("new"));
  // Written only after "new" was reported, and two levels down, so the folder inside the new one
  // must be watched as well.
  write(root / "new" / "deeper" / "g.txt", "x");
  EXPECT_TRUE(events.wait_for("new/deeper/g.txt")) << "the new folder is watched";
  write(root / ".git" / "index", "x");
  EXPECT_TRUE(events.wait_for(".git/index"));
  write(outside.path() / "seen.txt", "x");
  // The marker is written after the outside file. Once it is reported, an event for seen.txt would
  // have had its chance to arrive, so its absence means something.
  write(root / "marker.txt", "x");
  ASSERT_TRUE(events.wait_for("marker.txt"));
  for (const json& e : events.all())
    for (const json& p : e["changedPaths"]) EXPECT_NE(p, "out/seen.txt");
}

TEST_F(ProjectWatch, AFolderMovedAwayIsNoLongerWatchedUnderItsOldPath) {
  TempDir elsewhere;
  fs::create_directories(root / "gone" / "inner");
  ASSERT_TRUE(start(root.string()).ok());
  // A rename keeps the same directories, and kernel watches follow the directory rather than its
  // path. Unless they are removed, the writes below would be reported under gone/.
  fs::rename(root / "gone", elsewhere.path() / "moved");
  EXPECT_TRUE(events.wait_for("gone")) << "the move itself is a change of the project";
  write(elsewhere.path() / "moved" / "outside.txt", "x");
  write(elsewhere.path() / "moved" / "inner" / "deep.txt", "x");
  // A folder renamed inside the project is watched under its new name, below too.
  fs::rename(root / "src", root / "code");
  // Written straight after the rename, with no wait between, and still expected under the new
  // name.
  write(root / "code" / "new.txt", "x");
  EXPECT_TRUE(events.wait_for("code/new.txt"));
  write(root / "marker.txt", "x");
  ASSERT_TRUE(events.wait_for("marker.txt"));
  for (const json& e : events.all())
    for (const json& p : e["changedPaths"]) {
      // The trailing slash matters: "gone" and "src" themselves may be reported as changed, only
      // paths below them may not.
      EXPECT_FALSE(p.get<std::string>().starts_with("gone/")) << p;
      EXPECT_FALSE(p.get<std::string>().starts_with("src/")) << p;
    }
}

TEST_F(ProjectWatch, StartRefusalsLeaveNoRegistration) {
  write(root / "file.txt", "x");
  // Calls watch.start directly with a file in place of a folder; the count below shows that the
  // refusal left no entry behind.
  auto file = rt.block_on(watch.start(root / "file.txt", "f", files, &events));
  EXPECT_FALSE(file.ok());
  EXPECT_EQ(rt.block_on(watch.watched_folders()), 0u);
}

TEST_F(ProjectWatch, TheWatcherEndsWhenItsFolderIsDeleted) {
  ASSERT_TRUE(start(root.string()).ok());
  fs::remove_all(root);
  // Once ended, a new start of a folder at the same place watches it afresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the kernel tells at once
  // This is a new directory at the old path, which watches on the deleted one cannot see. If the
  // old entry were still held, the start below would only add a registration and again.txt would
  // go unreported.
  fs::create_directories(root);
  ASSERT_TRUE(start(root.string()).ok());
  write(root / "again.txt", "x");
  EXPECT_TRUE(events.wait_for("again.txt"));
}

}  // namespace project_file_watch_test
}  // namespace corvane::services::project_files
