// Rule files, the rules text a session starts with, and rule changes, on a real database and
// real folders, with HOME pointed at a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/hash.h"
#include "services/db/db_test_util.h"
#include "services/rules/rule_changes.h"
#include "services/rules/rule_files.h"
#include "services/rules/rules_injection.h"

namespace corvane::services::rules {
namespace rules_test {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces any earlier content. Binary mode keeps the bytes as
// given, which the size limit and invalid UTF-8 cases rely on.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test a database, a temporary HOME for global rules and a separate project folder. The
// helpers flatten results and errors into one string, so a single comparison covers both outcomes.
class RulesTest : public services::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one has to stop
    // by itself. HOME is then still untouched and saved_home_ is empty, so TearDown leaves it
    // alone.
    if (HasFatalFailure()) return;
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    // Resolves symbolic links in the temporary path, so that the paths expected below match as
    // text even where the temporary folder is reached through a link.
    home_ = fs::canonical(home_dir_.path());
    ::setenv("HOME", home_.c_str(), 1);
    project_ = fs::canonical(project_dir_.path());
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  fs::path global_dir() const { return home_ / ".claude" / "rules"; }
  fs::path project_rules() const { return project_ / ".claude" / "rules"; }
  std::string stored(std::string_view key) {
    return sql_text("SELECT value FROM settings WHERE key='" + std::string(key) + "'");
  }
  // Bypasses the rules code to plant any value, damaged ones included. The text is pasted between
  // single quotes, so neither key nor value may contain one.
  void store(std::string_view key, std::string_view value) {
    sql("INSERT OR REPLACE INTO settings(key,value,updated_at) VALUES('" + std::string(key) + "','" +
        std::string(value) + "',datetime('now'))");
  }
  // name:enabled:exists per row, or the error.
  std::string listing(const std::string& scope, std::optional<std::string> project) {
    auto r = await(list_rules(*db, &rt, scope, std::move(project)));
    if (!r) return r.error().text();
    std::string out;
    for (const auto& e : *r) out += e.name + ":" + (e.enabled ? "on" : "off") + ":" + (e.exists ? "file" : "none") + " ";
    return out;
  }
  // Runs both stages, the asynchronous gathering from database and disk and then the building of
  // the text, as a session start would need them.
  RulesInjection compose() { return build_rules_injection(await(compose_rules_injection(*db, &rt, project_))); }
  std::string set_enabled(const std::string& scope, const std::string& name, bool enabled,
                          std::optional<std::string> project = std::nullopt) {
    Status s = await(set_rule_enabled(*db, &rt, scope, name, enabled, std::move(project)));
    return s ? "<ok>" : s.error().text();
  }

