/*
 * Drives the package code from a downloaded archive to an installed folder: recognising the
 * format, unpacking into a staging folder, finding the package root there, and copying a package
 * over its target. The archives are written on the spot, many with hostile names, links or sizes,
 * and each is unpacked by the real code into a temporary folder. The checks look at the exact
 * message and also at what is left on disk, since a refusal may come before anything is written or
 * midway. Most tests are tables whose cases get numbered folders of their own, so one case cannot
 * disturb the next.
 */
#include "services/extensions/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "services/extensions/package_staging.h"
#include "services/sidecar/peer_support.h"
#include "support/test_util.h"
#include "support/zip_writer.h"

namespace corvane::services::extensions {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TarEntry;
using corvane::testing::write_tgz;
using corvane::test::ZipEntry;
using corvane::test::write_zip;

// Creates the parent folders too, so a test can lay out a tree by naming its files. The stream is
// a temporary, closed at the end of the statement, so the bytes can be read back at once.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every path under `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A root that cannot be opened yields the end iterator, so a missing folder reads as an empty
  // tree instead of throwing.
  std::error_code ec;
  // Links to folders are listed but not entered, which is the iterator's default; a planted link
  // thus shows as a single path.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PackageArchive, RecognisesByNameAndFirstBytesTogether) {
  test::TempDir dir;
  // The second value is the signature a zip without entries begins with. The gz text ends at its
  // zero byte, so it holds three bytes.
  const std::string zip_head = "PK\x03\x04rest", empty_zip = "PK\x05\x06", gz = "\x1f\x8b\x08\x00";
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<ArchiveFormat> format;  // none: refused as unsupported
  };
  // Name and content must agree: gzip bytes in a ".zip" are refused, as are zip bytes in a ".tgz".
  // Case in the name is ignored, plain ".gz" and ".tar" are not accepted, and a single byte is too
  // short to recognise.
  const Case cases[] = {
      {"PLUGIN.ZIP", zip_head, ArchiveFormat::zip},
      {"empty.zip", empty_zip, ArchiveFormat::zip},
      {"plugin.zip", gz, std::nullopt},
      {"p.tar.gz", gz, ArchiveFormat::tar_gz},
      {"P.TGZ", gz, ArchiveFormat::tar_gz},
      {"p.gz", gz, std::nullopt},
      {"p.tgz", zip_head, std::nullopt},
      {"one.tgz", "\x1f", std::nullopt},
      {"p.tar", gz, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir.path() / c.name, c.bytes);
    auto got = recognise_package_archive(dir.path() / c.name);
    if (c.format) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.format);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, kUnsupportedArchiveFormat);
    }
  }
  // A file that cannot be opened gets its own message, so it is not mistaken for an unsupported
  // format.
  auto missing = recognise_package_archive(dir.path() / "none.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Failed to open plugin archive " + (dir.path() / "none.zip").string());
}

// One archive and its full outcome. The tree is given for refusals as well, because a tar or a
// damaged entry can leave earlier files behind.
struct ExtractCase {
  const char* what;
  std::vector<ZipEntry> zip;     // used when `tar` is empty
  std::vector<TarEntry> tar;
  std::string error;             // empty: unpacks
  std::vector<std::string> tree; // what the staging folder holds afterwards
};

