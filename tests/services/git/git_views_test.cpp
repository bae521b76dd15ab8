/*
 * Exercises the diff, history, branch and review views on real repositories, from plain results to
 * refused arguments and exact error texts. Most tests build a small history, often with
 * two_branches(), and then change index and work tree separately so that the result shows which of
 * them a view has read. Two tests plant programs in the repository's configuration and use marker
 * files to see whether a view started them. The last ones check the rules for replacing filter
 * settings, the time limit and the output limit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git_test_repo.h"
#include "services/git/git_history.h"
#include "services/git/git_review.h"
#include "services/git/git_status.h"
#include "services/git/git_views.h"

namespace corvane::services::git {
namespace git_views_test {

using test::GitRepoTest;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// After two_branches() the feature branch is checked out and main is its direct ancestor. The
// difference is one added line in a.txt and three in c.txt, with b.txt untouched; the expected
// counts and texts below rest on that.
class GitViewsTest : public GitRepoTest {
 protected:
  // main: one commit (a.txt, b.txt); then feature: a.txt changed, c.txt added.
  void two_branches() {
    init();
    write("a.txt", "a1\n");
    write("b.txt", "b1\n");
    sh("git add -A && git commit -qm base && git checkout -qb feature");
    write("a.txt", "a1\na2\n");
    write("c.txt", "c1\nc2\nc3\n");
    sh("git add -A && git commit -qm feature");
  }
};

TEST_F(GitViewsTest, FileDiffFallsBackToTheStagedDiff) {
  init();
  write("f.txt", "one\n");
  // Read as a wildcard, a*.txt would also match ab.txt, which is why both exist.
  write("a*.txt", "star\n");
  write("ab.txt", "ab\n");
  sh("git add -A && git commit -qm one");
  // Staged, then reverted in the work tree: only the staged diff shows the change.
  write("f.txt", "two\n");
  // The index now holds "two", while HEAD and the work tree will both hold "one". A diff of the
  // work tree against HEAD is then empty, and one against the index would show "+one", so "+two"
  // must come from comparing the index with HEAD.
  sh("git add f.txt");
  write("f.txt", "one\n");
  auto diff = file_diff(limits, root(), "f.txt");
  ASSERT_TRUE(diff.ok()) << diff.error().text();
  EXPECT_TRUE(contains(*diff, "+two")) << *diff;

  write("ab.txt", "changed\n");
  // The file a*.txt itself is unchanged; any text here would be the change in ab.txt.
  EXPECT_EQ(*file_diff(limits, root(), "a*.txt"), "") << "a wildcard name matches only itself";
  EXPECT_TRUE(contains(*file_diff(limits, root(), "ab.txt"), "+changed"));
  write("untracked.txt", "u\n");
  // An untracked file gives an empty diff, not an error.
  EXPECT_EQ(*file_diff(limits, root(), "untracked.txt"), "");
  EXPECT_EQ(file_diff(limits, root(), "../f.txt").error().text(), "Project path resolves outside project root");
  EXPECT_EQ(file_diff(limits, root(), "/etc/passwd").error().text(), "Project path must be relative");
}

TEST_F(GitViewsTest, ReadHead) {
  init();
  // Without a commit HEAD names nothing. read_head_file takes that as an empty text, whereas
  // file_diff reports git's failure.
  EXPECT_EQ(*read_head_file(limits, root(), "any.txt"), "") << "no commit yet";
  EXPECT_TRUE(file_diff(limits, root(), "any.txt").error().text().starts_with("git diff 执行失败: "));
  write("dir/f.txt", std::string("ok\xff\n"));
  sh("git add -A && git commit -qm one");
  write("new.txt", "n\n");
  sh("git add new.txt");
  // The backslash is taken as a path separator, and the byte 0xFF, which is not valid UTF-8, comes
  // back as U+FFFD.
  EXPECT_EQ(*read_head_file(limits, root(), "dir\\f.txt"), "ok\xEF\xBF\xBD\n");
  // A file that is staged but not yet committed reads as empty, just like one that does not exist
  // at all.
  EXPECT_EQ(*read_head_file(limits, root(), "new.txt"), "");
  EXPECT_EQ(*read_head_file(limits, root(), "missing.txt"), "");
}

TEST_F(GitViewsTest, BranchCompareAgainstTheFallbackBase) {
  two_branches();
  auto c = branch_compare(limits, root(), std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->current_branch, "feature");
  EXPECT_EQ(c->base_branch, "main");
  ASSERT_EQ(c->files.size(), 2u);
  // One line from a.txt and three from c.txt.
  EXPECT_EQ(c->summary, (GitChangeSummary{4, 0}));
  // A blank base counts as none given, so the fallback applies.
  EXPECT_EQ(branch_compare(limits, root(), "  ")->base_branch, "main");

  // Renaming the branch keeps its commits, so each step changes nothing but the name the fallback
  // can find: first main, then master, then neither.
  sh("git branch -m main master");
  EXPECT_EQ(branch_compare(limits, root(), std::nullopt)->base_branch, "master");
  sh("git branch -m master trunk");
  EXPECT_EQ(branch_compare(limits, root(), std::nullopt).error().text(), "未找到用于比较的基础分支（main/master）");
  // A base that is not blank is used as given, without trimming, so the leading space makes it an
  // unknown branch and shows up in the message.
  EXPECT_EQ(branch_compare(limits, root(), " trunk").error().text(), "分支不存在:  trunk");
  // Git would read a name with a leading dash as an option, so it is refused with a message of its
  // own.
  EXPECT_EQ(branch_compare(limits, root(), "-c").error().text(), "基础分支名称不能以 - 开头: -c");
  EXPECT_TRUE(branch_compare(limits, root(), "feature")->files.empty()) << "HEAD on the base itself";

  auto one = branch_diff(limits, root(), "trunk", "a.txt");
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_TRUE(contains(*one, "+a2"));
  // b.txt is the same on both branches, which gives an empty diff and no error.
  EXPECT_EQ(*branch_diff(limits, root(), "trunk", "b.txt"), "");
  EXPECT_EQ(branch_diff(limits, root(), "nope", "../x").error().text(), "分支不存在: nope")
      << "the base is checked before the path";
}

TEST_F(GitViewsTest, OriginRangesNameTheReferenceThatExists) {
  two_branches();
  // The base exists only as a remote-tracking branch of origin.
  sh("git update-ref refs/remotes/origin/dev main && git branch -D -q main && "
     "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/dev");
  // All three spellings lead to the same reference, and base_branch returns the caller's spelling,
  // not the resolved name. No local branch dev exists, so the plain name has to be found under
  // origin.
  for (const std::string base : {"dev", "origin/dev", "refs/remotes/origin/dev"}) {
    auto c = branch_compare(limits, root(), base);
    ASSERT_TRUE(c.ok()) << base << ": " << c.error().text();
    EXPECT_EQ(c->base_branch, base);
    EXPECT_EQ(c->files.size(), 2u) << base;
    auto d = branch_diff(limits, root(), base, "c.txt");
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_TRUE(contains(*d, "+c3")) << base;
    auto review = review_session(limits, root(), "branch", base);
    ASSERT_TRUE(review.ok()) << review.error().text();
    EXPECT_EQ(review->base_branch, base);
  }

  auto refs = branch_refs(limits, root());
  ASSERT_TRUE(refs.ok()) << refs.error().text();
  EXPECT_EQ(refs->current_branch, "feature");
  // The setup deleted main, which leaves feature as the one local branch.
  EXPECT_EQ(refs->local, (std::vector<GitBranchRef>{{"feature", "refs/heads/feature", "local", true}}));
  EXPECT_EQ(refs->remote, (std::vector<GitBranchRef>{{"origin/dev", "refs/remotes/origin/dev", "remote", false}}))
      << "origin's HEAD is left out";
}

TEST_F(GitViewsTest, HistoryAndCommitDiffIncludingTheRootCommit) {
  init();
  EXPECT_TRUE(commit_history(limits, root(), std::nullopt).error().text().starts_with("git log 执行失败: "));
  write("a.txt", "1\n2\n");
  // The zero byte makes git treat the file as binary, so its numstat counts are dashes and become
  // 0 and 0 below. The length is given because the text starts with that byte.
  write("bin.dat", std::string("\0\1\2", 3));
  sh("git add -A && git commit -qm first");
  write("a.txt", "1\n3\n");
  sh("git commit -qam 'second change'");

  auto all = commit_history(limits, root(), std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().text();
  // The newest commit comes first, so index 1 is the root commit.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].subject, "second change");
  EXPECT_EQ((*all)[0].author_name, "Tester");
  // A limit of 0 is raised to 1 rather than meaning no commits or no limit.
  EXPECT_EQ(commit_history(limits, root(), 0)->size(), 1u);

  auto second = commit_diff(limits, root(), "HEAD");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->commit.hash, (*all)[0].hash);
  EXPECT_EQ(second->parent, (*all)[1].hash);
  EXPECT_EQ(second->files, (std::vector<GitFileChange>{{"a.txt", "", 1, 1}}));

  // An abbreviated hash is accepted as well. The root commit has no parent, so `parent` is empty.
  auto first = commit_diff(limits, root(), (*all)[1].short_hash);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->parent, std::nullopt);
  EXPECT_EQ(first->files, (std::vector<GitFileChange>{{"a.txt", "", 2, 0}, {"bin.dat", "", 0, 0}}))
      << "the root commit's own changes, not the work tree's";
  EXPECT_EQ(first->summary, (GitChangeSummary{2, 0}));
  EXPECT_TRUE(contains(first->diff, "+2"));
  const nlohmann::ordered_json reply(*first);
  // A missing parent is written as null; the key is not left out.
  EXPECT_EQ(reply.at("parent"), nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // The keys are compared in sequence, which works because ordered_json keeps the order of
  // insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"commit", "parent", "files", "summary", "diff"}));

  EXPECT_EQ(commit_diff(limits, root(), "--output=/tmp/x").error().text(), "提交不能以 - 开头: --output=/tmp/x");
  // A blank hash passes the dash check and fails in git show itself.
  EXPECT_TRUE(commit_diff(limits, root(), " ").error().text().starts_with("git show 执行失败"));
}

TEST_F(GitViewsTest, ReviewSessionsOfEveryMode) {
  // The folder is no repository yet, and that is reported before the unknown mode.
  EXPECT_EQ(review_session(limits, root(), "nonsense", std::nullopt).error().text(), kNotARepository);
  two_branches();
  // Mode names are case-sensitive.
  EXPECT_EQ(review_session(limits, root(), "Staged", std::nullopt).error().text(), "不支持的审查模式: Staged");
  EXPECT_EQ(review_session(limits, root(), "commit", "  ").error().text(), "缺少提交哈希");

  // The reference argument plays no part in staged mode: "ignored" names no branch, yet the call
  // succeeds and base_branch stays empty.
  auto clean = review_session(limits, root(), "staged", "ignored");
  ASSERT_TRUE(clean.ok()) << clean.error().text();
  EXPECT_TRUE(clean->files.empty());
  EXPECT_EQ(clean->patch, "");
  EXPECT_EQ(clean->base_branch, std::nullopt);

  // From here index and work tree differ on purpose: a.txt and b.txt have staged changes only,
  // c.txt is changed only in the work tree, and u.txt is untracked. The staged review must show
  // the first pair and the unstaged review the second.
  write("a.txt", "a1\na2\na3\r\n");
  sh("git add a.txt");
  sh("git rm -q b.txt");
  write("c.txt", "c-work\n");
  write("u.txt", "u1\n");
  auto staged = review_session(limits, root(), "staged", std::nullopt);
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  ASSERT_EQ(staged->files.size(), 2u);
  EXPECT_EQ(staged->files[0].path, "a.txt");
  // Staged mode compares HEAD as the base with the index as the current text. A deleted file keeps
  // its base and has an empty current text.
  EXPECT_EQ(staged->files[0].base_content, "a1\na2\n");
  EXPECT_EQ(staged->files[0].current_content, "a1\na2\na3\r\n") << "line ends stay";
  EXPECT_EQ(staged->files[1].path, "b.txt");
  EXPECT_EQ(staged->files[1].base_content, "b1\n");
  EXPECT_EQ(staged->files[1].current_content, "");
  EXPECT_TRUE(contains(staged->patch, "+a3"));

  auto unstaged = review_session(limits, root(), "unstaged", std::nullopt);
  ASSERT_TRUE(unstaged.ok()) << unstaged.error().text();
  ASSERT_EQ(unstaged->files.size(), 2u);
  EXPECT_EQ(unstaged->files[0].path, "c.txt");
  // Unstaged mode takes the base from the index, which for c.txt still equals the commit, and the
  // current text from the work tree. An untracked file has an empty base.
  EXPECT_EQ(unstaged->files[0].base_content, "c1\nc2\nc3\n");
  EXPECT_EQ(unstaged->files[0].current_content, "c-work\n");
  EXPECT_EQ(unstaged->files[1].path, "u.txt");
  EXPECT_EQ(unstaged->files[1].base_content, "");
  EXPECT_EQ(unstaged->files[1].current_content, "u1\n");
  const auto tracked = unstaged->patch.find("+c-work"), untracked = unstaged->patch.find("+u1");
  ASSERT_NE(tracked, std::string::npos);
  ASSERT_NE(untracked, std::string::npos);
  EXPECT_LT(tracked, untracked) << "the tracked diff first, then the untracked files' patches";

  auto branch = review_session(limits, root(), "branch", std::nullopt);
  ASSERT_TRUE(branch.ok()) << branch.error().text();
  EXPECT_EQ(branch->base_branch, "main");
  ASSERT_EQ(branch->files.size(), 2u);
  EXPECT_EQ(branch->files[0].base_content, "a1\n");
  // Branch mode reads the committed text, so the staged line a3 does not appear here.
  EXPECT_EQ(branch->files[0].current_content, "a1\na2\n");

  auto history = commit_history(limits, root(), std::nullopt);
  ASSERT_TRUE(history.ok());
  // History runs from newest to oldest, so back() is the root commit; with no parent it has an
  // empty base text and no base_branch.
  auto root_commit = review_session(limits, root(), "commit", history->back().hash);
  ASSERT_TRUE(root_commit.ok()) << root_commit.error().text();
  EXPECT_EQ(root_commit->base_branch, std::nullopt);
  ASSERT_EQ(root_commit->files.size(), 2u);
  EXPECT_EQ(root_commit->files[0].base_content, "");
  EXPECT_EQ(root_commit->files[0].current_content, "a1\n");
  auto top_commit = review_session(limits, root(), "commit", history->front().hash);
  ASSERT_TRUE(top_commit.ok()) << top_commit.error().text();
  // In commit mode base_branch carries the parent's hash, not a branch name.
  EXPECT_EQ(top_commit->base_branch, history->back().hash);
}

TEST_F(GitViewsTest, SubmodulesHaveNoTexts) {
  two_branches();
  corvane::test::TempDir sub;
  sh("git init -q -b main . && echo s > s.txt && git add s.txt && git commit -qm s", sub.path());
  // Current git refuses to clone a submodule from a local path by default; the -c setting allows
  // it for this one command.
  sh("git -c protocol.file.allow=always submodule add -q '" + sub.path().string() + "' mod");
  auto staged = review_session(limits, root(), "staged", std::nullopt);
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  // Adding a submodule also stages .gitmodules, so the loop skips other paths. Without `seen` the
  // test would pass even if the submodule were missing from the list.
  bool seen = false;
  for (const auto& f : staged->files) {
    if (f.path != "mod") continue;
    seen = true;
    // The entry records a commit of the other repository, not file content, so it is marked binary
    // and both texts stay empty.
    EXPECT_TRUE(f.is_binary);
    EXPECT_EQ(f.base_content, "");
    EXPECT_EQ(f.current_content, "");
  }
  EXPECT_TRUE(seen);
}

TEST_F(GitViewsTest, RepositoryConfigurationRunsNoProgram) {
  init();
  const auto marker = repo() / "ran";
  // Each run of the script appends a line to the marker, so the marker's existence tells whether
  // any program was started. It also prints its first argument as a file, as a textconv program is
  // expected to do.
  write("hook.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat \"$1\" 2>/dev/null\n");
  sh("chmod +x hook.sh");
  write(".gitattributes", "*.txt diff=evil\n");
  write("a.txt", "one\n");
  sh("git add -A && git commit -qm one");
  const std::string hook = (repo() / "hook.sh").string();
  // Each setting makes git start a program in a different place: fsmonitor when it looks for
  // changed files, textconv through the diff=evil attribute, diff.external for diffs, and
  // gpg.program when the log shows signatures.
  sh("git config core.fsmonitor '" + hook + "' && git config diff.evil.textconv '" + hook +
     "' && git config diff.external '" + hook + "' && git config log.showSignature true && "
     "git config gpg.program '" + hook + "'");
  write("a.txt", "two\n");
  // The plain command line does run them: the repository is as hostile as it looks.
  sh("git status --porcelain >/dev/null && git diff >/dev/null; true");
  // This proves that the planted settings work; without it, a missing marker at the end would mean
  // nothing. The marker must be removed again before the views run.
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);

  // The calls must succeed as well, since a view that failed early would also leave no marker.
  EXPECT_TRUE(git_status_snapshot(limits, root()).ok());
  EXPECT_TRUE(file_diff(limits, root(), "a.txt").ok());
  EXPECT_TRUE(read_head_file(limits, root(), "a.txt").ok());
  EXPECT_TRUE(commit_history(limits, root(), std::nullopt).ok());
  EXPECT_TRUE(commit_diff(limits, root(), "HEAD").ok());
  EXPECT_TRUE(review_session(limits, root(), "unstaged", std::nullopt).ok());
  EXPECT_TRUE(review_session(limits, root(), "commit", "HEAD").ok());
  EXPECT_FALSE(std::filesystem::exists(marker)) << corvane::test::read_file(marker);
}

TEST_F(GitViewsTest, RepositoryFiltersRunNoProgramWhileTheUsersOwnFiltersDo) {
  init();
  // Markers inside .git: never part of the status.
  const auto hostile = repo() / ".git" / "hostile-ran";
  const auto mine = repo() / ".git" / "mine-ran";
  write("hostile.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + hostile.string() + "'\ncat\n");
  write("mine.sh", "#!/bin/sh\necho ran >> '" + mine.string() + "'\ncat\n");
  sh("chmod +x hostile.sh mine.sh");
  // The user's own configuration defines a filter (as git-lfs does) ...
  const auto global = repo() / "user.gitconfig";
  write("user.gitconfig", "[filter \"mine\"]\n\tclean = '" + (repo() / "mine.sh").string() + "'\n");
  // Replaces the empty global configuration of the fixture until the test ends, both for sh() and
  // for the views.
  corvane::test::ScopedEnv user_config("GIT_CONFIG_GLOBAL", global.string());
  // The name in.cluded contains a dot, so a key cannot simply be split at each dot to find the
  // filter's name.
  write(".gitattributes", "*.txt filter=evil\n*.dat filter=mine\n*.inc filter=in.cluded\n");
  write("a.txt", "one\n");
  write("d.dat", "one\n");
  write("i.inc", "one\n");
  const std::string h = (repo() / "hostile.sh").string();
  // Included later through the repository's configuration. The include path there is relative to
  // .git/config, hence the `../`.
  write("extra.gitconfig", "[filter \"in.cluded\"]\n\tclean = '" + h + "'\n");
  // At this point only the user's filter is defined, so the commit runs it for d.dat and creates
  // its marker, which is why the marker is removed right after.
  sh("git add -A && git commit -qm one");
  std::filesystem::remove(mine);
  // ... and the repository defines its own, redefines the user's, and includes more.
  sh("git config filter.evil.clean '" + h + "' && git config filter.evil.smudge '" + h +
     "' && git config filter.evil.process '" + h + "' && git config filter.evil.required true && "
     "git config --add filter.mine.clean '" + h + "' && git config include.path ../extra.gitconfig");
  write("a.txt", "two\n");
  write("d.dat", "two\n");
  write("i.inc", "two\n");
  sh("git status --porcelain >/dev/null; git diff >/dev/null; true");
  ASSERT_TRUE(std::filesystem::exists(hostile)) << "the plain command line runs the repository's filters";
  std::filesystem::remove(hostile);
  std::filesystem::remove(mine);
  sh("touch a.txt d.dat i.inc");  // a fresh time stamp makes git filter the files again

  auto snapshot = git_status_snapshot(limits, root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().text();
  // Scripts, attributes and configuration files were all committed above, so just the three edited
  // files remain.
  EXPECT_EQ(snapshot->unstaged.files.size(), 3u);
  EXPECT_TRUE(contains(*file_diff(limits, root(), "a.txt"), "+two"));
  EXPECT_TRUE(review_session(limits, root(), "unstaged", std::nullopt).ok());
  // Covers the filter evil, the redefined clean command of the user's filter, and the filter that
  // comes in by the include.
  EXPECT_FALSE(std::filesystem::exists(hostile)) << corvane::test::read_file(hostile);
  EXPECT_TRUE(std::filesystem::exists(mine)) << "the user's own filter still runs";
}

TEST(GitFilterOverrides, OnlyTheRepositorysOwnNamesAreReplaced) {
  using Overrides = std::vector<std::pair<std::string, std::string>>;
  // Ends each record with a NUL. The one-character string is needed because appending the literal
  // "\0" would append nothing.
  auto z = [](std::initializer_list<std::string> records) {
    std::string out;
    for (const auto& r : records) out += r + std::string(1, '\0');
    return out;
  };
  struct Case {
    const char* name;
    std::string listing;
    Overrides expected;
  };
  // Records come in pairs: a scope, then the key, a line feed and the value. Keys set in local or
  // worktree scope are overridden, those set only in global or system scope are left out. If the
  // user defines the key too, that value is put back; otherwise commands become empty and
  // `required` becomes false. In the redefined case clean turns empty because the user has none,
  // while process and required regain the global values. A key without a line feed has no value
  // and means true. The result is ordered by key, not by listing.
  const std::vector<Case> cases = {
      {"nothing defined", "", {}},
      {"the user's filter only", z({"global", "filter.lfs.clean\ngit-lfs clean -- %f"}), {}},
      {"a repository clean command", z({"local", "filter.evil.clean\nrm -rf ~"}), {{"filter.evil.clean", ""}}},
      {"a worktree smudge command", z({"worktree", "filter.evil.smudge\nx"}), {{"filter.evil.smudge", ""}}},
      {"every key of a repository filter",
       z({"local", "filter.evil.clean\na", "local", "filter.evil.smudge\nb", "local", "filter.evil.process\nc",
          "local", "filter.evil.required"}),
       {{"filter.evil.clean", ""}, {"filter.evil.process", ""}, {"filter.evil.required", "false"},
        {"filter.evil.smudge", ""}}},
      {"another key is left alone", z({"local", "filter.evil.other\nx"}), {}},
      {"the user's definition is kept", z({"system", "filter.lfs.process\ngit-lfs filter-process"}), {}},
      {"redefined by the repository",
       z({"global", "filter.lfs.process\ngit-lfs filter-process", "global", "filter.lfs.required\ntrue",
          "local", "filter.lfs.process\nevil", "local", "filter.lfs.clean\nevil", "local", "filter.lfs.required\nfalse"}),
       {{"filter.lfs.clean", ""}, {"filter.lfs.process", "git-lfs filter-process"}, {"filter.lfs.required", "true"}}},
      {"the user's key without a value is true",
       z({"global", "filter.lfs.required", "local", "filter.lfs.required\nfalse"}), {{"filter.lfs.required", "true"}}},
      {"a dotted name and a multi-line value", z({"local", "filter.a.b.clean\nline one\nline two"}),
       {{"filter.a.b.clean", ""}}},
  };
  // The case name is printed on failure, since all cases share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(filter_overrides(c.listing), c.expected) << c.name;
}

TEST_F(GitViewsTest, TimeOutEndsGit) {
  init();
  write("a.txt", "a\n");
  sh("git add -A && git commit -qm one");
  // A pager or editor could hang; here an alias stands in for a slow git.
  GitLimits tight;
  // The alias sleeps for 5 seconds, far beyond the 200 milliseconds allowed. The message names
  // `slow`, so the `-c` option and its value are passed over when the subcommand is picked.
  tight.timeout = std::chrono::milliseconds(200);
  auto r = start_git(tight, repo(), {"-c", "alias.slow=!sleep 5", "slow"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "git slow 执行超时（超过 200 毫秒）");
  GitLimits small;
  // Even one log entry is longer than this limit; the call then fails instead of returning a
  // shortened text.
  small.max_output = 10;
  auto big = run_git(small, repo(), {"log"});
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().text().starts_with("git log 输出过大")) << big.error().text();
}

}  // namespace git_views_test
}  // namespace corvane::services::git
