// The text side of skill drafts: the name and description rules a new project skill must meet,
// the template a draft starts from (the source artifact quoted as raw material), and the strict
// check a reviewed draft must pass before it may become a project skill.
//
// The strict check accepts only a small, regular part of the front-matter syntax and then asks
// the lenient discovery parser (parse_skill_frontmatter) for the same name and description, so
// that a published file is never read differently from what the user reviewed.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "services/artifacts/artifact_store.h"

namespace corvane::services::extensions {

inline constexpr std::string_view kSkillNameRule =
    "Skill 名称只能包含小写字母、数字和连字符，且不能以连字符开头或结尾";
inline constexpr std::string_view kSkillDescriptionLength = "Skill 描述必须包含 1 到 1024 个字符";
inline constexpr std::size_t kMaxSkillDescriptionChars = 1024;
// The part of a source text a draft quotes, in characters.
inline constexpr std::size_t kMaxQuotedSourceChars = 12'000;
inline constexpr std::string_view kSourceTruncatedNotice =
    "> 来源内容已截断，请打开原 Artifact 核对完整内容。";
inline constexpr std::string_view kSkillDraftTitlePrefix = "Skill 草稿：";

// Where drafts live below a project root, and the file each one is.
inline constexpr std::string_view kSkillDraftFolders[] = {".corvane", "artifacts", "skill-drafts"};
inline constexpr std::string_view kSkillFileName = "SKILL.md";
inline constexpr std::string_view kDraftOutsideReview = "Skill 草稿不在允许的审核目录中";

// The strict check's texts, in the order it can fail.
inline constexpr std::string_view kDraftNoStartMarker = "Skill 草稿缺少严格的 frontmatter 起始标记";
inline constexpr std::string_view kDraftNoEndMarker = "Skill 草稿缺少严格的 frontmatter 结束标记";
inline constexpr std::string_view kDraftIndentedLine = "Skill frontmatter 包含不属于块字段的缩进行";
inline constexpr std::string_view kDraftInvalidField = "Skill frontmatter 包含无效字段";
inline constexpr std::string_view kDraftDuplicateName = "Skill frontmatter 的 name 不得重复";
inline constexpr std::string_view kDraftDuplicateDescription =
    "Skill frontmatter 的 description 不得重复";
inline constexpr std::string_view kDraftNameRequired = "Skill frontmatter 必须包含唯一且非空的 name";
inline constexpr std::string_view kDraftDescriptionRequired =
    "Skill frontmatter 必须包含唯一且非空的 description";
inline constexpr std::string_view kDraftDescriptionTooLong =
    "Skill frontmatter description 不能超过 1024 个字符";
inline constexpr std::string_view kDraftNameNotFolder = "Skill frontmatter name 必须与草稿目录一致";
inline constexpr std::string_view kDraftDiscoveryRejects = "Skill 内容与项目发现解析器不兼容";
inline constexpr std::string_view kDraftDiscoveryDiffers = "Skill frontmatter 与项目发现解析结果不一致";
inline constexpr std::string_view kDraftMissingSection = "Skill 草稿缺少必要章节：";

// The sections every draft carries, in the order they are checked.
inline constexpr std::string_view kRequiredDraftSections[] = {
    "## 适用条件", "## 执行步骤", "## 验证方法", "## 已观察事实", "## 未验证项", "## 来源"};

// 1 to 64 bytes of a-z, 0-9 and "-", neither first nor last "-"; else kSkillNameRule.
Status validate_skill_name(std::string_view name);

// The pieces between runs of Unicode white space joined by one space; 1 to 1024 characters,
// else kSkillDescriptionLength.
Result<std::string> normalize_skill_description(std::string_view text);

// The first 12 000 characters of `source`, each line (line feed ends it, one carriage return
// before it dropped) as "> " + line, joined by line feeds; no trailing line feed.
std::string quote_source_lines(std::string_view source);

// The whole draft: front matter, the six sections, the source's facts and the quoted source
// (with the truncation notice past 12 000 characters); ends with one line feed.
std::string build_skill_draft_text(const artifacts::ArtifactRow& source, std::string_view name,
                                   std::string_view description, std::string_view source_text);

// ".corvane/artifacts/skill-drafts/<name>/SKILL.md".
std::string skill_draft_relative_path(std::string_view name);

// The skill name of a draft's relative path: exactly the five parts of
// skill_draft_relative_path (kDraftOutsideReview), the name passing validate_skill_name.
Result<std::string> draft_name_from_path(std::string_view relative_path);

struct ValidatedSkillFrontmatter {
  std::string name;
  std::string description;
};

// The strict check of a reviewed draft whose folder is `expected_name`: the first rule that
// fails decides the text (the constants above, or kSkillNameRule).
Result<ValidatedSkillFrontmatter> validate_skill_draft(std::string_view text,
                                                       std::string_view expected_name);

}  // namespace corvane::services::extensions