TEST(PackageArchive, ExtractsOnlyInsideTheStagingFolder) {
  test::TempDir dir;
  const std::string long_dir(150, 'a');
  // After name and content, a zip entry takes its Unix mode, flags, compression method and a
  // switch for a wrong CRC. Mode 0120777 marks a link, and flag 0x0001 an encrypted entry. Tar
  // entries are judged one by one as they are read, so "pkg/a" remains when the link after it is
  // refused. The name "./" is refused in a zip, while a tar may carry it as a folder entry.
  const ExtractCase cases[] = {
      {"zip file without folder entries", {{"a/b/c.txt", "c"}}, {}, "", {"a", "a/b", "a/b/c.txt"}},
      {"zip dot components", {{"./a/b", "1"}, {"a/./c", "2"}}, {}, "", {"a", "a/b", "a/c"}},
      // A zip's names are all checked before the first entry is written.
      {"zip climbing", {{"ok", "1"}, {"../evil", "x"}}, {}, "Unsafe archive path: ../evil", {}},
      {"zip inner climbing", {{"a/../b", "x"}}, {}, "Unsafe archive path: a/../b", {}},
      {"zip absolute", {{"/abs", "x"}}, {}, "Unsafe archive path: /abs", {}},
      {"zip drive", {{"C:/a", "x"}}, {}, "Unsafe archive path: C:/a", {}},
      {"zip colon", {{"a:b", "x"}}, {}, "Unsafe archive path: a:b", {}},
      {"zip backslash", {{"a\\b", "x"}}, {}, "Unsafe archive path: a\\b", {}},
      {"zip names the staging folder", {{"./", ""}}, {}, "Unsafe archive path: ./", {}},
      {"zip link by its Unix mode", {{"pkg/link", "/etc/passwd", 0120777}}, {}, "Unsafe archive link: pkg/link", {}},
      {"zip from a system without modes", {{"pkg/plain", "text", 0}}, {}, "", {"pkg", "pkg/plain"}},
      {"zip encrypted entry, refused before anything is written",
       {{"first", "1"}, {"secret.txt", "x", 0100644, 0x0001}}, {},
       "Encrypted archive entries are not supported: secret.txt", {}},
      {"zip Deflate64 entry, refused before anything is written",
       {{"first", "1"}, {"big.bin", "x", 0100644, 0, 9}}, {},
       "Unsupported zip compression method 9 (Deflate64): big.bin", {}},
      // Found as the entry is read: the caller drops the staging folder with what was written.
      {"zip entry whose CRC-32 fails", {{"first", "1"}, {"pkg/bad", "x", 0100644, 0, 0, true}, {"last", "2"}}, {},
       std::string(corvane::services::archive::kDamagedEntry) + "pkg/bad", {"first", "pkg", "pkg/bad"}},
      {"tar file and folder", {}, {{"./", "", 0755, 'd'}, {"pkg/", "", 0755, 'd'}, {"pkg/run", "x", 0700}}, "",
       {"pkg", "pkg/run"}},
      {"tar symbolic link, even a harmless one", {}, {{"pkg/a", "1"}, {"pkg/l", "", 0777, 'l', "a"}},
       "Unsafe archive link: pkg/l", {"pkg", "pkg/a"}},
      {"tar hard link", {}, {{"pkg/a", "1"}, {"pkg/h", "", 0644, 'h', "pkg/a"}}, "Unsafe archive link: pkg/h",
       {"pkg", "pkg/a"}},
      {"tar FIFO", {}, {{"pkg/fifo", "", 0644, 'p'}}, "Unsupported archive entry type: pkg/fifo", {}},
      {"tar absolute", {}, {{"/etc/x", "1"}}, "Unsafe archive path: /etc/x", {}},
      // The name is longer than a tar header holds: the check sees it as the PAX record sets it.
      {"tar long name climbing", {}, {{long_dir + "/../../evil", "x"}},
       "Unsafe archive path: " + long_dir + "/../../evil", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a folder holding nothing but its staging folder, with the archive kept
    // outside, so anything extra found there was written by the extraction.
    const fs::path work = dir.path() / std::to_string(++n);
    const fs::path archive = dir.path() / (std::to_string(n) + (c.tar.empty() ? ".zip" : ".tgz"));
    if (c.tar.empty())
      write_zip(archive, c.zip);
    else
      write_tgz(archive, c.tar);
    const fs::path staging = work / "staging";
    auto got = extract_archive(archive, staging);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, c.tar.empty() ? ArchiveFormat::zip : ArchiveFormat::tar_gz);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
    // Compared on failure as well. The count after it allows one more path, the staging folder
    // itself, so that folder exists even when the archive was refused.
    EXPECT_EQ(tree(staging), c.tree);
    // Nothing beside the staging folder.
    EXPECT_EQ(tree(work).size(), c.tree.size() + 1);
  }
  // One level above staging is covered by the count in each case's folder; this looks one level
  // higher, where the archives lie.
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
}

