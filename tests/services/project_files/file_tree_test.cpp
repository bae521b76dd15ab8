// File entries and tree listings on real temporary trees: kinds at the size and byte limits,
// hidden and common folders, links (to folders, dangling), FIFOs, sorting and pre-1970 times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "services/project_files/file_entry.h"
#include "services/project_files/project_file_state.h"
#include "support/test_util.h"

namespace corvane::services::project_files {
namespace file_tree_test {

using corvane::test::TempDir;
using nlohmann::json;

// Hides the global ::write from unistd.h within this namespace, so plain calls reach the helper.
constexpr auto write = corvane::test::write_file_in_new_folders;

// The tests see entries and listings as plain JSON, the form in which the fields reach a client.
// Each test gets its own empty tree, and the canonical root lets the code under test cut relative
// paths from it.
class FileTree : public ::testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(tmp.path()); }
  json entry(const std::string& rel) {
    auto e = build_project_file_entry(root, root / rel);
    EXPECT_TRUE(e.ok()) << rel << ": " << (e ? "" : e.error().text());
    return e ? json(e->to_json()) : json();
  }
  std::vector<std::string> names(const json& nodes) {
    std::vector<std::string> out;
    for (const json& n : nodes) out.push_back(n["name"].get<std::string>());
    return out;
  }
  // root / "" would end in a separator, so an empty rel passes root itself. The call takes no
  // ProjectFileState, so each listing is read from disk and never from the cache.
  json list(const std::string& rel, TreeListing l = {}) {
    auto r = list_project_tree_level(root, rel.empty() ? root : root / rel, l);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
    return r ? *r : json();
  }
  TempDir tmp;
  fs::path root;
};

TEST_F(FileTree, KindsFollowSizeAndByteLimits) {
  // Two limits meet here. Above 1,048,576 bytes a file is large. Below that, a control byte under
  // 8 makes it binary if it lies in the first 8192 bytes, so index 8191 counts and 8192 does not.
  // Tab, newline, return, escape and backspace are all 8 or above and stay text.
  struct Case {
    std::string name;
    std::string bytes;
    std::string kind;
  } cases[] = {
      {"empty.txt", "", "text"},
      {"exact.txt", std::string(1'048'576, 'a'), "text"},
      {"over.txt", std::string(1'048'577, 'a'), "large"},
      {"bin_at_8191", std::string(8191, 'a') + '\x07', "binary"},
      {"bin_at_8192", std::string(8192, 'a') + '\x00', "text"},
      {"controls", "\t\n\r\x1b\x08", "text"},
  };
  for (const auto& c : cases) write(root / c.name, c.bytes);
  for (const auto& c : cases) {
    json e = entry(c.name);
    EXPECT_EQ(e["kind"], c.kind) << c.name;
    EXPECT_EQ(e["sizeBytes"], c.bytes.size()) << c.name;
    EXPECT_EQ(e["path"], c.name);
  }
  // The folder is named like a Markdown file: its kind comes from the file system and it has no
  // size, while the language still follows the name.
  fs::create_directories(root / "notes.md");
  json dir = entry("notes.md");
  EXPECT_EQ(dir["kind"], "directory");
  EXPECT_TRUE(dir["sizeBytes"].is_null());
  EXPECT_EQ(dir["language"], "markdown");
  // The root's own entry has an empty path, even though root / "" is passed in with a trailing
  // separator.
  EXPECT_EQ(entry("")["path"], "");
}

TEST_F(FileTree, EntryTimesModesAndSpecialFiles) {
  write(root / "old.rs", "x");
  // The two values are the access and the modification time, both 100 seconds before 1970. Such a
  // time is reported as null and the entry is still built.
  struct timeval times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes((root / "old.rs").c_str(), times), 0);
  EXPECT_TRUE(entry("old.rs")["modifiedAt"].is_null());
  EXPECT_EQ(entry("old.rs")["language"], "rust");
  write(root / "new.ts", "x");
  EXPECT_TRUE(entry("new.ts")["modifiedAt"].is_string());
  ::chmod((root / "new.ts").c_str(), 0444);
  EXPECT_EQ(entry("new.ts")["writable"], false);
  // A FIFO is never opened (that would block): its kind comes from the metadata alone.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(entry("pipe")["kind"], "text");
  EXPECT_EQ(build_project_file_entry(root, root / "none").error().text(),
            "No such file or directory (os error 2)");
}

