// Real repositories for the git view tests, made with the git program in a temporary folder.
// The user's own git configuration is kept out (GIT_CONFIG_GLOBAL, GIT_CONFIG_NOSYSTEM), for
// the test's commands and for the processes under test alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/git/git_runner.h"
#include "support/test_util.h"

namespace corvane::services::git::test {

class GitRepoTest : public ::testing::Test {
 protected:
  GitRepoTest()
      : global_("GIT_CONFIG_GLOBAL", "/dev/null"),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        lang_("LANGUAGE", std::nullopt) {}

  const std::filesystem::path& repo() const { return dir_.path(); }
  std::string root() const { return dir_.path().string(); }

  // Runs `command` with the shell in `where` (the repository by default); git commits carry a
  // fixed author and never sign.
  void sh(const std::string& command, const std::filesystem::path& where = {}) {
    const std::filesystem::path cwd = where.empty() ? dir_.path() : where;
    const std::string full = "cd '" + cwd.string() +
                             "' && export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=t@example.com "
                             "GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=t@example.com && { " +
                             command + "; } >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
  }
  void write(const std::string& relative, const std::string& text) {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    corvane::test::write_file(path, text);
  }
  void init() { sh("git init -q -b main ."); }

  GitLimits limits;

 private:
  corvane::test::TempDir dir_;
  corvane::test::ScopedEnv global_, nosystem_, lang_;
};

}  // namespace corvane::services::git::test