TEST(PackageArchive, ModesAreNormalisedAndAnEmptyZipUnpacksNothing) {
  test::TempDir dir;
  // The execute permission is kept in simplified form: 04777 becomes 0755 and 0600 becomes 0644.
  // The comparisons cover the nine permission bits.
  write_tgz(dir.path() / "p.tgz", {{"run", "x", 04777}, {"doc", "d", 0600}});
  ASSERT_TRUE(extract_archive(dir.path() / "p.tgz", dir.path() / "out").ok());
  EXPECT_EQ(fs::status(dir.path() / "out/run").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(dir.path() / "out/doc").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  // An archive without entries is a success here; that a package is missing shows up later, when
  // its root is looked for.
  write_zip(dir.path() / "e.zip", {});
  auto empty = extract_archive(dir.path() / "e.zip", dir.path() / "empty");
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(tree(dir.path() / "empty").empty());
}

TEST(PackageArchive, CapsCountTheBytesWritten) {
  test::TempDir dir;
  // The header claims 1 byte; the data written is what counts.
  const std::string big(64 * 1024, 'z');
  write_zip(dir.path() / "a.zip", {{"a", big}, {"b", big}, {"c", "c"}});
  struct Case {
    archive::ExtractLimits limits;
    std::string error;
  };
  // The zip unpacks to 65536 + 65536 + 1 bytes. Three entries under a cap of 3 pass, so the cap is
  // inclusive. A zip's count is known in advance, hence the message names the archive. With 102400
  // bytes allowed, "a" fits, but "b" would bring the total to 131072, so the message names "b".
  const Case cases[] = {
      {{.max_entries = 3, .max_total_bytes = 1 << 20}, ""},
      {{.max_entries = 2, .max_total_bytes = 1 << 20}, "Archive exceeds the extraction limit: a.zip"},
      {{.max_entries = 10, .max_total_bytes = 100 * 1024}, "Archive exceeds the extraction limit: b"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path out = dir.path() / ("out" + std::to_string(++n));
    auto got = extract_archive(dir.path() / "a.zip", out, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
    } else {
      ASSERT_FALSE(got.ok()) << n;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // Compressed a thousandfold: the ratio stops it long before the byte cap, unless the floor
  // judges the small archive as a larger one.
  write_tgz(dir.path() / "bomb.tgz", {{"bomb", std::string(1 << 20, 'z')}});
  // A floor of 0 applies the ratio from the start. At about a thousandfold, 1 MiB packs into
  // roughly 1 KiB, so a ratio of 100 allows around 100 KiB.
  const archive::ExtractLimits ratio{.max_ratio = 100, .ratio_floor_bytes = 0};
  auto bomb = extract_archive(dir.path() / "bomb.tgz", dir.path() / "bomb", ratio);
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error().message, "Archive exceeds the extraction limit: bomb");
  // The same archive and ratio pass with the default floor, so it is the floor alone that lets
  // small archives through.
  EXPECT_TRUE(extract_archive(dir.path() / "bomb.tgz", dir.path() / "floor", {.max_ratio = 100}).ok());
  // A tar's entry count is known only while reading.
  write_tgz(dir.path() / "t.tgz", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  auto tar = extract_archive(dir.path() / "t.tgz", dir.path() / "t", {.max_entries = 2});
  ASSERT_FALSE(tar.ok());
  EXPECT_EQ(tar.error().message, "Archive exceeds the extraction limit: c");
}

TEST(PackageArchive, AnEntryReplacesAFileAtItsNameButNeverAFolder) {
  test::TempDir dir;
  // A name given twice: the later entry is what stays, with its own mode.
  write_tgz(dir.path() / "twice.tgz", {{"pkg/a", "first", 0755}, {"pkg/a", "second", 0644}});
  ASSERT_TRUE(extract_archive(dir.path() / "twice.tgz", dir.path() / "twice").ok());
  std::ifstream in(dir.path() / "twice/pkg/a");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
  EXPECT_EQ(fs::status(dir.path() / "twice/pkg/a").permissions() & fs::perms::all, static_cast<fs::perms>(0644));

  // A file or a link already in the staging folder is replaced, not written through.
  const fs::path staging = dir.path() / "planted", outside = dir.path() / "outside.txt";
  // An ordinary file and a link stand at the names of the two entries, to show that both are
  // replaced.
  write_bytes(staging / "pkg/old", "old");
  write_bytes(outside, "outside");
  fs::create_symlink(outside, staging / "pkg/link");
  write_zip(dir.path() / "over.zip", {{"pkg/old", "new"}, {"pkg/link", "inside"}});
  ASSERT_TRUE(extract_archive(dir.path() / "over.zip", staging).ok());
  std::ifstream old_file(staging / "pkg/old");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_file), {}), "new");
  EXPECT_FALSE(fs::is_symlink(staging / "pkg/link"));
  // Had the link been written through, this file would now read "inside".
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "outside");

  // A file entry where a folder already is fails, and the folder stays.
  write_tgz(dir.path() / "folder.tgz", {{"pkg/d/", "", 0755, 'd'}, {"pkg/d/x", "x"}, {"pkg/d", "file"}});
  auto got = extract_archive(dir.path() / "folder.tgz", dir.path() / "folder");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Failed to replace pkg/d: Is a directory");
  EXPECT_TRUE(fs::exists(dir.path() / "folder/pkg/d/x"));
}

