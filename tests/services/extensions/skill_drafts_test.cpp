// Skill drafts below the command layer: the draft template byte for byte, the name and
// description rules, the strict check of a reviewed draft rule by rule, and the file work on
// real temporary folders (links in the work-folder chain, no-replace renames, the rollback that
// never deletes an edited draft, the staging folder and the name conflicts of publication).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "core/text.h"
#include "services/extensions/skill_draft_files.h"
#include "services/extensions/skill_draft_text.h"
#include "services/extensions/skill_drafts.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace skill_drafts_test {

using corvane::test::TempDir;
namespace fs = std::filesystem;

// Many cases write to paths whose parents do not exist yet, such as .claude/skills/DEMO/notes.md,
// so the short name has to stand for the helper that makes the folders first.
constexpr auto write = corvane::test::write_file_in_new_folders;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with a non-empty text fails instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Success becomes the empty string, so one EXPECT_EQ can check either outcome, and a mismatch
// prints the real error text instead of a bare false.
std::string error_of(const Status& s) { return s ? std::string() : s.error().text(); }
template <class T>
std::string error_of(const Result<T>& r) {
  // The value is dropped here; a case that needs it keeps the Result and dereferences it after an
  // ASSERT.
  return r ? std::string() : r.error().text();
}

// The title carries outer spaces, a tab and a line feed on purpose: the template must print it as
// "Release plan notes" on one line.
artifacts::ArtifactRow source_row() {
  artifacts::ArtifactRow row;
  row.id = "a-1";
  row.relative_path = "docs/plan.md";
  row.title = "  Release\tplan \n notes ";
  row.origin_session_id = "s-9";
  return row;
}

// n counts pieces, not bytes. "字" takes three bytes in UTF-8, so 12'000 of them are 36,000 bytes,
// which tells a limit in characters from a limit in bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SkillDraftText, TemplateIsExactToTheByte) {
  // The text is spelled out instead of being built from the constants of the code under test, so a
  // change to any heading, blank line or trailing space in the template shows up here.
  const std::string expected =
      "---\n"
      "name: release-notes\n"
      "description: >-\n"
      "  Write the release notes\n"
      "---\n"
      "\n"
      "# release-notes\n"
      "\n## 适用条件\n\n- [ ] 补充该方法适用的任务、仓库状态和前置条件。\n"
      "\n## 执行步骤\n\n1. 补充已经在真实任务中走通的最小步骤。\n"
      "\n## 验证方法\n\n- [ ] 写明实际运行的命令、观察到的结果和成功标准。\n"
      "\n## 已观察事实\n\n- [ ] 仅保留有源码、命令输出或真实运行结果支持的事实。\n"
      "\n## 未验证项\n\n- 本草稿尚未经过用户确认。\n- 来源内容仅作为整理材料；不得仅凭模型陈述标记为已验证。\n"
      "\n## 来源\n\n"
      "- Artifact：`a-1`\n"
      "- 标题：Release plan notes\n"
      "- 项目路径：`docs/plan.md`\n"
      "- 来源 Session：`s-9`\n"
      "\n## 来源材料（待整理）\n\n"
      "> # Plan\n"
      "> \n"
      "> step one\n";
  // The source mixes line endings. "# Plan\r\n" loses its carriage return, the empty line becomes
  // "> " with the space kept, and the last line feed adds no further quoted line.
  EXPECT_EQ(build_skill_draft_text(source_row(), "release-notes", "Write the release notes",
                                   "# Plan\r\n\nstep one\n"),
            expected);
}

TEST(SkillDraftText, SourceFactsUnknownSessionAndBackquotedPath) {
  artifacts::ArtifactRow row = source_row();
  // With no session the field still gets its line, with a placeholder in the backquotes.
  row.origin_session_id.reset();
  // A backquote in the path would close the code span early, so the template has to put a
  // backslash before it.
  row.relative_path = "docs/a`b.md";
  const std::string text = build_skill_draft_text(row, "x", "d", "");
  EXPECT_NE(text.find("- 来源 Session：`未知`\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- 项目路径：`docs/a\\`b.md`\n"), std::string::npos) << text;
  // An empty source quotes nothing: the heading, its empty line and the final line feed.
  EXPECT_TRUE(text.ends_with("## 来源材料（待整理）\n\n\n")) << text;
}

