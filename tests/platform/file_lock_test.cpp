#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/test_util.h"
#include "platform/process_group.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool lock_is_free(const fs::path& path) {
  auto probe = FileLock::try_acquire(path);
  return probe.ok() && probe->has_value();
}

TEST(FileLock, SecondAcquisitionFailsUntilReleased) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / ".lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = FileLock::try_acquire(path);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  // Moving keeps the one lock; releasing the moved-to object frees it.
  FileLock moved = std::move(**first);
  EXPECT_FALSE(lock_is_free(path));
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(lock_is_free(path));
  EXPECT_TRUE(fs::exists(path));  // the file stays

  {
    auto scoped = FileLock::acquire(path);
    ASSERT_TRUE(scoped.ok());
    EXPECT_FALSE(lock_is_free(path));
  }
  EXPECT_TRUE(lock_is_free(path));
}

TEST(FileLock, LockOfAnExitedProcessIsReleased) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / ".lock";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = FileLock::try_acquire(path);
    char c = held.ok() && held->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::usleep(100'000);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(lock_is_free(path));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(lock_is_free(path));
}

TEST(FileLock, StartedProgramsDoNotInheritTheLock) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / ".lock";
  auto held = FileLock::try_acquire(path);
  ASSERT_TRUE(held.ok() && held->has_value());
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.stdout_mode = StdioMode::Null;
  o.stderr_mode = StdioMode::Null;
  auto child = spawn_in_new_group(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  held->reset();
  EXPECT_TRUE(lock_is_free(path));
  EXPECT_TRUE(terminate_group(child->group, 1s, 10ms, 1s).ok());
}

// Whether a lock request on the file with inode `ino` waits in the kernel (a "->" line of
// /proc/locks names the file by device:inode at the end of its fifth field).
bool lock_waits_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string tail = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(tail) != std::string::npos) return true;
  return false;
}

TEST(FileLock, RemovedLockFilesAreTakenAnewOnThePath) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / "x.lock";
  // A sweep removes only a file nobody holds.
  {
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held.ok() && held->has_value());
    EXPECT_EQ(remove_if_unlocked(path).value_or(true), false);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_EQ(remove_if_unlocked(path).value_or(false), true);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(remove_if_unlocked(path).value_or(true), false) << "nothing to remove";
  fs::create_symlink(tmp.path() / "elsewhere", path);
  EXPECT_FALSE(remove_if_unlocked(path).ok()) << "a link is never followed";
  fs::remove(path);

  // The holder removes its file while another acquirer waits on it: the waiter ends up holding
  // the file the path names, not the removed one, so a third cannot take it too.
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first.ok() && first->has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::optional<FileLock> waiter;
  std::thread second([&] {
    auto got = FileLock::acquire(path);
    if (got.ok()) waiter.emplace(std::move(*got));
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!lock_waits_on(st.st_ino) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(lock_waits_on(st.st_ino));
  (*first)->remove_and_release();
  second.join();
  ASSERT_TRUE(waiter && waiter->held());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(lock_is_free(path));
  waiter->release();
  EXPECT_TRUE(lock_is_free(path));
}

TEST(FileLock, UnopenableFileIsAnError) {
  test::TempDir tmp;
  auto missing_dir = FileLock::try_acquire(tmp.path() / "no/such/.lock");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message,
            "cannot open lock file " + (tmp.path() / "no/such/.lock").string() + ": No such file or directory");
  EXPECT_FALSE(FileLock::acquire(tmp.path() / "no/such/.lock").ok());
}

}  // namespace
}  // namespace corvane::platform