TEST(PackageArchive, ALinkPlantedInTheStagingFolderIsNeverFollowed) {
  test::TempDir dir;
  const fs::path staging = dir.path() / "staging", outside = dir.path() / "outside";
  fs::create_directories(staging);
  fs::create_directories(outside);
  // Here the link is a parent folder of the entry, not the entry's own name as in the test before.
  // Replacing it is no option, so the entry is refused with the message for a path that climbs
  // out.
  fs::create_directory_symlink(outside, staging / "pkg");
  write_zip(dir.path() / "p.zip", {{"pkg/x", "x"}});
  auto got = extract_archive(dir.path() / "p.zip", staging);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Unsafe archive path: pkg/x");
  EXPECT_TRUE(tree(outside).empty());
}

TEST(PackageArchive, PackageRootIsTheStagingFolderOrItsOnlyFolder) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string marker;
    std::string root;  // relative; empty when refused
    std::string error;
  };
  // A marker at the top settles the matter, whatever lies beside it. Otherwise the search goes one
  // level down, where a single folder must hold the marker and nothing may stand next to it. The
  // marker has to be a file: "SKILL.md/x" creates a folder of that name, which does not count.
  const Case cases[] = {
      {"marker at the top, with others beside it", {"plugin.json", "x/y"}, "plugin.json", ".", ""},
      {"one folder", {"pkg/plugin.json", "pkg/lib/a"}, "plugin.json", "pkg", ""},
      {"stray file beside the root", {"pkg/plugin.json", "README"}, "plugin.json", "",
       "Plugin archive contains entries outside package root"},
      {"stray folder beside the root", {"pkg/plugin.json", "other/a"}, "plugin.json", "",
       "Plugin archive contains entries outside package root"},
      {"two roots", {"a/plugin.json", "b/plugin.json"}, "plugin.json", "",
       "Plugin archive contains multiple package roots"},
      {"two levels down", {"a/b/plugin.json"}, "plugin.json", "", "Plugin archive does not contain plugin.json"},
      {"a folder named as the marker", {"pkg/SKILL.md/x"}, "SKILL.md", "", "Plugin archive does not contain SKILL.md"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path staging = dir.path() / std::to_string(++n);
    fs::create_directories(staging);
    // The content is a filler; what decides is where the files are.
    for (const auto& f : c.files) write_bytes(staging / f, "{}");
    auto got = find_package_root(staging, c.marker);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(package_root_summary(*got, staging), c.root);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // A link to a folder holding the marker is no folder.
  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  // Folder "2" is the staging folder of the second case above, whose "pkg" holds a real marker.
  // The link therefore leads to a valid package and is still passed over. Moving the cases changes
  // what this points to.
  fs::create_directory_symlink(dir.path() / "2" / "pkg", linked / "pkg");
  auto via_link = find_package_root(linked, "plugin.json");
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().message, "Plugin archive does not contain plugin.json");
  auto unreadable = find_package_root(dir.path() / "none", "plugin.json");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message, "Failed to read staging directory " + (dir.path() / "none").string());
  // A root that is not below the staging folder has no relative form, so no summary is given.
  EXPECT_EQ(package_root_summary("/x/other", "/x/staging"), std::nullopt);
}

