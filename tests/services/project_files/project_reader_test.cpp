// The project reader on real folders, once through the kernel's lookup and once through the
// component walk: links inside followed, links out refused at any depth, the cap, special
// files never opened, kept links read as their text; and a folder swapped for a link out by a
// concurrent thread, which must never make a read or a create reach the outside.
#include "services/project_files/project_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "entry_swapper.h"
#include "services/project_files/project_paths.h"
#include "support/test_util.h"

namespace corvane::services::project_files {
namespace project_reader_test {

using corvane::test::TempDir;

constexpr auto write = corvane::test::write_file_in_new_folders;

class ProjectReader : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    fs::create_directories(base / "proj");
    proj = base / "proj";
    write(base / "outside" / "secret.txt", "outside secret");
    auto opened = open_project_root(proj);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    root = std::move(*opened);
  }
  BeneathOptions options(LastLink last = LastLink::follow) const {
    return BeneathOptions{last, GetParam()};
  }
  Result<BeneathRead> read(std::string_view rel, std::uint64_t cap = 1024,
                           LastLink last = LastLink::follow) {
    return read_beneath(root, rel, ReadOptions{cap, options(last)});
  }
  TempDir tmp;
  fs::path base, proj;
  ProjectRoot root;
};

TEST_P(ProjectReader, ResolvesBeneathTheRootOnly) {
  write(proj / "a.txt", "inside");
  write(proj / "d" / "f.txt", "deep");
  fs::create_symlink("a.txt", proj / "rel_in");
  fs::create_symlink(proj / "d" / "f.txt", proj / "abs_in");
  fs::create_symlink("../d/f.txt", proj / "d" / "up_in");
  fs::create_symlink("d", proj / "dir_in");
  fs::create_symlink("../outside/secret.txt", proj / "rel_out");
  fs::create_symlink(base / "outside" / "secret.txt", proj / "abs_out");
  fs::create_symlink("../outside", proj / "dir_out");
  fs::create_symlink(proj / ".." / "outside" / "secret.txt", proj / "abs_dotdot_out");
  fs::create_symlink("hop2", proj / "hop1");
  fs::create_symlink("rel_out", proj / "hop2");
  fs::create_symlink("missing", proj / "dangling");
  fs::create_symlink("loop", proj / "loop");
  write(proj / "bad\xff" "name.txt", "raw");

  const std::string outside(kOutsideRoot);
  struct Case {
    const char* rel;
    const char* content;  // nullptr: an error is expected
    std::string error;
  } cases[] = {
      {"a.txt", "inside", ""},
      {"./d//f.txt", "deep", ""},
      {"d/../a.txt", "inside", ""},
      {"rel_in", "inside", ""},
      {"abs_in", "deep", ""},
      {"d/up_in", "deep", ""},
      {"dir_in/f.txt", "deep", ""},
      {"bad\xff" "name.txt", "raw", ""},
      {"rel_out", nullptr, outside},
      {"abs_out", nullptr, outside},
      {"dir_out/secret.txt", nullptr, outside},
      {"abs_dotdot_out", nullptr, outside},
      {"hop1", nullptr, outside},
      {"../outside/secret.txt", nullptr, outside},
      {"d/../../outside/secret.txt", nullptr, outside},
      {"/etc/passwd", nullptr, outside},
      {"dangling", nullptr, "No such file or directory (os error 2)"},
      {"missing.txt", nullptr, "No such file or directory (os error 2)"},
      {"a.txt/x", nullptr, "Not a directory (os error 20)"},
      {"loop", nullptr, "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    auto r = read(c.rel);
    if (c.content) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().text();
      EXPECT_EQ(r->type, EntryType::regular) << c.rel;
      EXPECT_EQ(r->bytes, c.content) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel << " read " << r->bytes;
      EXPECT_EQ(r.error().text(), c.error) << c.rel;
    }
  }
}