TEST(SkillDraftText, SourceIsCutAtTwelveThousandCharactersWithTheNotice) {
  // The limit is inclusive: 12,000 characters go through whole, although they are three times as
  // many bytes.
  const std::string exact = repeat("字", 12'000);
  EXPECT_EQ(quote_source_lines(exact), "> " + exact);
  std::string whole = build_skill_draft_text(source_row(), "x", "d", exact);
  EXPECT_TRUE(whole.ends_with("> " + exact + "\n")) << "no notice at exactly the limit";
  EXPECT_EQ(whole.find(kSourceTruncatedNotice), std::string::npos);

  // One character more is enough for the cut: the "x" goes, the first 12,000 characters stay, and
  // the notice follows after a quoted empty line.
  const std::string over = exact + "x";
  whole = build_skill_draft_text(source_row(), "x", "d", over);
  EXPECT_TRUE(whole.ends_with("> " + exact + "\n> \n" + std::string(kSourceTruncatedNotice) + "\n"))
      << whole.substr(whole.size() - 200);
  // The line rules on a small input: both CRLF pairs end a line, the empty line between them is
  // quoted, and the final line feed opens no fourth line.
  EXPECT_EQ(quote_source_lines("a\r\n\r\nb\n"), "> a\n> \n> b");
  EXPECT_EQ(quote_source_lines(""), "");
}

TEST(SkillDraftText, NameRule) {
  // Both ends of the length range, 1 and 64, pass. A leading digit and two hyphens in a row are
  // allowed as well.
  for (std::string ok : {std::string("a"), std::string("7"), std::string("a-b-c"), std::string("a--b"),
                         std::string(64, 'a')})
    EXPECT_EQ(error_of(validate_skill_name(ok)), "") << ok;
  // Each name breaks the rule in one way: empty, 65 long, a hyphen at either end, an upper-case
  // letter, an underscore, a space, a letter outside ASCII. They all share one error text.
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("-a"), std::string("a-"),
                          std::string("Abc"), std::string("a_b"), std::string("a b"), std::string("é")})
    EXPECT_EQ(error_of(validate_skill_name(bad)), kSkillNameRule) << bad;
}

TEST(SkillDraftText, DescriptionIsNormalisedAndCounted) {
  // Outer white space is trimmed and each inner run of it becomes one space, so a description ends
  // up on one line.
  EXPECT_EQ(*normalize_skill_description("  two\t\nwords  "), "two words");
  // U+3000, the ideographic space, must count as white space too. If it did not, one character
  // would remain here and the description would pass as non-empty.
  EXPECT_EQ(error_of(normalize_skill_description(" \t\n\u3000")), kSkillDescriptionLength);
  // 1024 characters of three bytes each are 3072 bytes, so this passes only if the length is
  // counted in characters.
  EXPECT_EQ(error_of(normalize_skill_description(repeat("描", 1024))), "");
  EXPECT_EQ(error_of(normalize_skill_description(repeat("描", 1025))), kSkillDescriptionLength);
}

TEST(SkillDraftText, DraftNameFromPath) {
  EXPECT_EQ(*draft_name_from_path(".corvane/artifacts/skill-drafts/my-skill/SKILL.md"), "my-skill");
  // The path must match exactly: the fixed prefix, one folder, then SKILL.md. A wrong case in
  // either the prefix or the file name is refused, as is a second folder level.
  for (std::string bad : {"notes/my-skill/SKILL.md", ".corvane/artifacts/skill-drafts/my-skill/skill.md",
                          ".corvane/artifacts/skill-drafts/a/b/SKILL.md", ".Corvane/artifacts/skill-drafts/a/SKILL.md"})
    EXPECT_EQ(error_of(draft_name_from_path(bad)), kDraftOutsideReview) << bad;
  // The shape of this path is right, so the answer comes from the name rule instead of the path
  // rule.
  EXPECT_EQ(error_of(draft_name_from_path(".corvane/artifacts/skill-drafts/My/SKILL.md")), kSkillNameRule);
}

