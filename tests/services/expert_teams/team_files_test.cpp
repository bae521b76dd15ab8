// Team packages on real files: the definition reader's refusals in their order, the material
// walk and its digest (checked against an independent Python digest), the limits at N and N+1,
// links, FIFOs and a link swapped in between the walk and the copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "core/source_dir.h"
#include "services/expert_teams/team_definition.h"
#include "services/expert_teams/team_scan.h"
#include "support/test_util.h"

namespace corvane::services::expert_teams {
namespace team_files_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Owns one fresh folder for the life of a test or of one loop round, so cases never see each
// other's files.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X's inside the buffer it is given, so the template has to be a
    // writable string and not a constant. The pointer it returns is into that same buffer, and the
    // assignment to path copies the text out.
    std::string t = (fs::temp_directory_path() / "corvane-team-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Adds the owner's rights back to the top folder before the removal, in case a test has
    // reduced them. Both calls take an error_code, because an exception leaving a destructor would
    // end the whole test program.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

constexpr auto write = corvane::test::write_file_in_new_folders;

// Builds a minimal SKILL.md. Both values go into the frontmatter unquoted, so pass plain one-line
// text. The description matters beyond being present: it becomes the work method's display name
// when team.json gives none.
std::string skill_md(const std::string& name, const std::string& description = "审阅代码") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n正文\n";
}

// A valid two-member team with one work method, one material and two connections.
json base_team() {
  // Returns a new value at each call, so a test can edit its copy freely. Some fields are left out
  // on purpose: the skill and the material have no "name" and the "wiki" connection has no
  // "required", which lets the tests see what the reader fills in.
  return json::parse(R"({
    "schemaVersion": 1, "id": "review-team", "version": "1.0.0", "name": "审阅团",
    "description": "代码审阅", "quickPrompts": ["审阅这个提交", ""],
    "lead": {"name": "总管", "role": "分派任务", "rules": "先读资料", "skillKeys": ["review"],
             "resourceKeys": ["guide"], "connectionKeys": ["tracker"]},
    "members": [
      {"id": "reviewer", "name": "审阅者", "role": "审阅", "whenToUse": "需要审阅时", "rules": "",
       "skillKeys": ["review"], "resourceKeys": ["guide"], "connectionKeys": []},
      {"id": "tester", "name": "测试者", "role": "测试", "whenToUse": "需要测试时", "rules": "",
       "skillKeys": [], "resourceKeys": [], "connectionKeys": ["wiki"]}],
    "skills": [{"key": "review", "path": "skills/review/SKILL.md"}],
    "resources": [{"key": "guide", "path": "docs/guide.final.md"}],
    "connections": [{"key": "tracker", "name": "缺陷库", "purpose": "查缺陷", "required": true},
                    {"key": "wiki", "name": "知识库", "purpose": ""}]
  })");
}

// The two files written are the ones base_team() declares, whatever the passed JSON says. A team
// that declares further paths needs its caller to write those files as well.
void write_team(const fs::path& dir, const json& team) {
  write(dir / "team.json", team.dump());
  write(dir / "skills/review/SKILL.md", skill_md("code-review"));
  write(dir / "docs/guide.final.md", "指南");
}

// Turns success into the text "ok", so that one string comparison covers both outcomes and a
// failure prints the actual refusal.
std::string parse_error(const fs::path& dir) {
  auto r = parse_team_definition(dir);
  return r ? std::string("ok") : r.error().text();
}

// n counts copies, not bytes: 129 copies of "名" are 129 characters but 387 bytes of UTF-8, which
// is how the character limits are told apart from the byte limits.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- the definition ------------------------------------------------------------------------

TEST(TeamDefinition, ReadsAValidTeamAndFillsNamesAndWritesTheWindowForm) {
  TempDir t;
  write_team(t.path, base_team());
  auto d = parse_team_definition(t.path);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(d->allow_member_execution);
  EXPECT_TRUE(d->warnings.empty());
  EXPECT_FALSE(d->connections[1].required);
  // With no name in team.json, the skill takes the description from its SKILL.md and the material
  // takes its file name without the last extension only: "guide.final.md" gives "guide.final".
  EXPECT_EQ(d->skills[0].name, "审阅代码");
  EXPECT_EQ(d->resources[0].name, "guide.final");
  const json v = team_definition_value(*d);
  // The flag is written only when it is set. As ordered_json keeps insertion order, begin() is the
  // first key written and the dump below checks the order of the fields along with their values.
  EXPECT_FALSE(v.contains("allowMemberExecution"));
  EXPECT_EQ(v.begin().key(), "schemaVersion");
  EXPECT_EQ(v["resources"][0].dump(), R"({"key":"guide","path":"docs/guide.final.md","name":"guide.final"})");

  // Second round on the same folder: with the flag set, it is written ahead of schemaVersion, and
  // an explicit null name leads to the same filled-in name.
  json team = base_team();
  team["allowMemberExecution"] = true;
  team["skills"][0]["name"] = nullptr;  // the same as absent
  write(t.path / "team.json", team.dump());
  d = parse_team_definition(t.path);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(team_definition_value(*d).begin().key(), "allowMemberExecution");
  EXPECT_EQ(d->skills[0].name, "审阅代码");
}

