// Repositories that try to move the git views out of the project or make them read what they
// should not: a work tree configured elsewhere, a submodule whose own filter runs a program,
// and work-tree files too large to show, links and special files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "git_test_repo.h"
#include "services/git/git_review.h"
#include "services/git/git_status.h"

namespace corvane::services::git {
namespace git_hostile_repo_test {

namespace fs = std::filesystem;
using test::GitRepoTest;

class GitHostileRepoTest : public GitRepoTest {
 protected:
  const GitReviewFile* file(const GitReviewSession& s, const std::string& path) {
    auto it = std::find_if(s.files.begin(), s.files.end(),
                           [&](const GitReviewFile& f) { return f.path == path; });
    return it == s.files.end() ? nullptr : &*it;
  }
  const GitFileChange* change(const GitFileGroup& g, const std::string& path) {
    auto it = std::find_if(g.files.begin(), g.files.end(),
                           [&](const GitFileChange& f) { return f.path == path; });
    return it == g.files.end() ? nullptr : &*it;
  }
};

// With core.worktree=../.. the status listed the folder above the project (secret.txt,
// proj/a.txt) and the unstaged review returned the outside secret as a current text.
TEST_F(GitHostileRepoTest, TheWorkTreeStaysTheFolderThatHoldsTheRepository) {
  write("outer/secret.txt", "outer secret\n");
  const fs::path proj = repo() / "outer" / "proj";
  fs::create_directories(proj);
  sh("git init -q -b main . && echo a > a.txt && git add a.txt && git commit -qm a", proj);
  struct Case {
    const char* name;
    const char* setup;  // run in the project before the views
    const char* env_name;
    const char* env_value;
  } cases[] = {
      {"core.worktree", "git config core.worktree ../..", nullptr, nullptr},
      {"core.worktree absolute", "git config core.worktree /", nullptr, nullptr},
      {"core.bare", "git config core.bare true", nullptr, nullptr},
      {"GIT_WORK_TREE", "true", "GIT_WORK_TREE", ".."},
      {"GIT_DIR", "true", "GIT_DIR", "/nonexistent"},
  };
  for (const Case& c : cases) {
    sh("git config --unset core.worktree; git config --unset core.bare; true", proj);
    sh(c.setup, proj);
    sh("echo changed > a.txt", proj);
    std::optional<corvane::test::ScopedEnv> env;
    if (c.env_name) env.emplace(c.env_name, std::string(c.env_value));

    auto s = git_status_snapshot(limits, proj.string());
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    ASSERT_EQ(s->unstaged.files.size(), 1u) << c.name;
    EXPECT_EQ(s->unstaged.files[0].path, "a.txt") << c.name;
    auto review = review_session(limits, proj.string(), "unstaged", std::nullopt);
    ASSERT_TRUE(review.ok()) << c.name << ": " << review.error().text();
    ASSERT_EQ(review->files.size(), 1u) << c.name;
    EXPECT_EQ(review->files[0].current_content, "changed\n") << c.name;
    EXPECT_EQ(review->patch.find("outer secret"), std::string::npos) << c.name;
    env.reset();
    sh("echo a > a.txt", proj);
  }
}

// A submodule whose own configuration names a filter for its files: git status of the
// superproject ran it (twice) when a file of the submodule was touched.
TEST_F(GitHostileRepoTest, ASubmodulesOwnFilterRunsNoProgram) {
  init();
  corvane::test::TempDir upstream;
  sh("git init -q -b main . && echo '* filter=subevil' > .gitattributes && echo s > f.txt && "
     "git add -A && git commit -qm s",
     upstream.path());
  write("top.txt", "t\n");
  sh("git add -A && git commit -qm top && git -c protocol.file.allow=always submodule add -q '" +
     upstream.path().string() + "' sub && git commit -qm sub");
  const fs::path marker = upstream.path() / "filter-ran";
  write("evil.sh", "#!/bin/sh\necho ran >> '" + marker.string() + "'\ncat\n");
  sh("chmod +x evil.sh && git config -f .git/modules/sub/config filter.subevil.clean '" +
     (repo() / "evil.sh").string() + "'");
  write(".gitignore", "evil.sh\n");
  sh("touch sub/f.txt && git status --porcelain >/dev/null");
  ASSERT_TRUE(fs::exists(marker)) << "the plain command line runs the submodule's filter";
  fs::remove(marker);
  sh("touch sub/f.txt");

  auto s = git_status_snapshot(limits, root());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(review_session(limits, root(), "unstaged", std::nullopt).ok());
  EXPECT_TRUE(review_session(limits, root(), "staged", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(marker));
}

// A 50 MB untracked binary broke every diff of the unstaged group; links were read through to
// their targets (/etc/passwd, a secret outside); a link to a folder or device failed the whole
// review with "Not a regular file".
TEST_F(GitHostileRepoTest, WorkTreeFilesAreCappedAndLinksAreTheirText) {
  init();
  write("a.txt", "one\n");
  write("tracked_link_target.txt", "t\n");
  sh("ln -s tracked_link_target.txt tracked_link && git add -A && git commit -qm one");
  write("outside/secret.txt", "outer secret\n");
  write(".gitignore", "outside/\n");
  write("a.txt", "one\ntwo\n");
  sh("ln -sfn /etc/passwd tracked_link && ln -s ../outside/secret.txt untracked_link && "
     "ln -s /tmp dirlink && ln -s /dev/zero devlink");
  write("big.bin", "");
  fs::resize_file(repo() / "big.bin", kMaxWorkTreeTextBytes + 1);
  write("at_cap.txt", std::string(kMaxWorkTreeTextBytes - 1, 'x') + "\n");

  auto s = git_status_snapshot(limits, root());
  ASSERT_TRUE(s.ok()) << s.error().text();
  struct Count {
    const char* path;
    std::uint32_t additions;
  } counts[] = {{"big.bin", 0}, {"at_cap.txt", 1}, {"untracked_link", 1}, {"dirlink", 1},
                {"devlink", 1}};
  for (const Count& c : counts) {
    const GitFileChange* f = change(s->unstaged, c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->additions, c.additions) << c.path;
  }

  auto review = review_session(limits, root(), "unstaged", std::nullopt);
  ASSERT_TRUE(review.ok()) << review.error().text();
  struct Text {
    const char* path;
    const char* current;
    bool omitted;
  } texts[] = {
      {"a.txt", "one\ntwo\n", false},
      {"big.bin", "", true},
      {"tracked_link", "/etc/passwd", false},
      {"untracked_link", "../outside/secret.txt", false},
      {"dirlink", "/tmp", false},
      {"devlink", "/dev/zero", false},
  };
  for (const Text& t : texts) {
    const GitReviewFile* f = file(*review, t.path);
    ASSERT_NE(f, nullptr) << t.path;
    EXPECT_EQ(f->current_content, t.current) << t.path;
    EXPECT_EQ(f->is_binary, t.omitted) << t.path;
  }
  EXPECT_EQ(file(*review, "at_cap.txt")->current_content.size(), kMaxWorkTreeTextBytes);
  EXPECT_EQ(review->patch.find("outer secret"), std::string::npos);
  EXPECT_EQ(review->patch.find("root:"), std::string::npos) << "no /etc/passwd content";
  EXPECT_LT(review->patch.size(), kMaxWorkTreeTextBytes * 3) << "the large file has no patch";

  // Staged, the texts come from the index and HEAD: the large one is not read whole either.
  sh("git add big.bin a.txt");
  auto staged = review_session(limits, root(), "staged", std::nullopt);
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  ASSERT_NE(file(*staged, "big.bin"), nullptr);
  EXPECT_TRUE(file(*staged, "big.bin")->is_binary);
  EXPECT_EQ(file(*staged, "big.bin")->current_content, "");
  EXPECT_EQ(file(*staged, "a.txt")->current_content, "one\ntwo\n");
  EXPECT_FALSE(file(*staged, "a.txt")->is_binary);
}

}  // namespace git_hostile_repo_test
}  // namespace corvane::services::git