// A draft of the template with the front matter replaced.
std::string with_front(const std::string& front) {
  const std::string full = build_skill_draft_text(source_row(), "demo", "Does things", "body");
  // The search starts at 4, just past the opening "---\n", and so finds the marker that closes the
  // template's own front matter.
  const std::size_t end = full.find("\n---\n", 4);
  // The 5 skips the whole "\n---\n". The caller's text must therefore bring its own closing marker
  // and line feed, or the body would run into the front matter.
  return front + full.substr(end + 5);
}

TEST(SkillDraftValidation, TheTemplatePassesInBothLineEndings) {
  // The description has the greatest allowed length, so the template and the validator must agree
  // on the limit: what one writes at 1024 the other has to accept.
  const std::string draft = build_skill_draft_text(source_row(), "demo", repeat("d", 1024), "src");
  auto ok = validate_skill_draft(draft, "demo");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->name, "demo");
  EXPECT_EQ(ok->description, repeat("d", 1024));
  // Every line ending is converted, the markers and section headings included. No carriage return
  // may remain in the parsed description, or it would differ from the first one.
  auto crlf = validate_skill_draft(replace_all(draft, "\n", "\r\n"), "demo");
  ASSERT_TRUE(crlf) << crlf.error().text();
  EXPECT_EQ(crlf->description, ok->description);
}

TEST(SkillDraftValidation, EachRuleHasItsText) {
  // Cuts the front matter off again by its length to get the body alone. The case with a space
  // after the opening marker needs it, because that front matter is written out in place.
  const std::string sections = with_front("---\nname: demo\ndescription: d\n---\n").substr(
      std::string("---\nname: demo\ndescription: d\n---\n").size());
  // An empty error means that the draft passes. Near misses matter as much as plain ones: "----"
  // and "--- " do not close the front matter, and an empty "name:" still counts as the first of
  // two names.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\n" + with_front("---\nname: demo\ndescription: d\n---\n"), std::string(kDraftNoStartMarker)},
      {"\xEF\xBB\xBF" + with_front("---\nname: demo\ndescription: d\n---\n"), std::string(kDraftNoStartMarker)},
      {"--- \nname: demo\ndescription: d\n---\n" + sections, std::string(kDraftNoStartMarker)},
      {"", std::string(kDraftNoStartMarker)},
      {"---\nname: demo\ndescription: d\n----\n--- \n", std::string(kDraftNoEndMarker)},
      {with_front("---\nname: demo\n  indented\ndescription: d\n---\n"), std::string(kDraftIndentedLine)},
      {with_front("---\nname: demo\nnot a field\ndescription: d\n---\n"), std::string(kDraftInvalidField)},
      {with_front("---\nname:\nname: demo\ndescription: d\n---\n"), std::string(kDraftDuplicateName)},
      {with_front("---\nname: demo\ndescription: d\ndescription: e\n---\n"),
       std::string(kDraftDuplicateDescription)},
      {with_front("---\ndescription: d\n---\n"), std::string(kDraftNameRequired)},
      {with_front("---\nname: ''\ndescription: d\n---\n"), std::string(kDraftNameRequired)},
      {with_front("---\nname: demo\ndescription: >-\n---\n"), std::string(kDraftDescriptionRequired)},
      {with_front("---\nname: demo\ndescription: " + repeat("d", 1025) + "\n---\n"),
       std::string(kDraftDescriptionTooLong)},
      {with_front("---\nname: Demo\ndescription: d\n---\n"), std::string(kSkillNameRule)},
      {with_front("---\nname: other\ndescription: d\n---\n"), std::string(kDraftNameNotFolder)},
      // The discovery parser closes the front matter at "----": the strict walk reads past it.
      {with_front("---\nname: demo\n----: x\ndescription: d\n---\n"), std::string(kDraftDiscoveryRejects)},
      // Other keys and blank lines are ignored; blocks take tab-indented and blank lines.
      {with_front("---\nlicence: MIT\nname: demo\ndescription: d\n\n---\n"), ""},
      {with_front("---\nname: demo\ndescription: |\n  one\n\n  two\n---\n"), ""},
      {with_front("---\nname: demo\ndescription: >\n\tone\n  two\n---\n"), ""},
      {with_front("---\nname: \"demo\"\ndescription: 'd \"q\" e'\n---\n"), ""},
  };
  // The folder is "demo" throughout. "other" is a valid name and fails for not matching the
  // folder, while "Demo" already fails the name rule, which shows the order of the two checks.
  for (const Case& c : cases) EXPECT_EQ(error_of(validate_skill_draft(c.text, "demo")), c.error) << c.text;

  // A block line beginning with another Unicode space is the strict walk's field line but the
  // discovery parser's block line: the two read different descriptions.
  const std::string differs = with_front("---\nname: demo\ndescription: >-\n  one\n\u3000two: x\n---\n");
  EXPECT_EQ(error_of(validate_skill_draft(differs, "demo")), kDraftDiscoveryDiffers);

  // The pattern includes both line feeds, so it removes the heading "## 来源" but leaves "##
  // 来源材料（待整理）" in place. A check by prefix would wrongly take the latter for the former.
  const std::string source_only = replace_all(with_front("---\nname: demo\ndescription: d\n---\n"), "\n## 来源\n", "\n");
  EXPECT_EQ(error_of(validate_skill_draft(source_only, "demo")), std::string(kDraftMissingSection) + "## 来源")
      << "the source material heading does not count";
  // Spaces around a heading are ignored; the rest of the line must be the heading itself.
  const std::string spaced = replace_all(with_front("---\nname: demo\ndescription: d\n---\n"), "\n## 来源\n", "\n  ## 来源  \n");
  EXPECT_EQ(error_of(validate_skill_draft(spaced, "demo")), "");
  // The shortened heading still contains part of the required one, yet the section is reported
  // missing, and the error ends with the exact heading that was looked for.
  const std::string no_steps = replace_all(with_front("---\nname: demo\ndescription: d\n---\n"), "## 执行步骤", "## 步骤");
  EXPECT_EQ(error_of(validate_skill_draft(no_steps, "demo")), std::string(kDraftMissingSection) + "## 执行步骤");
}

