// The manifest readers and checks on real temporary folders: skill.json before SKILL.md, the
// older SKILL.md form with its front-matter rules, plugin.json with its nested records, the
// validation texts, the skill folder search, and the description of an unregistered skill.
#include <gtest/gtest.h>

#include <fstream>

#include "services/extensions/manifests.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace manifests_test {

using corvane::test::TempDir;
namespace fs = std::filesystem;

constexpr auto write = corvane::test::write_file_in_new_folders;

std::string text_of(const Result<SkillManifest>& r) {
  return r ? skill_manifest_json(*r) : "error: " + r.error().text();
}

TEST(SkillDescription, FrontMatterThenHeadingParagraph) {
  const std::string long_line(150, 'x');
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"quoted", "---\nname: demo\ndescription: \"Formats tables\"\n---\n", "Formats tables"},
      {"empty first line", "---\ndescription:\ndescription: Second\n---\n", "Second"},
      {"capital key falls back", "---\nDescription: X\n---\n# T\n\npara\n", "para"},
      {"two lines joined", "# Title\n\nFirst line\nsecond line\n\nlater\n", "First line second line"},
      {"limit stops after crossing line",
       "# T\n" + long_line + "\n" + long_line + "\n" + long_line + "\n", long_line + " " + long_line},
      {"subheading ends", "# T\n## Usage\ntext\n", std::nullopt},
      {"unclosed front matter searched", "---\nname: a\ndescription: late\n", "late"},
      {"comment as heading", "---\n# owner: team\nbody line\n---\n", "body line ---"},
      {"crlf", "---\r\ndescription: d\r\n---\r\n", "d"},
      {"nothing", "plain text\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_skill_description(c.text), c.want) << c.label;

  EXPECT_EQ(skill_description_from_json(R"({"description":"  x  "})"), "x");
  EXPECT_EQ(skill_description_from_json(R"({"description":5})"), std::nullopt);
  EXPECT_EQ(skill_description_from_json(R"({"description":"   "})"), std::nullopt);
  EXPECT_EQ(skill_description_from_json("not json"), std::nullopt);
  EXPECT_EQ(trimmed_non_empty(std::string("\u3000 a\u00a0")), "a");
  EXPECT_EQ(trimmed_non_empty(std::nullopt), std::nullopt);
}

TEST(SkillManifestReader, SkillJsonWinsAndIsStrict) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "demo";
  write(dir / "SKILL.md", "---\nname: From md\n---\n");
  write(dir / "skill.json",
        R"({"id":"demo","name":"Demo","version":"2","description":null,"tags":[],"extra":1})");
  // The agent reads only SKILL.md: beside it, the skill takes the agent's name for it.
  EXPECT_EQ(text_of(read_skill_package(dir)),
            R"({"id":"demo","name":"From md","version":"2","description":null,"tags":[],"entrypoint":null})");
  write(dir / "SKILL.md", "# Demo without a name\n");
  EXPECT_EQ(read_skill_package(dir)->name, "demo");
  fs::remove(dir / "SKILL.md");
  EXPECT_EQ(read_skill_package(dir)->name, "Demo");
  write(dir / "SKILL.md", "---\nname: From md\n---\n");

  const std::string invalid = "error: Invalid skill manifest " + (dir / "skill.json").string();
  for (const char* bad : {R"({"id":"d","name":"n","version":"1"})",                  // no tags
                          R"({"id":"d","name":"n","version":"1","tags":null})",
                          R"({"id":"d","id":"e","name":"n","version":"1","tags":[]})",  // twice
                          R"({"id":1,"name":"n","version":"1","tags":[]})",
                          "\xEF\xBB\xBF{\"id\":\"d\",\"name\":\"n\",\"version\":\"1\",\"tags\":[]}",
                          R"([ "d", "n", "1", [] ])"}) {
    write(dir / "skill.json", bad);
    EXPECT_EQ(text_of(read_skill_package(dir)), invalid) << bad << " (SKILL.md is not tried)";
  }

  // A folder named skill.json is no manifest: SKILL.md is read.
  fs::remove(dir / "skill.json");
  fs::create_directory(dir / "skill.json");
  EXPECT_EQ(read_skill_package(dir)->name, "From md");

  const fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(text_of(read_skill_package(empty)),
            "error: Skill directory missing skill.json and SKILL.md: " + empty.string());
}