  services::test::TempDir home_dir_, project_dir_;
  fs::path home_, project_;
  std::optional<std::string> saved_home_;
};

// Each character takes three bytes in UTF-8, so cjk(64) is 192 bytes long. That it passes as a
// name shows the limit counts characters, not bytes.
std::string cjk(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "规";
  return s;
}

TEST(RuleNames, ChecksInOrderAndGivesTheFileName) {
  struct Case {
    std::string name, result;
  };
  // One trailing ".md" is removed after trimming, in that exact case, and then added back:
  // "a.md.md" comes out unchanged while "notes.MD" gains a suffix. Device names are compared
  // without case and up to the first dot, so "CON.txt" fails but "con1" passes. For several
  // illegal characters the first in the name is reported. The name with a NUL needs its explicit
  // length, or the string would end at "a".
  const Case cases[] = {
      {" Coding style.md ", "Coding style.md"},
      {"a.md.md", "a.md.md"},
      {"notes.MD", "notes.MD.md"},
      {".md", "规则名称不能为空"},
      {"   ", "规则名称不能为空"},
      {std::string(64, 'x'), std::string(64, 'x') + ".md"},
      {std::string(65, 'x'), "规则名称过长（最多 64 个字符）"},
      {cjk(64), cjk(64) + ".md"},
      {cjk(65), "规则名称过长（最多 64 个字符）"},
      {"a..b", "规则名称不能包含 .."},
      {"a.b", "a.b.md"},
      {"docs/intro", "规则名称包含非法字符：/"},
      {"what?", "规则名称包含非法字符：?"},
      {"a|b*c", "规则名称包含非法字符：|"},
      {std::string("a\0b", 3), std::string("规则名称包含非法字符：") + '\0'},
      {"con", "规则名称不能使用 Windows 保留设备名：con"},
      {"CON.txt", "规则名称不能使用 Windows 保留设备名：CON.txt"},
      {"Com1", "规则名称不能使用 Windows 保留设备名：Com1"},
      {"lpt9.notes", "规则名称不能使用 Windows 保留设备名：lpt9.notes"},
      {"com0", "com0.md"},
      {"con1", "con1.md"},
      {"console", "console.md"},
  };
  for (const auto& c : cases) {
    auto r = validate_rule_name(c.name);
    EXPECT_EQ(r ? *r : r.error().text(), c.result) << c.name;
  }
}

TEST(RulePaths, KeysMatchingAndShownEntries) {
  EXPECT_EQ(normalize_rule_path_key("D:\\Work\\App\\\\"), "d:/work/app");
  // Lowercasing depends on position: the last Σ of the word becomes ς, the first σ. The trailing
  // slashes are dropped as well.
  EXPECT_EQ(normalize_rule_path_key("/A/ΣΑΣ//"), "/a/σας");
  const std::vector<std::string> global{"style.md"};
  EXPECT_TRUE(is_rule_disabled("style.md", "/h/.claude/rules/style.md", global));
  // Global entries are bare file names and compare with case, unlike the path keys above.
  EXPECT_FALSE(is_rule_disabled("STYLE.md", "/h/.claude/rules/STYLE.md", global));
  EXPECT_TRUE(is_rule_disabled("style.md", "/p/.claude/rules/style.md", {".claude/rules/style.md"}));
  // An absolute entry matches through its normalised key, so case and backslashes don't matter.
  // The relative form on the next line gets no such treatment and has to be written with forward
  // slashes.
  EXPECT_TRUE(is_rule_disabled("style.md", "/p/.claude/rules/style.md", {"\\P\\.CLAUDE\\rules\\Style.md"}));
  EXPECT_FALSE(is_rule_disabled("style.md", "/p/.claude/rules/style.md", {".claude\\rules\\style.md"}));

  const fs::path folder = "/p/.claude/rules";
  using P = std::pair<std::string, std::string>;
  // Turns a stored entry into the name and path to show for it. Relative and bare entries land
  // under the rules folder, subfolders kept; an absolute entry keeps its own location and case,
  // with backslashes turned into slashes.
  EXPECT_EQ(disabled_rule_entry(folder, ".claude/rules/gone.md"), (P{"gone.md", "/p/.claude/rules/gone.md"}));
  EXPECT_EQ(disabled_rule_entry(folder, ".claude/rules/sub/Deep.md/"), (P{"Deep.md", "/p/.claude/rules/sub/Deep.md"}));
  EXPECT_EQ(disabled_rule_entry(folder, "C:\\X\\Old.md"), (P{"Old.md", "C:/X/Old.md"}));
  EXPECT_EQ(disabled_rule_entry(folder, "Bare.md"), (P{"Bare.md", "/p/.claude/rules/Bare.md"}));

  EXPECT_EQ(parse_disabled_rule_list(R"(["b","a"])").value(), (std::vector<std::string>{"b", "a"}));
  // One element that is not a string rejects the whole list; the valid "a" is not salvaged.
  EXPECT_FALSE(parse_disabled_rule_list(R"(["a",1])").ok());
  EXPECT_FALSE(parse_disabled_rule_list("not json").ok());
  // The key appears twice on purpose: the later value wins and the lists are not merged.
  auto map = parse_disabled_project_rule_map(R"({"/p":["x"],"/p":["y"]})");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->at("/p"), std::vector<std::string>{"y"});
  EXPECT_FALSE(parse_disabled_project_rule_map(R"({"/p":"x"})").ok());
}