TEST_F(FileTree, ARewrittenFileIsClassifiedAgain) {
  // Same size, same folder entry: only the bytes differ, and the listing must see it.
  write(root / "data.bin", "abcd");
  EXPECT_EQ(list("")[0]["kind"], "text");
  // The explicit length keeps the NUL and the d after it; without it the file would be two bytes
  // long and the sizes would differ.
  write(root / "data.bin", std::string("ab\0d", 4));
  EXPECT_EQ(list("")[0]["kind"], "binary");
  write(root / "data.bin", "");
  EXPECT_EQ(list("")[0]["kind"], "text") << "an empty file is text";
}

TEST(FileTreeLanguages, ByExtension) {
  // The extension is matched without regard to case, and only the last one counts. gz has no
  // language, and neither has .md, whose dot starts the name; that differs from a.txt, which has
  // the language text.
  struct Case {
    const char* name;
    std::optional<std::string> language;
  } cases[] = {{"a.MD", "markdown"}, {"a.tsx", "tsx"},  {"a.yml", "yaml"}, {"a.htm", "html"},
               {"a.zsh", "shell"},   {"a.txt", "text"}, {".md", std::nullopt},
               {"Makefile", std::nullopt}, {"a.tar.gz", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(language_for_path(c.name), c.language) << c.name;
}

TEST_F(FileTree, ListsSortedWithHiddenAndCommonFilters) {
  // dist is made as a file here, to show that the common-folder filter drops folders only.
  // Node_Modules below shows that the filter compares names with their case.
  for (const char* f : {"b.txt", "A", "a.md", ".env", "dist"}) write(root / f, "x");
  for (const char* d : {"src", "Docs", "node_modules", "Node_Modules", "only_hidden"})
    fs::create_directories(root / d);
  write(root / "only_hidden" / ".secret", "x");
  write(root / "src" / "main.rs", "x");

  json all = list("");
  std::vector<std::string> got = names(all);
  ASSERT_EQ(got.size(), 10u);
  // The two node_modules spellings fold equal and keep the order the folder listed them in.
  EXPECT_EQ((std::set<std::string>{got[1], got[2]}),
            (std::set<std::string>{"node_modules", "Node_Modules"}));
  // Positions 1 and 2 hold the two spellings in either order. Taking them out leaves a fixed list:
  // folders first, then files, each group sorted without regard to case.
  got.erase(got.begin() + 1, got.begin() + 3);
  EXPECT_EQ(got, (std::vector<std::string>{"Docs", "only_hidden", "src", ".env", "A", "a.md",
                                           "b.txt", "dist"}));
  for (const json& n : all) {
    // At depth 1 children are not loaded, which null says. A folder then answers in
    // hasMoreChildren whether opening it would show anything, while for a file the question does
    // not arise and the field is null.
    EXPECT_TRUE(n["children"].is_null());
    EXPECT_EQ(n["hasMoreChildren"].is_null(), n["kind"] != "directory") << n["name"];
  }

  TreeListing filtered{/*include_hidden=*/false, /*exclude_common=*/true, /*depth=*/1};
  json some = list("", filtered);
  EXPECT_EQ(names(some), (std::vector<std::string>{"Docs", "Node_Modules", "only_hidden", "src",
                                                   "A", "a.md", "b.txt", "dist"}));
  for (const json& n : some) {
    // The hint follows the same filters as the listing: the folder holds only .secret, so with
    // hidden files left out it would open empty.
    if (n["name"] == "only_hidden") EXPECT_EQ(n["hasMoreChildren"], false);
    if (n["name"] == "src") EXPECT_EQ(n["hasMoreChildren"], true);
    if (n["name"] == "Docs") EXPECT_EQ(n["hasMoreChildren"], false);
  }
}

TEST_F(FileTree, DepthNestsChildrenAndFollowsLinksToFolders) {
  write(root / "a" / "b" / "c" / "d" / "e.txt", "x");
  fs::create_directory_symlink(root / "a", root / "link");
  fs::create_symlink(root / "gone", root / "dangling");
  // Depth 2 lists the root's entries and their children. The link leads to a, so its child is b,
  // and b's own content is only hinted at through hasMoreChildren.
  TreeListing deep;
  deep.depth = 2;
  json nodes = list("", deep);
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"a", "link"})) << "the dangling link is left out";
  const json& link = nodes[1];
  EXPECT_EQ(link["kind"], "directory");
  ASSERT_TRUE(link["children"].is_array());
  EXPECT_EQ(link["children"][0]["path"], "link/b") << "listed under the link's own path";
  EXPECT_TRUE(link["children"][0]["children"].is_null()) << "depth 2 stops here";
  EXPECT_EQ(link["children"][0]["hasMoreChildren"], true);

  // Paths stay relative to the project root even when the listing starts in a subfolder, so they
  // can be passed back as they are.
  json sub = list("a/b");
  EXPECT_EQ(sub[0]["path"], "a/b/c");
}