TEST(SkillManifestReader, LegacySkillMdForms) {
  TempDir tmp;
  struct Case {
    const char* label;
    const char* folder;
    std::string md;
    std::string want;
  } cases[] = {
      {"no front matter", "pdf-tools", "# Pdf\n",
       R"({"id":"pdf-tools","name":"pdf-tools","version":"1.0.0","description":null,"tags":["legacy","x"],"entrypoint":"SKILL.md"})"},
      {"leading blank line", "a", "\n---\nname: N\n---\n",
       R"({"id":"a","name":"a","version":"1.0.0","description":null,"tags":["legacy","x"],"entrypoint":"SKILL.md"})"},
      {"cut at first dashes", "a", "---\ndescription: see a---b\n",
       R"({"id":"a","name":"a","version":"1.0.0","description":"see a","tags":["legacy","x"],"entrypoint":"SKILL.md"})"},
      {"nested key read as top level", "a", "---\nmetadata:\n  version: 2\n---\n",
       R"({"id":"a","name":"a","version":"2","description":null,"tags":["legacy","x"],"entrypoint":"SKILL.md"})"},
      {"tag forms", "a", "---\ntags: [p, 'q']\ntags:\n  - ignored\ntype: Legacy\ntags: r, X\n---\n",
       R"({"id":"a","name":"a","version":"1.0.0","description":null,"tags":["legacy","x","p","q","r"],"entrypoint":"SKILL.md"})"},
      {"empty quotes keep name", "my_tool", "---\nname: ''\ndescription: \"\"\n---\n",
       R"({"id":"my_tool","name":"my_tool","version":"1.0.0","description":null,"tags":["legacy","x"],"entrypoint":"SKILL.md"})"},
      {"folded block", "a", "---\ndescription: >\n  first\n\n  second\n---\n",
       R"({"id":"a","name":"a","version":"1.0.0","description":"first  second","tags":["legacy","x"],"entrypoint":"SKILL.md"})"},
      {"literal block", "a", "---\ndescription: |-\n  first\n\n  second\n\n---\n",
       "{\"id\":\"a\",\"name\":\"a\",\"version\":\"1.0.0\",\"description\":\"first\\n\\nsecond\",\"tags\":[\"legacy\",\"x\"],\"entrypoint\":\"SKILL.md\"}"},
      {"bar plus is plain", "a", "---\ndescription: |+\n---\n",
       R"({"id":"a","name":"a","version":"1.0.0","description":"|+","tags":["legacy","x"],"entrypoint":"SKILL.md"})"},
      {"one blank ends block", "a", "---\ndescription: |\n  kept\n name: Named\n---\n",
       R"({"id":"a","name":"Named","version":"1.0.0","description":"kept","tags":["legacy","x"],"entrypoint":"SKILL.md"})"},
      {"wide blank indentation does not fail", "a", "---\ndescription: |\n\u3000\u3000text\n---\n",
       "{\"id\":\"a\",\"name\":\"a\",\"version\":\"1.0.0\",\"description\":\"\u3000text\",\"tags\":[\"legacy\",\"x\"],\"entrypoint\":\"SKILL.md\"}"},
      {"crlf", "a", "---\r\nname: Crlf\r\nversion: 3\r\n---\r\n",
       R"({"id":"a","name":"Crlf","version":"3","description":null,"tags":["legacy","x"],"entrypoint":"SKILL.md"})"},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / c.label / c.folder;
    write(dir / "SKILL.md", c.md);
    EXPECT_EQ(text_of(read_skill_md_package(dir, {"x", "Legacy"})), c.want)
        << c.label;
  }
  const fs::path missing = tmp.path() / "none";
  EXPECT_EQ(text_of(read_skill_md_package(missing, {})),
            "error: Failed to read legacy skill " + (missing / "SKILL.md").string());
  write(tmp.path() / "bad/SKILL.md", "\xff\xfe");
  EXPECT_EQ(text_of(read_skill_md_package(tmp.path() / "bad", {})),
            "error: Failed to read legacy skill " + (tmp.path() / "bad/SKILL.md").string());
}

TEST(SkillManifestReader, SmallPieces) {
  std::vector<std::string> tags{"legacy", "Legacy", "x", "\u00c4", "\u00e4"};
  dedupe_tags_ignore_case(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"legacy", "x", "\u00c4", "\u00e4"}));
  SkillFrontmatterSummary s = parse_simple_frontmatter("---\nname: A\nname: B\ndescription: |\nname:\n---\n");
  EXPECT_EQ(s.name, "B");
  EXPECT_EQ(s.description, "|");
  EXPECT_FALSE(parse_simple_frontmatter("no front matter").name.has_value());
}

TEST(SkillManifestValidation, IdsNamesVersions) {
  auto check = [](std::string id, std::string name = "n", std::string version = "1") {
    Status s = validate_skill_manifest(SkillManifest{id, name, version, {}, {}, {}});
    return s ? std::string("ok") : s.error().text();
  };
  for (const char* good : {"pdf-tools", ".hidden", "COM0", "lpt"}) EXPECT_EQ(check(good), "ok") << good;
  for (const char* bad : {"", " ", "..", "a/b", "c:x", "name.", "name ", "con", "Con.txt",
                          "aux.json", "LPT1", "COM\u00b2", "a?b"})
    EXPECT_EQ(check(bad), "Invalid Skill manifest id") << bad;
  EXPECT_EQ(check("a", "  "), "Skill manifest name is required");
  EXPECT_EQ(check("a", "n", "\t"), "Skill manifest version is required");

  Status id = validate_plugin_manifest_id("con");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().text().starts_with("Plugin manifest id: RUNTIME_RESOURCE_INVALID_ID: ")) << id.error().text();
}