TEST_F(RulesTest, ListingOrdersFilesAndAddsDisabledEntriesWithoutFiles) {
  // Only ".md", "B.md" and "a.md" should be listed, in byte order, where "." sorts before capitals
  // and capitals before small letters. The suffix check is case-sensitive, which drops "c.MD"; the
  // folder, the pipe and the link to a device are dropped for not being regular files.
  for (const char* n : {"a.md", "B.md", "notes.txt", ".md", "c.MD"}) write(project_rules() / n, "x");
  fs::create_directories(project_rules() / "x.md");
  ::mkfifo((project_rules() / "pipe.md").c_str(), 0600);
  fs::create_symlink("/dev/zero", project_rules() / "zero.md");
  EXPECT_EQ(listing("project", project_.string()), ".md:on:file B.md:on:file a.md:on:file ");

  // Padded project path: the same key; a disabled entry shadows nothing and adds one row.
  const std::string key = project_.string();
  // ".claude/rules/gone.md" and "gone.md" resolve to the same path, so they yield one row between
  // them.
  store(kDisabledProjectKey, R"({")" + key + R"(":[".claude/rules/a.md",".claude/rules/gone.md","gone.md"]})");
  EXPECT_EQ(listing("project", "  " + project_.string() + "/ "),
            ".md:on:file B.md:on:file a.md:off:file gone.md:off:none ");
  auto rows = await(list_rules(*db, &rt, "project", project_.string()));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(json_record_text(rows->back()),
            R"({"name":"gone.md","path":")" + project_rules().string() +
                R"(/gone.md","scope":"project","enabled":false,"exists":false,"modifiedAt":null})");
  // Index 2 is a.md, after ".md" and "B.md". It has a file and so a modification time, whereas
  // gone.md above shows null.
  const auto& a = rows->at(2);
  ASSERT_TRUE(a.modified_at.has_value());
  EXPECT_TRUE(a.modified_at->ends_with("+00:00")) << *a.modified_at;

  // Damaged lists degrade to "all enabled".
  store(kDisabledProjectKey, R"({")" + key + R"(":"a.md"})");
  EXPECT_EQ(listing("project", project_.string()), ".md:on:file B.md:on:file a.md:on:file ");

  // Scopes are matched exactly, without trimming or case folding, and the message quotes the scope
  // as given.
  EXPECT_EQ(listing("Global", std::nullopt), "未知规则作用域：Global");
  EXPECT_EQ(listing(" global", std::nullopt), "未知规则作用域： global");
  EXPECT_EQ(listing("project", std::nullopt), "project 作用域必须提供项目路径");
  EXPECT_EQ(listing("project", "  "), "project 作用域必须提供项目路径");
  EXPECT_EQ(listing("global", std::nullopt), "");  // no folder yet
}

TEST_F(RulesTest, RulesTextIsGuidanceThenAgentsMdThenEnabledGlobalRules) {
  RulesInjection bare = compose();
  // The agent would load AGENTS.md by itself: with the switch off, none.
  EXPECT_EQ(bare.claude_md_excludes, std::vector<std::string>{"**/AGENTS.md"});
  // The guidance, byte for byte.
  EXPECT_EQ(sha256_hex(bare.append), "f0fccb9a547e5ea30bdbf354bef48425a6732b4efe9e726c8ea1946fadd12c07");
  EXPECT_TRUE(bare.append.starts_with("# 对外消息准备\n\n"));
  EXPECT_NE(bare.append.find("\n\n## 外部任务查询与等待\n\n"), std::string::npos);

  // Trailing whitespace is cut but leading whitespace stays, so this file enters the text as "\n
  // agents text".
  write(project_ / "AGENTS.md", "\n  agents text  \n\n");
  write(global_dir() / "b.md", "rule b\n\n  \n");
  // An empty enabled rule still gets its heading, with nothing beneath it.
  write(global_dir() / "a.md", "");
  write(global_dir() / "off.md", "off");
  // These bytes are not valid UTF-8, so the file is left out whole and the other rules still load.
  write(global_dir() / "bad.md", "\xff\xfe");
  // 65536 bytes is the largest size accepted. One byte more and the file is skipped entirely, not
  // cut short.
  write(global_dir() / "exact.md", std::string(65536, 'e'));
  write(global_dir() / "over.md", std::string(65537, 'o'));
  store(kDisabledGlobalKey, R"(["off.md"])");
  store(kIncludeAgentsMdKey, "true");
  store(kIncludeClaudeMdKey, "false");
  // Disabled project rules work through the exclude list: the relative entry is expanded to an
  // absolute path, though no such file exists here.
  store(kDisabledProjectKey, R"({")" + project_.string() + R"(":[".claude/rules/old.md"]})");

  RulesInjection full = compose();
  EXPECT_EQ(full.claude_md_excludes,
            (std::vector<std::string>{"**/CLAUDE.md", "**/CLAUDE.local.md", project_.string() + "/AGENTS.md",
                                      project_.string() + "/.claude/rules/old.md"}))
      << "with the switch on the text carries the project's AGENTS.md, the agent must not load it again";
  const std::string g = global_dir().string();
  const std::string expected = bare.append + "\n\n## AGENTS.md（来源：" + project_.string() + "/AGENTS.md）\n\n\n  agents text" +
                               "\n\n## 全局规则（来源：" + g + "/a.md）\n\n" + "\n\n## 全局规则（来源：" + g + "/b.md）\n\nrule b" +
                               "\n\n## 全局规则（来源：" + g + "/exact.md）\n\n" + std::string(65536, 'e');
  EXPECT_EQ(full.append, expected);
  EXPECT_EQ(compose().append, full.append) << "twice the same";

  // The switches are exact texts.
  store(kIncludeAgentsMdKey, "TRUE");
  store(kIncludeClaudeMdKey, "False");
  RulesInjection exact = compose();
  EXPECT_EQ(exact.append.find("## AGENTS.md"), std::string::npos);
  EXPECT_EQ(exact.claude_md_excludes,
            (std::vector<std::string>{"**/AGENTS.md", project_.string() + "/.claude/rules/old.md"}));
}