TEST(TeamDefinition, RefusalsInTheirOrder) {
  using Edit = std::function<void(json&)>;
  const std::string format = "team.json 格式无效: ";
  struct Case {
    const char* what;
    Edit edit;
    std::string expected;  // whole text, or a prefix when it ends in ": "
  };
  // Each edit is applied to a valid team, so the expected text comes from that edit alone. Some
  // rows also fix the order of checks: 101 references to one declared key report the count and not
  // the repetition, and a team faulty in both lead and member reports the lead.
  const std::vector<Case> cases = {
      {"top-level unknown key", [](json& j) { j["author"] = "x"; }, format},
      {"member unknown key", [](json& j) { j["members"][0]["title"] = "x"; }, format},
      {"schemaVersion 2", [](json& j) { j["schemaVersion"] = 2; }, "不支持的 team.json schemaVersion，请使用1"},
      {"schemaVersion text", [](json& j) { j["schemaVersion"] = "1"; }, format},
      {"schemaVersion fraction", [](json& j) { j["schemaVersion"] = 1.5; }, format},
      {"schemaVersion negative", [](json& j) { j["schemaVersion"] = -1; }, format},
      {"allowMemberExecution null", [](json& j) { j["allowMemberExecution"] = nullptr; }, format},
      {"version with a blank", [](json& j) { j["version"] = "1 0"; }, "专家团 id/version 无效"},
      {"id CON", [](json& j) { j["id"] = "CON"; }, "专家团 id/version 无效"},
      {"blank name", [](json& j) { j["name"] = " \u3000"; }, "专家团名称、说明或成员数量无效"},
      {"name of 129 chars", [](json& j) { j["name"] = repeat("名", 129); }, "专家团名称、说明或成员数量无效"},
      {"no members", [](json& j) { j["members"] = json::array(); }, "专家团名称、说明或成员数量无效"},
      {"33 members",
       [](json& j) {
         // Copies the second member and gives the copies the ids m0 to m32. With every id
         // distinct, the refusal can only come from the number of members and not from a repeated
         // key.
         json m = j["members"][1];
         j["members"] = json::array();
         for (int i = 0; i < 33; ++i) {
           m["id"] = "m" + std::to_string(i);
           j["members"].push_back(m);
         }
       },
       "专家团名称、说明或成员数量无效"},
      {"21 quick prompts", [](json& j) { j["quickPrompts"] = std::vector<std::string>(21, "x"); },
       "专家团名称、说明或成员数量无效"},
      {"quick prompt of 8193 bytes", [](json& j) { j["quickPrompts"][0] = std::string(8193, 'x'); },
       "专家团名称、说明或成员数量无效"},
      {"skill key twice",
       [](json& j) { j["skills"].push_back(j["skills"][0]); }, "专家团目录 key 重复或无效：review"},
      {"member id twice", [](json& j) { j["members"][1]["id"] = "reviewer"; }, "专家团目录 key 重复或无效：reviewer"},
      {"blank connection name", [](json& j) { j["connections"][0]["name"] = "  "; }, "连接名称或用途无效"},
      {"lead with blank role", [](json& j) { j["lead"]["role"] = ""; }, "成员名称、职责或规则无效：总管"},
      {"lead references an undeclared key", [](json& j) { j["lead"]["skillKeys"] = {"nope"}; },
       "总管 引用了缺失或重复的资源：nope"},
      {"lead and member both faulty: the lead's error",
       [](json& j) {
         // The lead names "guide" twice while the member names an undeclared key. The expected
         // text speaks of the lead and "guide", so the lead has to be checked before the members.
         j["lead"]["resourceKeys"] = {"guide", "guide"};
         j["members"][0]["resourceKeys"] = {"nope"};
       },
       "总管 引用了缺失或重复的资源：guide"},
      {"101 references", [](json& j) { j["members"][0]["skillKeys"] = std::vector<std::string>(101, "review"); },
       "审阅者 资源引用过多"},
      {"reserved member id", [](json& j) { j["members"][0]["id"] = "corvane-team-lead"; }, "专项成员 ID 或参与时机无效"},
      {"blank whenToUse", [](json& j) { j["members"][1]["whenToUse"] = "\t"; }, "专项成员 ID 或参与时机无效"},
      {"blank display name", [](json& j) { j["resources"][0]["name"] = " "; }, "资料显示名称无效：guide"},
      {"path with ..", [](json& j) { j["resources"][0]["path"] = "../x.md"; }, "资料路径必须为包内相对路径：../x.md"},
      {"material names a folder", [](json& j) { j["resources"][0]["path"] = "docs"; }, "资料必须是文件：docs"},
      {"lower-case skill.md",
       [](json& j) { j["skills"][0]["path"] = "docs/guide.final.md"; }, "工作方法必须指向 SKILL.md：review"},
      {"missing material", [](json& j) { j["resources"][0]["path"] = "docs/none.md"; }, "资料不存在："},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so a file left by an earlier one can't change the result.
    TempDir t;
    json team = base_team();
    c.edit(team);
    write_team(t.path, team);
    const std::string got = parse_error(t.path);
    // An ending full-width colon also marks a prefix. The missing material row needs this, since
    // the text after its colon isn't fixed in the table. It follows that an expected text ending
    // in either colon is never compared whole.
    if (c.expected.ends_with(": ") || c.expected.ends_with("："))
      EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(TeamDefinition, FileLevelRefusalsAndSizeLimit) {
  TempDir t;
  write_team(t.path, base_team());
  const std::string valid = base_team().dump();
  // The byte order mark is worth its own row because the JSON library's plain parse skips one,
  // while the team reader has to refuse it.
  for (const std::string& bad : {std::string("\xEF\xBB\xBF") + valid, std::string(), valid + "x",
                                 std::string(R"({"id":"a","id":"b"})")}) {
    write(t.path / "team.json", bad);
    EXPECT_TRUE(parse_error(t.path).starts_with("team.json 格式无效: ")) << bad.substr(0, 10);
  }
  // Exactly 1 MiB (padded with white space) is read; one byte more is refused unread.
  write(t.path / "team.json", valid + std::string(kMaxTeamJsonBytes - valid.size(), ' '));
  // JSON allows white space after the value, so the padding changes the size and nothing else. The
  // padded file has exactly kMaxTeamJsonBytes bytes, and the next write has one more.
  EXPECT_EQ(parse_error(t.path), "ok");
  write(t.path / "team.json", valid + std::string(kMaxTeamJsonBytes + 1 - valid.size(), ' '));
  EXPECT_EQ(parse_error(t.path), "team.json 超过1MB");
  // A link is refused; a folder named team.json fails at the read with the system's text.
  fs::remove(t.path / "team.json");
  // The link's target holds valid JSON in the same folder, so the refusal is about the link itself
  // and not about what it leads to.
  write(t.path / "real.json", valid);
  fs::create_symlink(t.path / "real.json", t.path / "team.json");
  EXPECT_EQ(parse_error(t.path), "资料不允许符号链接或重解析点：" + (t.path / "team.json").string());
  fs::remove(t.path / "team.json");
  fs::create_directory(t.path / "team.json");
  EXPECT_EQ(parse_error(t.path), "Is a directory (os error 21)");
}

TEST(TeamDefinition, WorkMethodChecks) {
  TempDir t;
  json team = base_team();
  team["skills"].push_back({{"key", "second"}, {"path", "skills/second/SKILL.md"}});
  write_team(t.path, team);
  // Both work methods now declare the name "code-review" under different keys. The error names the
  // key of the later one, and an ill-formed name such as "Bad_Name" gets the same text.
  write(t.path / "skills/second/SKILL.md", skill_md("code-review"));
  EXPECT_EQ(parse_error(t.path), "工作方法名称无效或重复：second");
  write(t.path / "skills/second/SKILL.md", "no frontmatter");
  EXPECT_EQ(parse_error(t.path), "工作方法缺少 name/description：second");
  write(t.path / "skills/second/SKILL.md", skill_md("Bad_Name"));
  EXPECT_EQ(parse_error(t.path), "工作方法名称无效或重复：second");
  write(t.path / "skills/second/SKILL.md", skill_md("second", repeat("描", 300)));
  auto d = parse_team_definition(t.path);
  ASSERT_TRUE(d) << d.error().text();
  // The description serves as display name only up to 128 characters. The 300 characters are cut,
  // not refused, and the cut counts characters: 128 copies of "描" are 384 bytes.
  EXPECT_EQ(*d->skills[1].name, repeat("描", 128));
  // An empty regular file with this name is enough for the skill folder to count as a plugin. It
  // has to go again before the size check below, which would otherwise meet this refusal.
  write(t.path / "skills/second/.claude-plugin", "");
  EXPECT_EQ(parse_error(t.path), "不支持插件型工作方法：second");
  fs::remove(t.path / "skills/second/.claude-plugin");
  // Above the inline cap: refused with the size, never cut.
  write(t.path / "skills/second/SKILL.md", skill_md("second") + std::string(kMaxSkillBytes, 'x'));
  EXPECT_TRUE(parse_error(t.path).starts_with("无法加载专家团所选工作方法：second: ")) << parse_error(t.path);
}

TEST(TeamKeys, Syntax) {
  // The lengths stand at the limit, 64 here and 65 in the refused list. Reserved device names
  // count only as a whole: "CONSOLE", "COM0" and "lpt10" pass, while "con" in either case, and
  // "aux.md" or "Com9.x" with an extension, are refused.
  for (const std::string& k : std::vector<std::string>{"a_b-c.1", ".hidden", std::string(64, 'a'), "COM0", "CONSOLE", "lpt10"})
    EXPECT_TRUE(is_valid_team_key(k)) << k;
  for (const std::string& k : {std::string(), std::string(65, 'a'), std::string("abc."), std::string("a b"),
                               std::string("CON"), std::string("con"), std::string("aux.md"), std::string("Com9.x")})
    EXPECT_FALSE(is_valid_team_key(k)) << k;
}

// ---- the material walk and digest -----------------------------------------------------------

TEST(TeamPath, Rule) {
  for (const char* ok : {"a.md", "资料/说明 v2.md", "docs/.ready"})
    EXPECT_TRUE(validate_package_relative_path(ok)) << ok;
  // The last literal is split in two because a hex escape takes in every hex digit after it, so
  // "\x01b" would not be the control character followed by a "b". "notes./x" and "a /x" show that
  // a folder name ending in a dot or a blank is refused too, not just a file name.
  for (const char* bad : {"", "../x.md", "./x.md", "C:/x.md", "a//b.md", "a\\b", "/a", "a/", "notes./x",
                          "a /x", "a?b", "a\x01" "b"}) {
    // The error repeats the path exactly as it was given, the empty path and the control character
    // included.
    auto r = validate_package_relative_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), std::string("资料路径必须为包内相对路径：") + bad);
  }
}

