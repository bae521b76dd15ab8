// Another process holding a lock on a file: flock(1) keeps it until its standard input closes,
// as a live Corvane process keeps the lock of what it still uses.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_util.h"

extern char** environ;

namespace corvane::test {

class FlockHolder {
 public:
  // `mode` is flock(1)'s "--shared" or "--exclusive".
  FlockHolder(const std::filesystem::path& file, const char* mode) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = file.string();
    const char* argv[] = {"flock", mode, "--nonblock", path.c_str(), "sh", "-c", "echo held; read line", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "flock", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    EXPECT_EQ(read_line(stdout_), "held");
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  void end() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stdout_);
    pid_ = -1;
  }
  ~FlockHolder() { end(); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

}  // namespace corvane::test
