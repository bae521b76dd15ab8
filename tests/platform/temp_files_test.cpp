/*
 * Checks how a private folder is chosen from the environment and how files in it are opened and
 * appended to. The fixture points the home, data and runtime variables into a temporary folder, so
 * the real ones stay out of play. Each test then prepares a state on disk, calls the functions,
 * and compares the exact refusal or the resulting modes and contents. Opening a file goes through
 * the same folder checks, so a refused folder also refuses its files.
 */
#include "platform/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/test_util.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Unlike a bare lstat, a missing path records a test failure here, so the 0 then returned cannot
// pass unnoticed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A private folder under a fresh runtime folder of ours.
class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = tmp_.path() / "run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
  }
  // Order matters: tmp_ is built first because the variables below take their values from its
  // path, and it is destroyed last. runtime_ is still empty at that point, so run_ spells out the
  // same path, and the folder itself appears only in SetUp.
  TempDir tmp_;
  fs::path runtime_;
  ScopedEnv home_{"HOME", tmp_.path().string()};
  ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  ScopedEnv run_{"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()};
};

TEST_F(PrivateFiles, FolderIsUnderTrustedRuntimeDirElseAppData) {
  const fs::path fallback = tmp_.path() / "data/com.corvane.app/tmp";
  const fs::path loose = tmp_.path() / "loose", link = tmp_.path() / "link";
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  // chmod sets the mode exactly, whereas a mode given to mkdir is cut down by the umask and might
  // never become readable by others.
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  fs::create_directory_symlink(runtime_, link);
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    fs::path expected;
  };
  const Case cases[] = {
      {"trusted", runtime_.string(), runtime_ / "corvane"},
      {"unset", std::nullopt, fallback},
      {"relative", "run", fallback},
      {"readable by others", loose.string(), fallback},
      {"a symbolic link", link.string(), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Hides the fixture's value for this one round. The last four cases share the fallback folder:
    // the first of them creates it, the other three find it already there.
    ScopedEnv run("XDG_RUNTIME_DIR", c.runtime);
    auto dir = private_temp_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    EXPECT_EQ(*dir, c.expected);
    EXPECT_EQ(mode_of(*dir), 0700u);
  }
}

TEST_F(PrivateFiles, UnsafeExistingFolderIsRefusedOrNarrowed) {
  const fs::path dir = runtime_ / "corvane";
  // The link leads to a folder of our own, so the owner is no reason to refuse it; being a link
  // must be enough.
  fs::create_directory_symlink(tmp_.path(), dir);
  auto linked = private_temp_dir();
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message, "refusing private folder " + dir.string() + ": it is a symbolic link");
  EXPECT_FALSE(open_private_file("x", O_WRONLY | O_CREAT).ok());
  // Removes only the link, which frees the name for the real folder made next.
  fs::remove(dir);

  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(private_temp_dir().ok());
  // A folder that is ours but too wide is narrowed from 0755 to 0700 and accepted, not refused.
  EXPECT_EQ(mode_of(dir), 0700u);

  if (::geteuid() == 0) {  // only root can hand a folder to someone else
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto foreign = private_temp_dir();
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().message, "refusing private folder " + dir.string() + ": it belongs to another user");
  }
}

TEST_F(PrivateFiles, NamesMustBePlainFileNames) {
  // The explicit length 3 keeps the zero byte and the b after it. Without it the string would end
  // at "a", a valid name.
  const std::string names[] = {"", ".", "..", "a/b", "../escape", "/etc/passwd", std::string("a\0b", 3)};
  for (const auto& name : names) {
    EXPECT_FALSE(is_plain_file_name(name)) << name;
    auto fd = open_private_file(name, O_WRONLY | O_CREAT);
    ASSERT_FALSE(fd.ok()) << name;
    EXPECT_NE(fd.error().message.find("invalid private file name"), std::string::npos);
    EXPECT_FALSE(append_private_file(name, "x").ok());
  }
  EXPECT_TRUE(is_plain_file_name("log.txt"));
  // Leading dots alone are no reason to refuse; only the whole names "." and ".." are.
  EXPECT_TRUE(is_plain_file_name("..hidden"));
}

TEST_F(PrivateFiles, FilesAreCreatedPrivateAndAppended) {
  // The first call creates the file and the second must add to it, giving "one\ntwo\n".
  ASSERT_TRUE(append_private_file("notes.log", "one\n").ok());
  ASSERT_TRUE(append_private_file("notes.log", "two\n").ok());
  const fs::path file = runtime_ / "corvane/notes.log";
  EXPECT_EQ(test::read_file(file), "one\ntwo\n");
  EXPECT_EQ(mode_of(file), 0600u);

  ::chmod(file.c_str(), 0644);  // left wide by someone: narrowed on the next open
  auto fd = open_private_file("notes.log", O_RDONLY);
  ASSERT_TRUE(fd.ok()) << fd.error().message;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  // The caller gets an ordinary blocking descriptor, and one that is closed on exec.
  EXPECT_FALSE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
}

TEST_F(PrivateFiles, LinksAndSpecialFilesAreNotOpened) {
  // Creates the folder first, so the entries below can be planted in it.
  ASSERT_TRUE(private_temp_dir().ok());
  const fs::path dir = runtime_ / "corvane";
  const fs::path target = tmp_.path() / "target";
  test::write_file(target, "keep");
  fs::create_symlink(target, dir / "planted");
  // A plain read-only open of a FIFO waits until a writer comes. None does here, so the refusal
  // has to come without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"planted", "refusing to open " + (dir / "planted").string() + ": it is a symbolic link"},
      {"fifo", "refusing to open " + (dir / "fifo").string() + ": not a regular file"},
      {"folder", "refusing to open " + (dir / "folder").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto fd = open_private_file(c.name, O_RDONLY);
    ASSERT_FALSE(fd.ok()) << c.name;
    EXPECT_EQ(fd.error().message, c.error);
  }
  EXPECT_FALSE(append_private_file("planted", "evil").ok());
  EXPECT_FALSE(append_private_file("fifo", "never blocks").ok());
  EXPECT_FALSE(append_private_file("folder", "x").ok());
  // Still "keep": the append through the planted link failed before it reached the target.
  EXPECT_EQ(test::read_file(target), "keep");
}

}  // namespace
}  // namespace corvane::platform