TEST(PluginManifestReader, NestedRecordsAndChecks) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "p";
  auto read_text = [&](const std::string& json) -> std::string {
    write(dir / "plugin.json", json);
    auto m = read_plugin_manifest(dir);
    if (!m) return "error: " + m.error().text();
    Status v = validate_plugin_manifest(*m);
    return v ? plugin_manifest_json(*m) : "invalid: " + v.error().text();
  };
  const std::string head = R"("id":"p","name":"P","version":"1")";
  const std::string invalid = "error: Invalid plugin manifest " + (dir / "plugin.json").string();
  EXPECT_EQ(read_text("{" + head + "}"), invalid) << "capabilities are required";
  EXPECT_EQ(read_text("{" + head + R"(,"capabilities":[]})"),
            "invalid: Plugin manifest capabilities are required");
  EXPECT_EQ(read_text("{" + head + R"(,"capabilities":[""],"Capabilities":1})"),
            R"({"id":"p","name":"P","version":"1","description":null,"capabilities":[""],"entrypoint":null,"dependencies":null,"permissions":[],"lifecycle":null})");
  EXPECT_EQ(read_text("{" + head + R"(,"capabilities":["c"],"permissions":null})"), invalid);
  EXPECT_EQ(read_text("{" + head + R"(,"capabilities":["c"],"dependencies":{"AppVersion":"9","x":1},"lifecycle":{}})"),
            R"({"id":"p","name":"P","version":"1","description":null,"capabilities":["c"],"entrypoint":null,"dependencies":{"appVersion":null,"skills":[],"mcpServers":[],"plugins":[]},"permissions":[],"lifecycle":{"activate":null,"deactivate":null}})");
  EXPECT_EQ(read_text("{" + head + R"(,"capabilities":["c"],"dependencies":{"skills":[{"id":"s"}]}})"), invalid)
      << "a reference needs required";
  EXPECT_EQ(read_text("{" + head + R"(,"capabilities":["c"],"dependencies":{"skills":null}})"), invalid);
  EXPECT_EQ(read_text("{" + head + R"(,"capabilities":["c"],"dependencies":{"skills":[{"id":"s","required":false,"u":1}]},"permissions":[{"kind":"network","scope":"*","access":"read","granted":false}]})"),
            R"({"id":"p","name":"P","version":"1","description":null,"capabilities":["c"],"entrypoint":null,"dependencies":{"appVersion":null,"skills":[{"id":"s","version":null,"required":false}],"mcpServers":[],"plugins":[]},"permissions":[{"kind":"network","scope":"*","access":"read","reason":null,"granted":false}],"lifecycle":null})");
  EXPECT_EQ(read_text(R"({"id":"x.","name":"P","version":"1","capabilities":["c"]})").substr(0, 58),
            "invalid: Plugin manifest id: RUNTIME_RESOURCE_INVALID_ID: ");
  EXPECT_EQ(read_text(R"({"id":"p","name":" ","version":"1","capabilities":["c"]})"),
            "invalid: Plugin manifest name is required");
  EXPECT_EQ(read_text(R"({"id":"p","name":"n","version":"","capabilities":["c"]})"),
            "invalid: Plugin manifest version is required");
  fs::remove(dir / "plugin.json");
  auto missing = read_plugin_manifest(dir);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text().starts_with("Invalid plugin manifest")) << "the read error as it is";
}

TEST(SkillDirectorySearch, DepthDotFoldersAndErrors) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write(root / "a/b/SKILL.md", "");
  write(root / "a/b/c/d/SKILL.md", "");
  write(root / "a/.system/x/SKILL.md", "");
  write(root / "a/.x/.y/z/SKILL.md", "");
  write(root / "top/skill.json", "{}");
  write(root / ".git/s/SKILL.md", "");
  write(root / "file.txt", "");
  auto found = find_skill_directories(root);
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::string> rel;
  for (const fs::path& p : *found) rel.push_back(p.lexically_relative(root).string());
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{"a/.system/x", "a/b", "top"}));

  EXPECT_TRUE(find_skill_directories(tmp.path() / "missing")->empty());
  auto file_root = find_skill_directories(root / "file.txt");
  ASSERT_FALSE(file_root);
  EXPECT_EQ(file_root.error().text(), "Failed to read legacy skill root " + (root / "file.txt").string());
}

}  // namespace manifests_test
}  // namespace corvane::services::extensions