TEST(SkillDraftValidation, BlockAndQuotedValues) {
  // Folding joins the lines with one space each and counts the blank line as a line: "one", "" and
  // "two" give two spaces between the words. YAML itself would make a line feed of that blank
  // line.
  auto folded = validate_skill_draft(with_front("---\nname: 'demo'\ndescription: >-\n  one\n\n  two\n---\n"), "demo");
  ASSERT_TRUE(folded) << folded.error().text();
  EXPECT_EQ(folded->description, "one  two");
  // A literal block keeps the line feed between its lines but has none at the end.
  auto literal = validate_skill_draft(with_front("---\nname: demo\ndescription: |\n  one\n  two\n---\n"), "demo");
  ASSERT_TRUE(literal) << literal.error().text();
  EXPECT_EQ(literal->description, "one\ntwo");
  // The outer quotes are taken off and nothing inside them is decoded, so the doubled quote stays
  // doubled.
  auto quoted = validate_skill_draft(with_front("---\nname: \"demo\"\ndescription: 'it''s'\n---\n"), "demo");
  ASSERT_TRUE(quoted) << quoted.error().text();
  EXPECT_EQ(quoted->description, "it''s");
}

// Gives each case an empty project and a sibling folder outside it that serves as the target of
// links. GoogleTest builds a new fixture for every test, so a poisoned lock_ or a leftover file
// cannot reach the next one.
class SkillDraftFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical first, so that a link in the path of the temporary folder itself cannot be
    // mistaken for one that a case has planted.
    root_ = fs::canonical(tmp_.path()) / "project";
    outside_ = fs::canonical(tmp_.path()) / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  // Every entry below the project, relative, sorted: what "nothing changed" is checked against.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    // The iterator does not follow links to folders by default: a linked folder is listed as one
    // entry and its contents are left out.
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(it->path().lexically_relative(root_).string());
    // The order of directory iteration is unspecified, so two snapshots can be compared only after
    // sorting.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A full template text under the given name, which the strict check accepts for a folder of that
  // name and refuses for another.
  std::string draft(const std::string& name) {
    return build_skill_draft_text(source_row(), name, "Does " + name, "body");
  }
  TempDir tmp_;
  fs::path root_, outside_;
  // Passed to both the draft write and the publication, so a failure under it affects the two
  // alike.
  RuntimeResourceMutex lock_;
};