// Runs the Python script on the same folder, so that the expected digest doesn't come from the
// code under test. Both paths stand in single quotes in the shell command and so must not contain
// one themselves.
std::string python_digest(const fs::path& root, bool snapshot = false) {
  const std::string cmd = "python3 '" + source_dir() + "/tests/services/expert_teams/team_digest.py' '" +
                          root.string() + "'" + (snapshot ? " snapshot" : "");
  FILE* p = ::popen(cmd.c_str(), "r");
  // This text is no digest, so a comparison with a real one fails and shows the reason.
  if (!p) return "popen failed";
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TeamDigest, EqualsAnIndependentDigestAndIgnoresWhatItShould) {
  TempDir t;
  write(t.path / "a.md", "one");
  write(t.path / "a/b.md", "two");
  write(t.path / "B.md", "three");
  write(t.path / "资料/说明.md", "四");
  auto list = collect_team_material_files(t.path, false);
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> rels;
  for (const auto& f : *list) rels.push_back(f.relative_path);
  // The order is that of the bytes of the whole relative path, not folder by folder or without
  // regard to case: "B" (0x42) comes before "a" (0x61), "a.md" before "a/b.md" because "." (0x2E)
  // is below "/" (0x2F), and the non-ASCII name comes last.
  EXPECT_EQ(rels, (std::vector<std::string>{"B.md", "a.md", "a/b.md", "资料/说明.md"}));
  auto d = scan_team_materials(t.path, false);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, python_digest(t.path));

  fs::create_directories(t.path / "empty/deeper");
  EXPECT_EQ(*scan_team_materials(t.path, false), *d) << "an empty folder changes nothing";
  // Moving a byte from one file to the next (path order) changes it.
  write(t.path / "a.md", "on");
  // "one" + "two" has become "on" + "etwo", and both join to "onetwo". A digest over the bare
  // contents in path order would stay the same, so the boundaries between files have to count.
  write(t.path / "a/b.md", "etwo");
  EXPECT_NE(*scan_team_materials(t.path, false), *d);
  EXPECT_EQ(*scan_team_materials(t.path, false), python_digest(t.path));

  // The root-level marker: refused in source mode, skipped in snapshot mode; deeper it is a
  // material like any other.
  write(t.path / ".ready", std::string(64, 'a'));
  // The marker is put at the root of the same folder, so the two modes differ only in the flag:
  // false refuses it and true leaves it out of the digest.
  EXPECT_EQ(scan_team_materials(t.path, false).error().text(), "源资料不能包含受管标记 .ready");
  EXPECT_EQ(*scan_team_materials(t.path, true), python_digest(t.path, true));
  fs::remove(t.path / ".ready");
  // Only a regular file passes as the marker. A folder of that name is refused even in snapshot
  // mode.
  fs::create_directory(t.path / ".ready");
  EXPECT_EQ(scan_team_materials(t.path, true).error().text(), "源资料不能包含受管标记 .ready");
  fs::remove(t.path / ".ready");
  // Taken once the root is free of any marker, so the difference below comes from docs/.ready
  // alone.
  const std::string before = *scan_team_materials(t.path, true);
  write(t.path / "docs/.ready", "x");
  EXPECT_NE(*scan_team_materials(t.path, true), before);
}

