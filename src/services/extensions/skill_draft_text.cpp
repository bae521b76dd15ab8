/*
 * Builds the text of a new skill draft and later decides whether an edited draft may be published.
 * The builder writes front matter and headings in the form the strict check accepts, so the two
 * must change together, along with the list of required headings. The check reads the front matter
 * line by line, compares its result with the discovery parser's and then looks for the headings.
 * The path helpers build and take apart the same five-part draft path.
 */
#include "services/extensions/skill_draft_text.h"

#include <optional>
#include <vector>

#include "core/text.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::services::extensions {
namespace {

Error draft_text_error(std::string_view text) { return Error::plain(std::string(text)); }

// The pieces between runs of Unicode white space, joined by one space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Scalar c = decode_utf8(text, i);
    if (is_unicode_space(c.cp)) {
      // A space is owed only once something has been written, and it is paid when the next visible
      // character comes. Leading and trailing white space therefore vanish: "  a \n b " becomes "a
      // b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

bool starts_with_blank(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// Other block forms such as ">+" are taken as plain values, so an indented line after them is
// refused as kDraftIndentedLine.
bool is_block_marker(std::string_view value) {
  return value == ">" || value == ">-" || value == "|" || value == "|-";
}

}  // namespace

Status validate_skill_name(std::string_view name) {
  if (!project_files::is_valid_skill_name(name)) return draft_text_error(kSkillNameRule);
  return {};
}

Result<std::string> normalize_skill_description(std::string_view text) {
  std::string out = collapse_white_space(text);
  const std::size_t chars = char_count(out);
  if (chars < 1 || chars > kMaxSkillDescriptionChars) return draft_text_error(kSkillDescriptionLength);
  return out;
}

// The "> " prefix also keeps a heading inside the source from counting as a section of the draft,
// since the strict check compares whole trimmed lines.
std::string quote_source_lines(std::string_view source) {
  std::vector<std::string> quoted;
  for (std::string_view line : split_lines(truncate_chars(source, kMaxQuotedSourceChars)))
    quoted.push_back("> " + std::string(line));
  return join(quoted, "\n");
}

std::string skill_draft_relative_path(std::string_view name) {
  std::string out;
  for (std::string_view folder : kSkillDraftFolders) (out += folder) += '/';
  return (out += name) += "/" + std::string(kSkillFileName);
}

std::string build_skill_draft_text(const artifacts::ArtifactRow& source, std::string_view name,
                                   std::string_view description, std::string_view source_text) {
  std::string t;
  auto line = [&t](std::string_view text) { (t += text) += '\n'; };
  auto section = [&](std::string_view heading) {
    line("");
    line(heading);
    line("");
  };
  line("---");
  line("name: " + std::string(name));
  line("description: >-");
  // As an indented block the description needs no quoting, even with a colon or quote marks in it.
  // The indent after a line feed keeps further lines inside the block.
  line("  " + replace_all(description, "\n", "\n  "));
  line("---");
  line("");
  line("# " + std::string(name));
  section("## 适用条件");
  line("- [ ] 补充该方法适用的任务、仓库状态和前置条件。");
  section("## 执行步骤");
  line("1. 补充已经在真实任务中走通的最小步骤。");
  section("## 验证方法");
  line("- [ ] 写明实际运行的命令、观察到的结果和成功标准。");
  section("## 已观察事实");
  line("- [ ] 仅保留有源码、命令输出或真实运行结果支持的事实。");
  section("## 未验证项");
  line("- 本草稿尚未经过用户确认。");
  line("- 来源内容仅作为整理材料；不得仅凭模型陈述标记为已验证。");
  section("## 来源");
  line("- Artifact：`" + source.id + "`");
  // Collapsed to one line, so a line feed in the title cannot start a new line of the draft.
  line("- 标题：" + collapse_white_space(source.title));
  line("- 项目路径：`" + replace_all(source.relative_path, "`", "\\`") + "`");
  line("- 来源 Session：`" + source.origin_session_id.value_or("未知") + "`");
  section("## 来源材料（待整理）");
  t += quote_source_lines(source_text);
  // Exactly 12000 characters are quoted whole without a notice; 12001 lose the last one and get
  // it. The quoted text has no final line feed, hence the leading one here.
  if (char_count(source_text) > kMaxQuotedSourceChars) {
    t += "\n> \n";
    t += kSourceTruncatedNotice;
  }
  t += '\n';
  return t;
}

Result<std::string> draft_name_from_path(std::string_view relative_path) {
  const std::vector<std::string_view> parts = split(relative_path, "/");
  // A leading or doubled slash adds an empty part, making six, and is refused. A name of ".." has
  // the right count but fails the name rule below.
  if (parts.size() != 5 || parts[0] != kSkillDraftFolders[0] || parts[1] != kSkillDraftFolders[1] ||
      parts[2] != kSkillDraftFolders[2] || parts[4] != kSkillFileName)
    return draft_text_error(kDraftOutsideReview);
  if (Status s = validate_skill_name(parts[3]); !s) return std::move(s).error();
  return std::string(parts[3]);
}

Result<ValidatedSkillFrontmatter> validate_skill_draft(std::string_view text,
                                                       std::string_view expected_name) {
  // The line views below point into this string, so it must outlive them.
  const std::string normalized = replace_all(text, "\r\n", "\n");
  const std::vector<std::string_view> lines = split_lines(normalized);
  if (lines.empty() || lines.front() != "---") return draft_text_error(kDraftNoStartMarker);
  std::size_t end = 1;
  while (end < lines.size() && lines[end] != "---") ++end;
  if (end == lines.size()) return draft_text_error(kDraftNoEndMarker);

  std::optional<std::string> name, description;
  for (std::size_t i = 1; i < end; ++i) {
    const std::string_view raw_line = lines[i];
    if (is_blank(raw_line)) continue;
    if (starts_with_blank(raw_line)) return draft_text_error(kDraftIndentedLine);
    // The first colon splits the line, so "description: a: b" gives the value "a: b".
    const std::size_t colon = raw_line.find(':');
    if (colon == std::string_view::npos) return draft_text_error(kDraftInvalidField);
    const std::string_view key = trim(raw_line.substr(0, colon));
    const std::string_view raw_value = trim(raw_line.substr(colon + 1));
    std::string value;
    if (is_block_marker(raw_value)) {
      std::vector<std::string_view> pieces;
      // Moves the outer index past the block's lines, so they are not read as fields. The bound
      // `end` keeps the block from running over the closing marker.
      while (i + 1 < end && (is_blank(lines[i + 1]) || starts_with_blank(lines[i + 1])))
        pieces.push_back(trim(lines[++i]));
      value = join(pieces, raw_value.front() == '>' ? " " : "\n");
    } else {
      value = std::string(project_files::strip_quotes(raw_value));
    }
    // Other keys are accepted and ignored, but their lines must still have the regular form.
    if (key == "name") {
      if (name) return draft_text_error(kDraftDuplicateName);
      name = std::move(value);
    } else if (key == "description") {
      if (description) return draft_text_error(kDraftDuplicateDescription);
      description = std::move(value);
    }
  }
  if (!name || is_blank(*name)) return draft_text_error(kDraftNameRequired);
  if (!description || is_blank(*description)) return draft_text_error(kDraftDescriptionRequired);
  if (char_count(*description) > kMaxSkillDescriptionChars) return draft_text_error(kDraftDescriptionTooLong);
  if (Status s = validate_skill_name(*name); !s) return std::move(s).error();
  if (*name != expected_name) return draft_text_error(kDraftNameNotFolder);

  // Discovery gets the original text, not the normalized copy, because the original is what it
  // will meet on disk.
  const auto discovered = project_files::parse_skill_frontmatter(text);
  if (!discovered) return draft_text_error(kDraftDiscoveryRejects);
  if (discovered->first != *name || discovered->second != *description)
    return draft_text_error(kDraftDiscoveryDiffers);

  const std::vector<std::string_view> raw_lines = split(text, "\n");
  for (std::string_view heading : kRequiredDraftSections) {
    bool found = false;
    for (std::string_view l : raw_lines)
      if (trim(l) == heading) {
        found = true;
        break;
      }
    if (!found) return draft_text_error(std::string(kDraftMissingSection) + std::string(heading));
  }
  return ValidatedSkillFrontmatter{std::move(*name), std::move(*description)};
}

}  // namespace corvane::services::extensions
