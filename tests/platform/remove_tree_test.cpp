/*
 * Runs remove_tree on real folders and checks both its answer and what is left on disk. The answer
 * is an optional failure: empty means nothing is left at the path, while a value carries a message
 * naming the failed step and the system's error number. Links are planted inside the trees and at
 * the path itself, with their targets kept outside, so that following one would show as a lost
 * file.
 */
#include "platform/remove_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_util.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// step. The parent folder must exist already, since a failed open goes unreported.
void write(const fs::path& p, const char* text = "x") { std::ofstream(p) << text; }

TEST(RemoveTree, RemovesNestedTreeButNeverWhatLinksPointAt) {
  test::TempDir tmp;
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "deep");
  write(outside / "keep.txt");
  write(outside / "deep" / "keep2.txt");

  fs::path tree = tmp.path() / "view-1";
  fs::create_directories(tree / "a" / "b");
  write(tree / "a" / "b" / "f.txt");
  write(tree / "top.txt");
  fs::create_directory_symlink(outside, tree / "a" / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", tree / "link-to-file");
  // A removal that followed links would find nothing here and leave the entry, and the tree could
  // then not be emptied.
  fs::create_symlink(tmp.path() / "missing", tree / "dangling");

  EXPECT_FALSE(remove_tree(tree).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "deep" / "keep2.txt"));
}

TEST(RemoveTree, LinkAtThePathIsRemovedItselfAndMissingPathIsSuccess) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "target" / "sub");
  write(tmp.path() / "target" / "sub" / "f");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "link");

  EXPECT_FALSE(remove_tree(tmp.path() / "link").has_value());
  // Plain exists() follows links and would also be false for a link left behind with its target
  // gone; symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "link")));
  EXPECT_TRUE(fs::exists(tmp.path() / "target" / "sub" / "f"));

  EXPECT_FALSE(remove_tree(tmp.path() / "never-there").has_value());
  write(tmp.path() / "file");
  EXPECT_FALSE(remove_tree(tmp.path() / "file").has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "file"));
}

TEST(RemoveTree, EntriesTheKernelRefusesToDeleteFailWithTheirStep) {
  // procfs never lets its entries go, not even for root; nothing is harmed by trying.
  auto failed = remove_tree("/proc/self/fdinfo");
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->os_error, 0);
  // The trailing slash matters: the failure must name an entry inside the folder. Entry names are
  // descriptor numbers that vary, so only the prefix is compared.
  EXPECT_TRUE(failed->error.message.starts_with("failed to delete /proc/self/fdinfo/"))
      << failed->error.message;
}

TEST(RemoveTree, FailureNamesTheStepAndCarriesTheOsError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove entries of a read-only directory";
  test::TempDir tmp;
  fs::path tree = tmp.path() / "view-2";
  fs::create_directories(tree / "locked");
  write(tree / "locked" / "f");
  ::chmod((tree / "locked").c_str(), 0500);
  // Mode 0500 lets the folder be listed and entered but not changed, so deleting f fails with
  // EACCES. The mode is widened again before the assertions, which may return early, so the
  // temporary folder can still be cleared.
  auto failed = remove_tree(tree);
  ::chmod((tree / "locked").c_str(), 0700);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->os_error, EACCES);
  EXPECT_NE(failed->error.message.find("failed to delete"), std::string::npos)
      << failed->error.message;
}

}  // namespace
}  // namespace corvane::platform