TEST_P(ProjectReader, TypesCapAndKeptLinks) {
  write(proj / "exact.txt", std::string(16, 'a'));
  write(proj / "over.txt", std::string(17, 'a'));
  fs::create_directories(proj / "dir");
  ASSERT_EQ(::mkfifo((proj / "fifo").c_str(), 0600), 0);
  fs::create_symlink("../outside/secret.txt", proj / "link_out");
  fs::create_symlink("exact.txt", proj / "link_in");

  auto exact = read("exact.txt", 16);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->bytes.size(), 16u);
  EXPECT_FALSE(exact->too_large);
  auto over = read("over.txt", 16);
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE(over->too_large);
  EXPECT_EQ(over->bytes, "");
  EXPECT_EQ(over->st.st_size, 17);

  auto dir = read("dir");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->type, EntryType::directory);
  auto root_itself = read("");
  ASSERT_TRUE(root_itself.ok());
  EXPECT_EQ(root_itself->type, EntryType::directory);
  // A FIFO without a writer would block a reader that opened it: it is never opened.
  auto fifo = read("fifo");
  ASSERT_TRUE(fifo.ok()) << fifo.error().text();
  EXPECT_EQ(fifo->type, EntryType::special);
  EXPECT_EQ(fifo->bytes, "");

  // A kept link is its own text, wherever it points; the target is never read.
  for (const char* rel : {"link_out", "link_in"}) {
    auto kept = read(rel, 1024, LastLink::keep);
    ASSERT_TRUE(kept.ok()) << rel;
    EXPECT_EQ(kept->type, EntryType::link);
    EXPECT_EQ(kept->bytes, fs::read_symlink(proj / rel).native());
  }
}

TEST_P(ProjectReader, ParentFolderIsResolvedAndTheNameIsNot) {
  fs::create_directories(proj / "d");
  fs::create_symlink("../outside", proj / "dir_out");
  fs::create_symlink("../outside/new.txt", proj / "name_out");

  auto in = open_parent_beneath(root, "d/new.txt", options());
  ASSERT_TRUE(in.ok()) << in.error().text();
  EXPECT_EQ(in->name, "new.txt");
  platform::UniqueFd made(::openat(in->dir.get(), in->name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(made.valid());
  EXPECT_TRUE(fs::exists(proj / "d" / "new.txt"));

  auto out = open_parent_beneath(root, "dir_out/new.txt", options());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), kOutsideRoot);
  // The last name is the caller's: a link there is the entry itself, not a way out.
  auto named = open_parent_beneath(root, "name_out", options());
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->name, "name_out");
  for (const char* bad : {"", ".", "d/..", "/"}) {
    auto r = open_parent_beneath(root, bad, options());
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), kInvalidProjectPath) << bad;
  }
}

// A thread swaps proj/d (a folder) with proj/l (a link to ../outside) as fast as it can, for
// about a second, while reads of d/f.txt and creates below d run: each either reaches the
// folder inside or fails, never the outside one.
TEST_P(ProjectReader, FolderSwappedForALinkNeverLeadsOutside) {
  write(proj / "d" / "f.txt", "inside");
  write(base / "outside" / "f.txt", "outside");
  fs::create_symlink("../outside", proj / "l");

  test::EntrySwapper swapper(proj / "d", proj / "l");
  long inside_reads = 0, creates = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    auto r = read("d/f.txt");
    if (r.ok()) {
      ASSERT_EQ(r->bytes, "inside") << "read the outside file through the swapped link";
      ++inside_reads;
    }
    auto parent = open_parent_beneath(root, "d/f.txt", options());
    if (parent.ok()) {
      const std::string name = "planted" + std::to_string(i);
      platform::UniqueFd made(::openat(parent->dir.get(), name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (made) ++creates;
    }
  }
  EXPECT_GT(swapper.stop(), 0);
  EXPECT_GT(inside_reads, 0);
  EXPECT_GT(creates, 0);
  for (const auto& e : fs::directory_iterator(base / "outside"))
    EXPECT_FALSE(e.path().filename().native().starts_with("planted")) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ProjectReader, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kernel" : "ComponentWalk"; });

TEST(ProjectReaderRawPath, InvalidNamesRoundTripAndValidOnesStayAsTheyAre) {
  EXPECT_EQ(raw_path_field("src/main.cpp"), std::nullopt);
  EXPECT_EQ(raw_path_field("中文/名.txt"), std::nullopt);
  const std::string bad = "dir/bad\xff" "name.txt";
  auto field = raw_path_field(bad);
  ASSERT_TRUE(field.has_value());
  auto back = requested_path("dir/bad\xEF\xBF\xBDname.txt", field);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bad);
  EXPECT_EQ(*requested_path("a.txt", std::nullopt), "a.txt");
  EXPECT_EQ(requested_path("a.txt", std::string("not base64!")).error().text(),
            kInvalidProjectPath);
}

}  // namespace project_reader_test
}  // namespace corvane::services::project_files