TEST_F(FileTree, ReplyTextIsTheListingWithKeysInFieldOrder) {
  write(root / "src" / "lib" / "a.rs", "fn a() {}");
  // The quotes in the name make the text form prove that it escapes strings; unescaped, the parse
  // below would fail.
  write(root / "src" / "\"q\".md", "x");
  write(root / "Docs" / "empty" / ".keep", "");
  write(root / "bin.dat", std::string("\x01\x02", 2));
  TreeListing deep;
  deep.depth = 3;
  auto text = list_project_tree_text(root, root, deep);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(json::parse(*text), list("", deep)) << "the same listing as the value form";
  // The comparison above uses plain json, which sorts its keys and cannot show their order. This
  // second parse keeps the order in which they were written.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "kind", "sizeBytes", "modifiedAt",
                                            "language", "writable", "children",
                                            "hasMoreChildren"}));
  EXPECT_EQ(ordered[0]["path"], "Docs");
}

TEST(FileTreeCache, InvalidationDropsOnlyOneProject) {
  TempDir a, b;
  ProjectFileState state;
  const std::string ra = fs::canonical(a.path()).string(), rb = fs::canonical(b.path()).string();
  state.store_tree({ra, "", true, false, 1}, std::make_shared<const std::string>("[1]"));
  state.store_tree({ra, "src", false, true, 3}, std::make_shared<const std::string>("[2]"));
  state.store_tree({rb, "", true, false, 1}, std::make_shared<const std::string>("[3]"));
  EXPECT_EQ(*state.cached_tree({ra, "src", false, true, 3}), "[2]");
  EXPECT_FALSE(state.cached_tree({ra, "src", false, true, 2})) << "depth is part of the key";
  // The root comes with spaces around it and a trailing slash, yet has to match the canonical
  // string the entries were stored under. All listings of that project go, whatever their folder,
  // filters or depth.
  ASSERT_TRUE(invalidate_project_tree_cache(state, "  " + ra + "/ ").ok());
  EXPECT_FALSE(state.cached_tree({ra, "", true, false, 1}));
  EXPECT_FALSE(state.cached_tree({ra, "src", false, true, 3}));
  EXPECT_TRUE(state.cached_tree({rb, "", true, false, 1}));
  EXPECT_EQ(invalidate_project_tree_cache(state, ra + "/none").error().text(),
            "No such file or directory (os error 2)");
}

TEST(FileTreeCache, HitsHandOutTheStoredTextUntilInvalidated) {
  TempDir a;
  ProjectFileState state;
  const fs::path root = fs::canonical(a.path());
  // Written directly and not through a save, so nothing drops the cached listing; two.txt below is
  // added the same way and stays unseen until the cache is invalidated.
  std::ofstream(root / "one.txt") << "1";
  auto first = project_tree_listing_text(state, root, root, {});
  ASSERT_TRUE(first.ok());
  std::ofstream(root / "two.txt") << "2";
  auto hit = project_tree_listing_text(state, root, root, {});
  ASSERT_TRUE(hit.ok());
  // Comparing the pointers is stricter than comparing the text, since a new listing with equal
  // content would have another address.
  EXPECT_EQ(hit->get(), first->get()) << "the stored text itself, not a new listing";
  ASSERT_TRUE(invalidate_project_tree_cache(state, root.string()).ok());
  auto fresh = project_tree_listing_text(state, root, root, {});
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(json::parse(**fresh).size(), 2u);
  EXPECT_FALSE(project_tree_listing_text(state, root, root / "missing", {}).ok());
}

}  // namespace file_tree_test
}  // namespace corvane::services::project_files