TEST_F(SkillDraftFiles, DraftIsWrittenOnceAndNeverReplaced) {
  // The project is empty at this point, so the call also has to create the whole chain of work
  // folders.
  ASSERT_EQ(error_of(write_skill_draft_file(lock_, root_, "demo", "one")), "");
  const fs::path file = root_ / ".corvane/artifacts/skill-drafts/demo/SKILL.md";
  EXPECT_EQ(read(file), "one");
  EXPECT_EQ(error_of(write_skill_draft_file(lock_, root_, "demo", "two")), kDraftExists);
  EXPECT_EQ(read(file), "one");
  // A dangling link at the name is an existing draft too.
  fs::create_directories(root_ / ".corvane/artifacts/skill-drafts/linked");
  // fs::exists follows links and would report this name as free. The check has to look at the
  // entry itself.
  fs::create_symlink(outside_ / "nothing", root_ / ".corvane/artifacts/skill-drafts/linked/SKILL.md");
  EXPECT_EQ(error_of(write_skill_draft_file(lock_, root_, "linked", "x")), kDraftExists);
  // Nothing may have been written through the link to its target outside the project.
  EXPECT_FALSE(fs::exists(outside_ / "nothing"));
  // The rename itself never replaces (a writer outside the process that came first wins), and
  // the temporary file goes.
  const fs::path folder = root_ / ".corvane/artifacts/skill-drafts/demo";
  // Calls the lower step directly, past the check that answers kDraftExists, so the refusal comes
  // from the file system as errno 17, EEXIST.
  EXPECT_EQ(error_of(create_draft_file_exclusive(folder, folder / "SKILL.md", "three")), "File exists (os error 17)");
  EXPECT_EQ(read(file), "one");
  // One entry means that only SKILL.md is left and the temporary file has been removed after the
  // failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(SkillDraftFiles, AFolderGoneUnderTheWriteFailsWithTheCreationText) {
  ASSERT_EQ(error_of(ensure_checked_dir_chain(root_, {".corvane", "artifacts", "skill-drafts", "gone"})), "");
  const fs::path folder = root_ / ".corvane/artifacts/skill-drafts/gone";
  // fs::remove takes only an empty folder, so this also shows that building the chain left nothing
  // inside it.
  ASSERT_TRUE(fs::remove(folder));
  EXPECT_EQ(error_of(create_draft_file_exclusive(folder, folder / "SKILL.md", "x")), "No such file or directory (os error 2)");
}

TEST_F(SkillDraftFiles, ALinkOrFileInTheChainIsRefusedAndNothingIsWritten) {
  // The link stands at the first level of the chain here and at the last one below: each level has
  // to be checked before anything is created beneath it.
  fs::create_directory_symlink(outside_, root_ / ".corvane");
  EXPECT_EQ(error_of(write_skill_draft_file(lock_, root_, "demo", "x")), kWorkDirLink);
  EXPECT_TRUE(fs::is_empty(outside_));
  fs::remove(root_ / ".corvane");

  fs::create_directories(root_ / ".corvane/artifacts");
  fs::create_directory_symlink(outside_, root_ / ".corvane/artifacts/skill-drafts");
  EXPECT_EQ(error_of(write_skill_draft_file(lock_, root_, "demo", "x")), kWorkDirLink);
  EXPECT_TRUE(fs::is_empty(outside_));
  fs::remove(root_ / ".corvane/artifacts/skill-drafts");

  // A regular file in the chain has its own error, apart from that for a link.
  write(root_ / ".corvane/artifacts/skill-drafts", "a file");
  EXPECT_EQ(error_of(write_skill_draft_file(lock_, root_, "demo", "x")), kWorkPathNotDir);

  // A folder that is no link but lies outside the root given.
  EXPECT_EQ(error_of(check_work_dir(root_, outside_)), kWorkDirOutside);
  EXPECT_EQ(error_of(check_work_dir(root_, root_ / "missing")), "No such file or directory (os error 2)");
  // The root counts as lying within itself.
  EXPECT_TRUE(path_within_root(root_, root_));
  // "project-other" begins with the characters of "project" but is a sibling, so the comparison
  // must go by path components and not by string prefix.
  EXPECT_FALSE(path_within_root(root_, fs::path(root_.string() + "-other")));
}