TEST(TeamDigest, EntryLimitCountsFoldersToo) {
  TempDir t;
  // 9999 folders and one file make 10000 entries, which still pass; the root itself isn't counted.
  // One more empty folder exceeds the limit, although empty folders add nothing to the digest.
  for (int i = 0; i < 9999; ++i) fs::create_directory(t.path / ("d" + std::to_string(i)));
  write(t.path / "f.md", "x");
  EXPECT_TRUE(scan_team_materials(t.path, false));
  fs::create_directory(t.path / "one-more");
  EXPECT_EQ(scan_team_materials(t.path, false).error().text(), "专家团资料条目超过10000项");
}

// Makes a file of the given size without writing its content, so files of 128 MB cost little time
// or disk space where the file system supports holes.
void sparse(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  // resize_file needs an existing file, so an empty one is created first. Opening also truncates,
  // which lets a second call give the same path a new size.
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

TEST(TeamDigest, SizeLimitsAtNAndNPlusOne) {
  TempDir t;
  sparse(t.path / "a.bin", kMaxTeamFileBytes + 1);
  // The walk alone already refuses a single file that is too large, before any content is
  // digested, and names it.
  EXPECT_EQ(collect_team_material_files(t.path, false).error().text(), "资料单文件超过128MB：a.bin");
  sparse(t.path / "a.bin", kMaxTeamFileBytes);
  // Two files of the largest allowed size together reach exactly the total limit and pass. The
  // single byte in c.bin then exceeds the total while each file stays within its own limit.
  sparse(t.path / "b.bin", kMaxTeamFileBytes);
  auto d = scan_team_materials(t.path, false);
  ASSERT_TRUE(d) << d.error().text();
  write(t.path / "c.bin", "x");
  EXPECT_EQ(scan_team_materials(t.path, false).error().text(), "专家团资料超过大小限制（单文件128MB/合计256MB）");
}

TEST(TeamDigest, RootsLinksAndSpecialFiles) {
  TempDir t;
  const fs::path missing = t.path / "none";
  auto r = scan_team_materials(missing, false);
  ASSERT_FALSE(r);
  // The message is compared without its cause, which is kept as a separate entry and counted on
  // the next line.
  EXPECT_EQ(r.error().message, "资料不存在：" + missing.string());
  EXPECT_EQ(r.error().causes.size(), 1u);
  write(t.path / "file", "x");
  EXPECT_EQ(scan_team_materials(t.path / "file", false).error().text(), "请选择专家团目录");

  const fs::path pkg = t.path / "pkg";
  write(pkg / "a.md", "x");
  fs::create_directory_symlink(pkg, t.path / "link");
  // The target of the link is a valid package, so the root has to be examined as a link and not
  // through it.
  EXPECT_EQ(scan_team_materials(t.path / "link", false).error().text(),
            "资料不允许符号链接或重解析点：" + (t.path / "link").string());
  fs::create_symlink(pkg / "a.md", pkg / "inside.md");  // even pointing inside
  EXPECT_EQ(scan_team_materials(pkg, false).error().text(),
            "资料不允许符号链接或重解析点：" + (pkg / "inside.md").string());
  fs::remove(pkg / "inside.md");

  // A FIFO is refused at once, never opened (a blocking open would hang the walk).
  ASSERT_EQ(::mkfifo((pkg / "pipe").c_str(), 0644), 0);
  auto fut = std::async(std::launch::async, [&] { return scan_team_materials(pkg, false); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A FIFO is reported with the same text as a link, followed by its own path.
  EXPECT_EQ(fut.get().error().text(), "资料不允许符号链接或重解析点：" + (pkg / "pipe").string());
}

TEST(TeamCopy, CopiesFilesOnlyAndNeverFollowsALinkSwappedInAfterTheWalk) {
  TempDir t;
  const fs::path src = t.path / "src";
  write(src / "a/b/c.md", "c");
  write(src / "x.md", "x");
  fs::create_directories(src / "empty");
  const fs::path dst = t.path / "dst";
  fs::create_directory(dst);
  ASSERT_TRUE(copy_team_materials(src, dst));
  // The digest covers paths and contents, so equal digests prove a complete copy. It doesn't see
  // empty folders, which is why the missing "empty" needs its own check.
  EXPECT_EQ(*scan_team_materials(dst, false), *scan_team_materials(src, false));
  EXPECT_FALSE(fs::exists(dst / "empty"));

  // After the walk, x.md becomes a link to a secret outside the package: the copy fails and
  // the secret's bytes never reach the target.
  write(t.path / "secret", "SECRET");
  // A new target, because the first one already holds an x.md and the check for its absence would
  // mean nothing there.
  const fs::path dst2 = t.path / "dst2";
  fs::create_directory(dst2);
  // The walk has already listed x.md as a regular file when the hook runs, so the refusal has to
  // come from the copying step itself.
  set_copy_hook_for_tests([&] {
    fs::remove(src / "x.md");
    fs::create_symlink(t.path / "secret", src / "x.md");
  });
  auto r = copy_team_materials(src, dst2);
  // Cleared before the first ASSERT, which leaves the test when it fails. The hook holds
  // references to local variables and must not outlive them.
  set_copy_hook_for_tests(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "资料不允许符号链接或重解析点：" + (src / "x.md").string());
  EXPECT_FALSE(fs::exists(dst2 / "x.md"));

  // A folder swapped for a link to an outside folder (RENAME_EXCHANGE, back and forth for a
  // while): every copy either fails or copies the package's own bytes.
  fs::remove(src / "x.md");
  // x.md has to be a regular file again, or each copy below could fail on that link and the loop
  // would prove nothing. The outside file is named c.md like the one in a/b, so following the
  // swapped link would put "SECRET" at a/b/c.md in the target.
  write(src / "x.md", "x");
  write(t.path / "outside/c.md", "SECRET");
  fs::create_directory_symlink(t.path / "outside", t.path / "swap");
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one atomic step, so src/a/b exists at each moment,
  // either as the folder or as the link. The thread ends after one second or when stop is set,
  // whichever comes first.
  std::thread swapper([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stop && std::chrono::steady_clock::now() < end)
      ::renameat2(AT_FDCWD, (src / "a/b").c_str(), AT_FDCWD, (t.path / "swap").c_str(), RENAME_EXCHANGE);
  });
  int copies = 0;
  for (; copies < 200; ++copies) {
    const fs::path d = t.path / ("c" + std::to_string(copies));
    fs::create_directory(d);
    (void)copy_team_materials(src, d);  // fails when it meets the link; never follows it
    std::error_code ec;
    std::ifstream in(d / "a/b/c.md");
    // A copy that failed early has no such file, the stream doesn't open and got stays empty,
    // which passes. Only the outside bytes count as a failure.
    std::string got((std::istreambuf_iterator<char>(in)), {});
    // EXPECT and not ASSERT: returning from here would destroy a thread that hasn't been joined,
    // which ends the program. For the same reason the removal below reports through ec instead of
    // throwing.
    EXPECT_NE(got, "SECRET");
    fs::remove_all(d, ec);
  }
  // Set before the join so that the thread needn't use up the rest of its second.
  stop = true;
  swapper.join();
}

}  // namespace team_files_test
}  // namespace corvane::services::expert_teams