TEST_F(RulesTest, FifosAndDevicesAreSkippedWithoutBlocking) {
  // Opening a pipe for reading waits for a writer, and /dev/zero has no end, so a reader that
  // failed to check the file type would hang here instead of failing an expectation.
  ASSERT_EQ(::mkfifo((project_ / "AGENTS.md").c_str(), 0600), 0);
  fs::create_directories(global_dir());
  fs::create_symlink("/dev/zero", global_dir() / "zero.md");
  // The target has no ".md" suffix, so it can be reached as a rule only through the link, which
  // makes the check apply to what the link points to.
  ASSERT_EQ(::mkfifo((global_dir() / "fifo-target").c_str(), 0600), 0);
  fs::create_symlink(global_dir() / "fifo-target", global_dir() / "fifo.md");
  write(global_dir() / "ok.md", "fine");
  store(kIncludeAgentsMdKey, "true");

  EXPECT_EQ(read_rule_file_for_injection(project_ / "AGENTS.md"), std::nullopt);
  EXPECT_EQ(read_rule_file_for_injection(global_dir() / "zero.md"), std::nullopt);
  EXPECT_EQ(read_rule_file_for_injection(global_dir() / "fifo.md"), std::nullopt);
  EXPECT_EQ(read_rule_file_for_injection(global_dir()), std::nullopt);
  RulesInjection r = compose();
  EXPECT_EQ(r.append.find("## AGENTS.md"), std::string::npos);
  // A skipped entry does not end the scan: the regular file beside it is still loaded.
  EXPECT_NE(r.append.find("ok.md）\n\nfine"), std::string::npos);
  EXPECT_EQ(r.append.find("zero.md"), std::string::npos);
}

TEST_F(RulesTest, CreateWritesTheTemplateOnceAndNeverReplaces) {
  // The name and the project path are both padded to show that each is trimmed. The heading in the
  // template is the name without ".md".
  auto made = create_rule("project", " Coding style.md ", "  " + project_.string());
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->name, "Coding style.md");
  EXPECT_TRUE(made->enabled && made->exists);
  EXPECT_EQ(corvane::test::read_file(project_rules() / "Coding style.md"),
            "# Coding style\n\n<!-- 在此编写规则内容，聊天过程中智能体会遵循这些规则 -->\n");
  write(project_rules() / "Coding style.md", "edited");
  EXPECT_EQ(create_rule("project", "Coding style", project_.string()).error().text(), "规则 Coding style.md 已存在");
  EXPECT_EQ(corvane::test::read_file(project_rules() / "Coding style.md"), "edited");
  // A link left at the name is not followed.
  fs::create_symlink(project_ / "outside.md", project_rules() / "link.md");
  EXPECT_EQ(create_rule("project", "link", project_.string()).error().text(), "规则 link.md 已存在");
  EXPECT_FALSE(fs::exists(project_ / "outside.md"));
  // No global rules folder exists yet, so creating the rule has to make it under the temporary
  // HOME.
  auto global = create_rule("global", "g", std::nullopt);
  ASSERT_TRUE(global.ok());
  EXPECT_EQ(global->path, (global_dir() / "g.md").string());
  EXPECT_EQ(create_rule("Global", "g", std::nullopt).error().text(), "未知规则作用域：Global");
}