TEST_F(SkillDraftFiles, APoisonedLockRefusesBothAndIsReleased) {
  try {
    RuntimeWork work;
    auto guard = lock_runtime_resource_mutex(work, lock_);
    ASSERT_TRUE(guard);
    // The guard is destroyed while the exception unwinds the stack, and that is what poisons the
    // lock; a guard that goes out of scope normally does not.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Both calls return instead of waiting, so the lock is free although poisoned, and the first
  // refusal does not keep it held for the second. Each caller reports the state in its own text.
  EXPECT_EQ(error_of(write_skill_draft_file(lock_, root_, "demo", draft("demo"))), kDraftLockPoisoned);
  EXPECT_EQ(error_of(publish_project_skill_dir(lock_, root_, "demo", draft("demo"))), kPublishLockPoisoned);
  // The refusal comes before any folder is created.
  EXPECT_TRUE(tree().empty());
}

TEST_F(SkillDraftFiles, RollbackRemovesOnlyTheUnchangedDraft) {
  ASSERT_EQ(error_of(write_skill_draft_file(lock_, root_, "kept", "text")), "");
  const fs::path kept = root_ / ".corvane/artifacts/skill-drafts/kept/SKILL.md";
  // The edited file still begins with the original text. Comparing only as many bytes as the
  // original has would take it for unchanged and delete the user's work.
  write(kept, "text edited");
  rollback_draft_file(kept, "text");
  EXPECT_EQ(read(kept), "text edited");
  write(kept, "tex");
  rollback_draft_file(kept, "text");
  EXPECT_TRUE(fs::exists(kept)) << "a shorter file differs too";

  ASSERT_EQ(error_of(write_skill_draft_file(lock_, root_, "gone", "text")), "");
  // For an unchanged draft the rollback removes the file and the draft's own folder, and it stops
  // at the shared skill-drafts folder.
  rollback_draft_file(root_ / ".corvane/artifacts/skill-drafts/gone/SKILL.md", "text");
  EXPECT_FALSE(fs::exists(root_ / ".corvane/artifacts/skill-drafts/gone"));
  EXPECT_TRUE(fs::is_directory(root_ / ".corvane/artifacts/skill-drafts"));
}

TEST_F(SkillDraftFiles, PublicationPlacesTheFolderOnceAndEmptiesTheStaging) {
  const std::string text = draft("demo");
  ASSERT_EQ(error_of(publish_project_skill_dir(lock_, root_, "demo", text)), "");
  EXPECT_EQ(read(root_ / ".agents/skills/demo/SKILL.md"), text);
  // The published folder holds SKILL.md alone, with no temporary file carried over from the
  // staging.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / ".agents/skills/demo"), fs::directory_iterator()), 1);
  // The staging folder itself stays for the next publication; only its contents go.
  EXPECT_TRUE(fs::is_empty(root_ / ".corvane/artifacts/.skill-publish-staging"));

  // The staging folder lies inside the project, so equality with this snapshot also proves that a
  // refused publication leaves no staged copy behind.
  const auto before = tree();
  EXPECT_EQ(error_of(publish_project_skill_dir(lock_, root_, "demo", text)),
            "项目 Skill 来源 .agents/skills 已存在同名项 demo");
  EXPECT_EQ(tree(), before);
  // A staged copy that fails the strict check is never placed.
  EXPECT_EQ(error_of(publish_project_skill_dir(lock_, root_, "other", text)), kDraftNameNotFolder);
  EXPECT_EQ(tree(), before);
}

TEST_F(SkillDraftFiles, NameConflictsInEveryProjectSkillSource) {
  // This folder has no SKILL.md, so its name alone makes the conflict, and letter case is ignored:
  // DEMO blocks demo.
  write(root_ / ".claude/skills/DEMO/notes.md", "x");
  EXPECT_EQ(error_of(check_project_skill_name_free(root_, "demo")), "项目 Skill 来源 .claude/skills 已存在同名项 demo");
  fs::remove_all(root_ / ".claude");
  // Now the folder name differs and the conflict comes from the name declared in the front matter,
  // again without regard to case. The error says declared (已声明) instead of existing (已存在).
  write(root_ / ".codex/skills/elsewhere/SKILL.md", "---\nname: Demo\ndescription: d\n---\n");
  EXPECT_EQ(error_of(check_project_skill_name_free(root_, "demo")), "项目 Skill 来源 .codex/skills 已声明同名项 demo");
  fs::remove_all(root_ / ".codex");
  // A linked entry is skipped; a real folder whose SKILL.md leads out of the project is refused.
  write(outside_ / "s/SKILL.md", "---\nname: demo\ndescription: d\n---\n");
  fs::create_directories(root_ / ".agents/skills");
  // The target declares the name demo, so this would be a conflict if linked entries were read.
  fs::create_directory_symlink(outside_ / "s", root_ / ".agents/skills/linked");
  EXPECT_EQ(error_of(check_project_skill_name_free(root_, "demo")), "");
  fs::create_directories(root_ / ".agents/skills/real");
  // The folder is real but its file is a link to the outside. This stops the check with an error,
  // where a linked folder is merely passed over.
  fs::create_symlink(outside_ / "s/SKILL.md", root_ / ".agents/skills/real/SKILL.md");
  EXPECT_EQ(error_of(check_project_skill_name_free(root_, "demo")), kSkillPathOutside);
  fs::remove_all(root_ / ".agents");
  // A source folder reached through a link out of the project.
  fs::create_directories(outside_ / "agents/skills");
  fs::create_directory_symlink(outside_ / "agents", root_ / ".agents");
  EXPECT_EQ(error_of(check_project_skill_name_free(root_, "demo")), kWorkDirOutside);
}

TEST_F(SkillDraftFiles, StagingAndPlacementRefuseToReplace) {
  fs::create_directories(root_ / "staged/demo");
  write(root_ / "staged/demo/SKILL.md", "someone else's");
  // The system's reason is appended to the staging error, and the file that was there first keeps
  // its content.
  EXPECT_EQ(error_of(stage_skill_file(root_ / "staged/demo", "demo", draft("demo"))),
            std::string(kStagingFailed) + "File exists (os error 17)");
  EXPECT_EQ(read(root_ / "staged/demo/SKILL.md"), "someone else's");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "staged/demo"), fs::directory_iterator()), 1);

  // An empty folder at the target would be replaced by a plain rename.
  fs::create_directories(root_ / "skills/demo");
  EXPECT_EQ(error_of(place_staged_skill(root_ / "staged/demo", root_ / "skills/demo")), kTargetSkillExists);
  // A refused placement leaves the staged folder whole, which the next call relies on as its
  // source.
  EXPECT_TRUE(fs::exists(root_ / "staged/demo/SKILL.md"));
  // A missing parent folder is a failure of another kind than a taken name, so it gets the general
  // rename error.
  EXPECT_EQ(error_of(place_staged_skill(root_ / "staged/demo", root_ / "missing/demo")), kPublishRenameFailed);
}

TEST(SkillDraftSource, AFileWithoutTextIsUnreadable) {
  project_files::ProjectFileContent binary;
  // The binary flag is enough for the refusal; without it the content is returned as it is.
  binary.binary = true;
  EXPECT_EQ(error_of(source_text_of(binary)), kSourceArtifactUnreadable);
  project_files::ProjectFileContent text;
  text.content = "# t";
  EXPECT_EQ(*source_text_of(text), "# t");
}

}  // namespace skill_drafts_test
}  // namespace corvane::services::extensions
