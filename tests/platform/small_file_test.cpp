// Replacing a small file in one step: what is left on disk in each starting state.
#include "platform/small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_util.h"

namespace corvane::platform {
namespace small_file_test {

namespace fs = std::filesystem;

// lstat does not follow links, so a link left in place cannot pass with its target's mode. The
// mask drops the file type; a missing path gives 0, which never equals the expected 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ReplaceSmallFile, LeavesOnlyTheNewPrivateFileWhateverWasThere) {
  test::TempDir dir;
  const fs::path target = dir.path() / "file";
  const fs::path elsewhere = dir.path() / "elsewhere";
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& target, const fs::path& elsewhere);
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"an older file readable by all",
       [](const fs::path& t, const fs::path&) {
         // Longer than the five bytes written later, so overwriting without truncation would leave
         // a visible tail.
         test::write_file(t, "old contents, longer than the new ones");
         fs::permissions(t, fs::perms(0644));
       }},
      {"a link to another file",
       [](const fs::path& t, const fs::path& e) {
         test::write_file(e, "not to be touched");
         fs::create_symlink(e, t);
       }},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so both names are cleared first. fs::remove takes a link away
    // without touching its target, and a missing name is no error.
    fs::remove(target);
    fs::remove(elsewhere);
    c.prepare(target, elsewhere);
    ASSERT_TRUE(replace_small_file(target, "4711\n").ok()) << c.name;
    EXPECT_FALSE(fs::is_symlink(target)) << c.name;
    EXPECT_EQ(test::read_file(target), "4711\n") << c.name;
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
    if (fs::exists(elsewhere)) EXPECT_EQ(test::read_file(elsewhere), "not to be touched");
    // Counts everything in the folder: the link case leaves target and elsewhere, 2 entries, the
    // others only target, 1.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, fs::exists(elsewhere) ? 2u : 1u) << c.name << ": a temporary file is left";
  }
}

TEST(ReplaceSmallFile, FailsWithTheSystemsReasonWhenTheFolderIsMissing) {
  test::TempDir dir;
  auto st = replace_small_file(dir.path() / "missing" / "file", "x");
  ASSERT_FALSE(st.ok());
  // The whole message is compared, so it must be the bare ENOENT text, with no path or step in
  // front.
  EXPECT_EQ(st.error().message, "No such file or directory");
}

}  // namespace small_file_test
}  // namespace corvane::platform