TEST_F(RulesTest, EnablingAndDisablingWriteSortedCompactLists) {
  // Enabling a rule that was not disabled still writes the list, so the row goes from missing to
  // "[]".
  EXPECT_EQ(set_enabled("global", "x", true), "<ok>");
  EXPECT_EQ(stored(kDisabledGlobalKey), "[]");
  EXPECT_EQ(set_enabled("global", "b", false), "<ok>");
  EXPECT_EQ(set_enabled("global", "a.md", false), "<ok>");
  // "a" and "a.md" name the same file, so the second call adds no duplicate. The list ends up
  // sorted although b was disabled first.
  EXPECT_EQ(set_enabled("global", "a", false), "<ok>");
  EXPECT_EQ(stored(kDisabledGlobalKey), R"(["a.md","b.md"])");
  // The trailing slash is removed before the path becomes the key, so this call and the later one
  // without it share one entry.
  EXPECT_EQ(set_enabled("project", "style", true, project_.string() + "/"), "<ok>");
  EXPECT_EQ(stored(kDisabledProjectKey), R"({")" + project_.string() + R"(":[]})");
  EXPECT_EQ(set_enabled("project", "style", false, project_.string()), "<ok>");
  EXPECT_EQ(stored(kDisabledProjectKey), R"({")" + project_.string() + R"(":[".claude/rules/style.md"]})");
  EXPECT_EQ(set_enabled("Global", "x", true), "未知规则作用域：Global");
  EXPECT_EQ(set_enabled("Global", "", true), "规则名称不能为空");  // the name comes first
  EXPECT_EQ(set_enabled("project", "x", true, " "), "project 作用域必须提供项目路径");

  // Only the written form is removed on enabling; deleting removes both forms.
  store(kDisabledProjectKey, R"({")" + project_.string() + R"(":["style.md",".claude/rules/style.md"]})");
  EXPECT_EQ(set_enabled("project", "style", true, project_.string()), "<ok>");
  EXPECT_EQ(stored(kDisabledProjectKey), R"({")" + project_.string() + R"(":["style.md"]})");
  store(kDisabledProjectKey, R"({")" + project_.string() + R"(":["style.md",".claude/rules/style.md"]})");
  write(project_rules() / "style.md", "x");
  Status deleted = await(delete_rule(*db, &rt, "project", "style", project_.string()));
  ASSERT_TRUE(deleted.ok()) << deleted.error().text();
  EXPECT_FALSE(fs::exists(project_rules() / "style.md"));
  EXPECT_EQ(stored(kDisabledProjectKey), R"({")" + project_.string() + R"(":[]})");
  // Gone from disk and the lists: nothing written, no error.
  sql("DELETE FROM settings");
  EXPECT_TRUE(await(delete_rule(*db, &rt, "global", "none", std::nullopt)).ok());
  EXPECT_EQ(stored(kDisabledGlobalKey), "<none>");  // no row
  // A folder can hold a rule's name; deleting it must report an error instead of removing the
  // folder or claiming success.
  fs::create_directories(global_dir() / "dir.md");
  EXPECT_TRUE(await(delete_rule(*db, &rt, "global", "dir", std::nullopt)).error().text().starts_with("删除规则文件 "));
}

// Each toggle reads, changes and rewrites the same settings row. If two overlapped, the later
// write would discard the other's entry and the final list would hold fewer than 40 names.
TEST_F(RulesTest, ConcurrentTogglesAllLand) {
  constexpr int kRules = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRules; ++i)
    threads.emplace_back([&, i] {
      Status s = rt.block_on(set_rule_enabled(*db, &rt, "global", "r" + std::to_string(i), false, std::nullopt));
      if (!s) ++failed;
    });
  // The threads use failed and the fixture by reference, so they must finish before the counter
  // and the stored list are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto list = parse_disabled_rule_list(stored(kDisabledGlobalKey));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), static_cast<std::size_t>(kRules));
}

}  // namespace rules_test
}  // namespace corvane::services::rules
