// The canonical path through the kernel's name gives realpath's answers, failures included.
#include "platform/real_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/test_util.h"

namespace corvane::platform {
namespace real_path_test {

namespace fs = std::filesystem;

// The expected answer is computed at run time by realpath itself, so each case holds on whatever
// path the temporary folder happens to have.
TEST(RealPath, AnswersAsRealpathDoes) {
  test::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "a" / "b" / "file") << "x";
  // Gives ".." something to cross: to-b/.././b/file must follow the link to a/b first, step up to
  // a, then reach a/b/file. Cleaning the dots as text would give root/b/file, which does not
  // exist.
  fs::create_symlink(root / "a" / "b", root / "to-b");
  fs::create_symlink("a/b/file", root / "to-file");
  fs::create_symlink(root / "gone", root / "dangling");
  // Linux adds " (deleted)" to the /proc link text of an open file whose name is gone; a living
  // folder with that ending must still resolve.
  fs::create_directories(root / "named (deleted)");

  struct Case {
    const char* name;
    fs::path path;
  } cases[] = {
      {"a folder", root / "a" / "b"},
      {"a file through a relative link", root / "to-file"},
      {"dots after a link", root / "to-b" / ".." / "." / "b" / "file"},
      {"a name that looks like a removed entry", root / "named (deleted)"},
      {"a missing entry", root / "missing"},
      {"a dangling link", root / "dangling"},
      {"a file taken for a folder", root / "a" / "b" / "file" / "x"},
      {"the empty path", fs::path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    char* expected = c.path.empty() ? nullptr : ::realpath(c.path.c_str(), nullptr);
    // errno is read straight after realpath, before another call can change it. The empty path
    // skips realpath, so its ENOENT is set by hand.
    const int expected_errno = expected ? 0 : (c.path.empty() ? ENOENT : errno);
    std::error_code ec;
    const fs::path got = real_path(c.path, ec);
    if (expected) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(got, fs::path(expected));
      ::free(expected);
    } else {
      EXPECT_EQ(ec.value(), expected_errno) << ec.message();
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(RealPath, RelativePathsResolveFromTheWorkingFolder) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "sub");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  std::error_code ec;
  const fs::path got = real_path("sub/../sub", ec);
  // The working folder belongs to the whole process, so it is put back before dir goes out of
  // scope.
  fs::current_path(before);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, fs::canonical(dir.path() / "sub"));
}

}  // namespace real_path_test
}  // namespace corvane::platform