TEST(PackageStaging, ReplacesTheTargetWholeAndKeepsOnlyLinksThatStayInside) {
  test::TempDir dir;
  const fs::path source = dir.path() / "source", target = dir.path() / "store" / "skills" / "demo";
  write_bytes(source / "SKILL.md", "new");
  write_bytes(source / "lib" / "a.txt", "a");
  write_bytes(dir.path() / "secret" / "key", "private");
  // Five special entries follow. Only "inside" is kept, being relative and ending within the
  // source. "leaves" and "data" lead out, "absolute" points into the source but by a full path
  // that would still name the source after the copy, and a FIFO is neither file nor folder.
  fs::create_symlink("lib/a.txt", source / "inside");
  fs::create_symlink("../secret/key", source / "leaves");
  fs::create_symlink(source / "lib", source / "absolute");
  fs::create_directory_symlink(dir.path() / "secret", source / "data");
  ASSERT_EQ(::mkfifo((source / "fifo").c_str(), 0644), 0);
  write_bytes(target / "old.txt", "old");

  auto staged = stage_package_directory(source, target);
  ASSERT_TRUE(staged.ok()) << staged.error().full_text();
  // The absence of "old.txt" shows that the target is replaced, not merged.
  EXPECT_EQ(tree(target), (std::vector<std::string>{"SKILL.md", "inside", "lib", "lib/a.txt"}));
  // The link is copied as a link with its text unchanged, so it now resolves to the copied file in
  // the target.
  EXPECT_EQ(fs::read_symlink(target / "inside"), "lib/a.txt");
  EXPECT_EQ(test::read_file(target / "SKILL.md"), "new");
  // No staging or backup folder stays beside the target.
  EXPECT_EQ(tree(target.parent_path()).size(), tree(target).size() + 1);
}

TEST(PackageStaging, ACopyFailureLeavesTheOldTargetAndNoStagingFolder) {
  test::TempDir dir;
  // The copy's paths grow past the system's limit below a deep target folder, the source's not.
  fs::path deep = dir.path();
  // Each name adds 251 bytes with its slash. Twelve give 3012 and the source's five give 1255:
  // each path fits Linux's limit of 4096, but the copy below the deep folder needs at least 4267
  // and fails midway.
  for (int i = 0; i < 12; ++i) deep /= std::string(250, 'd');
  const fs::path target = deep / "skill";
  write_bytes(target / "old.txt", "old");
  fs::path source = dir.path() / "s";
  fs::path leaf = source;
  for (int i = 0; i < 5; ++i) leaf /= std::string(250, 'n');
  fs::create_directories(leaf);
  write_bytes(source / "SKILL.md", "new");

  auto staged = stage_package_directory(source, target);
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(staged.error().error.message.starts_with("Failed to stage plugin directory " + source.string() +
                                                        " into " + (deep / ".installing-").string()))
      << staged.error().error.message;
  // The staging folder, made beside the target, is removed after the failure, and the old target
  // is still in place because the swap comes after a complete copy.
  EXPECT_EQ(tree(deep), (std::vector<std::string>{"skill", "skill/old.txt"}));

  // The root has no name of its own and no folder above it in which to stage, so it is refused as
  // a target.
  auto no_parent = stage_package_directory(source, "/");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().error.message, "Invalid plugin target path /");
}

}  // namespace
}  // namespace corvane::services::extensions
