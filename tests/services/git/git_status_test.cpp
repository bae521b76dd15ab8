/*
 * Runs the status functions against real repositories that the fixture creates in a temporary
 * folder. Each test shapes the work tree and index with write() and sh(), then takes a snapshot
 * and checks which group a file lands in and with which line counts. A file whose two status
 * columns are both set appears in the staged and the unstaged group. The last test follows names
 * that are not UTF-8 from the snapshot into the review sessions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git_test_repo.h"
#include "services/git/git_review.h"
#include "services/git/git_runner.h"
#include "services/git/git_status.h"
#include "services/git/git_views.h"

namespace corvane::services::git {
namespace git_status_test {

using test::GitRepoTest;

// Matches the display text, not path_bytes, so a name that is not UTF-8 has to be looked up with
// its U+FFFD characters. The pointer leads into `files` and is valid only while that vector lives
// unchanged; null means the path is not in the group.
const GitFileChange* find(const std::vector<GitFileChange>& files, const std::string& path) {
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.path == path; });
  return it == files.end() ? nullptr : &*it;
}

class GitStatusTest : public GitRepoTest {};

TEST_F(GitStatusTest, NotARepositoryAndGitMissing) {
  // The fixture starts with a plain folder; until init() runs there is no repository in it.
  EXPECT_EQ(git_status_snapshot(limits, root()).error().text(), kNotARepository);
  EXPECT_EQ(read_status_entries(limits, root()).error().text(), kNotARepository);
  EXPECT_EQ(file_diff(limits, root(), "../x").error().text(), kNotARepository)
      << "the repository check comes before the path check";
  // A folder that does not exist is reported with the system's error text, not as a missing
  // repository.
  EXPECT_EQ(git_status_snapshot(limits, (repo() / "missing").string()).error().text(),
            "No such file or directory (os error 2)");
  init();
  {
    // With this PATH the git program cannot be found, and that must not be mistaken for a folder
    // without a repository. The block ends before the next git call, which needs the former PATH
    // again.
    corvane::test::ScopedEnv path("PATH", "/nonexistent");
    auto r = git_status_snapshot(limits, root());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text(), kNotARepository);
    EXPECT_NE(r.error().text().find("No such file or directory"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(ensure_git_repository(limits, repo() / ".git").ok()) << "git answers 0 inside .git";
}

TEST_F(GitStatusTest, FreshRepositoryListsButCannotSnapshot) {
  init();
  write("new.txt", "a\n");
  // The blanks around the folder name show that the root is trimmed before use.
  auto entries = read_status_entries(limits, "  " + root() + "\t");
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  EXPECT_EQ(*entries, (std::vector<GitStatusEntry>{{"new.txt", "??"}}));
  // HEAD names no commit yet, so git rev-parse fails, while the plain listing does not need HEAD.
  auto snapshot = git_status_snapshot(limits, root());
  ASSERT_FALSE(snapshot.ok());
  EXPECT_TRUE(snapshot.error().text().starts_with("git rev-parse 执行失败: ")) << snapshot.error().text();
}

TEST_F(GitStatusTest, GroupsEveryKindOfChangeWithItsCounts) {
  init();
  // These files must be committed before the edits below, or they would show up as added or
  // untracked instead of modified, deleted or renamed. The .gitignore has to exist before `git add
  // -A`, which would otherwise take ignored.log in.
  write("keep.txt", "1\n2\n3\n");
  write("both.txt", "a\n");
  write("gone.txt", "x\n");
  write("old-name.txt", "r1\nr2\nr3\nr4\n");
  write("ignored.log", "z\n");
  write(".gitignore", "*.log\n");
  sh("git add -A && git commit -qm one");
  write("keep.txt", "1\n2\n3\n4\n");                   // unstaged " M"
  // HEAD has one line, the index two and the work tree four, so the staged count is 1 and the
  // unstaged count 2.
  write("both.txt", "a\nb\n");                           // staged, then changed again: "MM"
  sh("git add both.txt");
  write("both.txt", "a\nb\nc\nd\n");
  sh("git rm -q gone.txt");                              // staged "D "
  sh("git mv old-name.txt new-name.txt");                // staged "R "
  write("added.txt", "n\n");                             // staged "A "
  sh("git add added.txt");
  write("untracked/three.txt", "1\n2\n3");               // "??" without a final line feed
  write("untracked/three-lf.txt", "1\n2\n3\n");
  write("untracked/empty.txt", "");
  // The explicit length is needed because the text starts with a zero byte, at which a plain C
  // string would end.
  write("untracked/bin.dat", std::string("\0\n\0\n", 4));

  auto s = git_status_snapshot(limits, root());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->current_branch, "main");
  EXPECT_EQ(s->staged.files.size(), 4u);
  EXPECT_EQ(*find(s->staged.files, "both.txt"), (GitFileChange{"both.txt", "MM", 1, 0}));
  EXPECT_EQ(*find(s->unstaged.files, "both.txt"), (GitFileChange{"both.txt", "MM", 2, 0}));
  EXPECT_EQ(*find(s->staged.files, "gone.txt"), (GitFileChange{"gone.txt", "D ", 0, 1}));
  EXPECT_EQ(*find(s->staged.files, "new-name.txt"), (GitFileChange{"new-name.txt", "R ", 0, 0}))
      << "a rename without edits adds and deletes no line";
  EXPECT_EQ(*find(s->staged.files, "added.txt"), (GitFileChange{"added.txt", "A ", 1, 0}));
  EXPECT_EQ(*find(s->unstaged.files, "keep.txt"), (GitFileChange{"keep.txt", " M", 1, 0}));
  EXPECT_EQ(find(s->staged.files, "keep.txt"), nullptr);
  // Untracked files have no numstat record, so their lines are counted from the content. A last
  // line without a line feed counts too: "1\n2\n3" has two line feeds and gives 3, the same as the
  // file that ends in one.
  EXPECT_EQ(find(s->unstaged.files, "untracked/three.txt")->additions, 3u);
  EXPECT_EQ(find(s->unstaged.files, "untracked/three-lf.txt")->additions, 3u);
  EXPECT_EQ(find(s->unstaged.files, "untracked/empty.txt")->additions, 0u);
  EXPECT_EQ(find(s->unstaged.files, "untracked/bin.dat")->additions, 2u) << "line feed bytes";
  EXPECT_EQ(find(s->unstaged.files, "ignored.log"), nullptr);
  // Staged additions are one each from both.txt and added.txt, and the deletion is gone.txt; the
  // rename adds nothing.
  EXPECT_EQ(s->staged.summary, (GitChangeSummary{2, 1}));
  // The terms are both.txt, keep.txt, three.txt, three-lf.txt, empty.txt and bin.dat.
  EXPECT_EQ(s->unstaged.summary, (GitChangeSummary{2 + 1 + 3 + 3 + 0 + 2, 0}));
}

TEST_F(GitStatusTest, ConflictedFilesAreInBothGroups) {
  init();
  write("c.txt", "base\n");
  // Both branches change the same line of c.txt after the common commit, so the merge cannot
  // resolve it.
  sh("git add c.txt && git commit -qm base && git checkout -qb other && echo theirs > c.txt && "
     "git commit -qam theirs && git checkout -q main && echo ours > c.txt && git commit -qam ours");
  // The conflict makes git exit with a nonzero status, and sh() asserts zero, hence the `|| true`.
  sh("git merge -q other || true");  // stops at the conflict
  auto s = git_status_snapshot(limits, root());
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_NE(find(s->staged.files, "c.txt"), nullptr);
  ASSERT_NE(find(s->unstaged.files, "c.txt"), nullptr);
  EXPECT_EQ(find(s->staged.files, "c.txt")->status, "UU");
}

TEST_F(GitStatusTest, CleanTreeAndDetachedHead) {
  init();
  write("a.txt", "a\n");
  sh("git add a.txt && git commit -qm one && git checkout -q --detach");
  auto s = git_status_snapshot(limits, root());
  ASSERT_TRUE(s.ok()) << s.error().text();
  // A detached HEAD has no branch name, so the literal text HEAD stands in its place.
  EXPECT_EQ(s->current_branch, "HEAD");
  EXPECT_TRUE(s->staged.files.empty());
  EXPECT_TRUE(s->unstaged.files.empty());
  EXPECT_EQ(s->unstaged.summary, (GitChangeSummary{0, 0}));
}

TEST_F(GitStatusTest, ProjectInASubfolderUsesTheRepositoryTop) {
  init();
  write("app/tracked.txt", "t\n");
  write("other/elsewhere.txt", "e\n");
  sh("git add -A && git commit -qm one");
  write("app/new.txt", "1\n2\n");
  write("app/tracked.txt", "t\nu\n");
  const std::string project = (repo() / "app").string();

  auto s = git_status_snapshot(limits, project);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Paths start at the repository top even when the project is a subfolder. Joined to the project
  // folder, this one would become app/app/new.txt, which does not exist, and the count of 2 would
  // be lost.
  ASSERT_NE(find(s->unstaged.files, "app/new.txt"), nullptr);
  EXPECT_EQ(find(s->unstaged.files, "app/new.txt")->additions, 2u)
      << "counted below the repository top, not below the project";

  // The paths the status gives come back to the single-file views unchanged.
  auto diff = file_diff(limits, project, "app/tracked.txt");
  ASSERT_TRUE(diff.ok()) << diff.error().text();
  EXPECT_NE(diff->find("+u"), std::string::npos);
  auto head = read_head_file(limits, project, "app/tracked.txt");
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(*head, "t\n");
  // A file outside the project folder can be read as long as it is in the same repository.
  EXPECT_EQ(*read_head_file(limits, project, "other/elsewhere.txt"), "e\n");
}

// Names that are not UTF-8 (Latin-1 files, say): the views show them with U+FFFD and carry the
// exact bytes, by which the counts are matched and the review reads the texts.
TEST_F(GitStatusTest, NamesThatAreNotUtf8KeepTheirBytes) {
  // One invalid byte becomes one U+FFFD in the text: a single one for `\xe9`, two for `\xff\xfe`.
  // The test needs a file system that accepts such names, as Linux ones usually do.
  const std::string tracked = "dir/caf\xe9.txt", untracked = "new \xff\xfe.txt";
  const std::string tracked_text = "dir/caf\xEF\xBF\xBD.txt";
  init();
  write(tracked, "one\n");
  write("plain.txt", "p\n");
  sh("git add -A && git commit -qm one");
  write(tracked, "one\ntwo\n");
  write(untracked, "a\nb\nc\n");
  write("plain.txt", "p\nq\n");

  auto s = git_status_snapshot(limits, root());
  ASSERT_TRUE(s.ok()) << s.error().text();
  const GitFileChange* modified = find(s->unstaged.files, tracked_text);
  ASSERT_NE(modified, nullptr);
  EXPECT_EQ(modified->path_bytes, tracked);
  EXPECT_EQ(modified->additions, 1u) << "the counts are found by the exact bytes";
  const GitFileChange* fresh = find(s->unstaged.files, "new \xEF\xBF\xBD\xEF\xBF\xBD.txt");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->additions, 3u) << "the work-tree file is read by its bytes";
  // A name that is valid UTF-8 carries no path_bytes, so consumers see rawPath only where the text
  // is not exact.
  EXPECT_EQ(find(s->unstaged.files, "plain.txt")->path_bytes, std::nullopt);
  EXPECT_EQ(nlohmann::ordered_json(*fresh).dump(),
            R"({"path":"new )" "\xEF\xBF\xBD\xEF\xBF\xBD" R"(.txt","rawPath":"bmV3IP/+LnR4dA==","status":"??","additions":3,"deletions":0})");

  auto unstaged = review_session(limits, root(), "unstaged", std::nullopt);
  ASSERT_TRUE(unstaged.ok()) << unstaged.error().text();
  // The map holds pointers into unstaged->files, so `unstaged` must outlive it and stay unchanged.
  std::map<std::string, const GitReviewFile*> files;
  for (const auto& f : unstaged->files) files[f.path] = &f;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at(tracked_text)->base_content, "one\n");
  EXPECT_EQ(files.at(tracked_text)->current_content, "one\ntwo\n");
  EXPECT_EQ(files.at("new \xEF\xBF\xBD\xEF\xBF\xBD.txt")->current_content, "a\nb\nc\n");
  EXPECT_FALSE(files.at("new \xEF\xBF\xBD\xEF\xBF\xBD.txt")->is_binary);
  EXPECT_NE(unstaged->patch.find("+c"), std::string::npos) << "the untracked file's patch is taken";
  // A find() result of 0 means the JSON starts with this text, which fixes the order path,
  // rawPath, oldPath and leaves the rest open.
  EXPECT_EQ(nlohmann::ordered_json(*files.at(tracked_text)).dump().find(R"({"path":"dir/caf)" "\xEF\xBF\xBD" R"(.txt","rawPath":"ZGlyL2NhZukudHh0","oldPath":null,)"), 0u);

  sh("git add -A && git commit -qm two");
  auto commit = review_session(limits, root(), "commit", "HEAD");
  ASSERT_TRUE(commit.ok()) << commit.error().text();
  // The commit holds all three files: one added line each in the two modified ones, and three in
  // the file that was untracked until now.
  for (const auto& f : commit->files) {
    EXPECT_FALSE(f.current_content.empty()) << f.path;
    EXPECT_EQ(f.additions, f.path == tracked_text || f.path == "plain.txt" ? 1u : 3u) << f.path;
  }
}

}  // namespace git_status_test
}  // namespace corvane::services::git
