/*
 * Collects the skills kept in a project's skill folders and hands them out as a list or as JSON
 * array text. The listing resolves the project root, then takes each folder in turn and puts every
 * entry's SKILL.md through the same checks on place, front matter and name. A candidate that fails
 * a check is passed over, while a root or folder that cannot be resolved or listed fails the whole
 * call. Nothing is cached, so each call reads the disk again.
 */
#include "services/project_files/project_skill_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/json_write.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/small_file.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::project_files {

namespace fs = std::filesystem;

namespace {

// Decodes a whole code point, so indentation by a non-ASCII space counts too. An empty line gives
// false.
bool starts_with_space(std::string_view line) {
  return !line.empty() && is_unicode_space(decode_utf8(line, 0).cp);
}

// A SKILL.md is a page of text. One larger than an expert may carry (1 MiB, the bound an
// expert's or a team's saved skill is held to) is no skill: offered, it could not be saved.
constexpr std::size_t kMaxSkillFileBytes = 1u << 20;

std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = platform::read_small_file(path, kMaxSkillFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// stat follows links, so a link to a regular file passes; a folder, a pipe or a failed stat does
// not.
bool is_regular_follow(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Strips runs of either quote from each end without pairing them: "'a'" gives a, and a lone
// closing apostrophe goes as well. The result is a view, valid only as long as the text behind
// `v`.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return trim(v);
}

bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-';
  });
}

// Gives (name, description), or nothing unless both end up non-empty. Keys are trimmed, so an
// indented "name:" counts like one at the margin, and a later non-empty value replaces an earlier
// one.
std::optional<std::pair<std::string, std::string>> parse_skill_frontmatter(std::string_view raw) {
  const std::string text = replace_all(raw, "\r\n", "\n");
  if (text.size() < 4 || !std::string_view(text).starts_with("---\n")) return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(4);
  // The closing line is the first line that begins with "---", so "----" closes too.
  const std::size_t close = rest.find("\n---");
  // The empty header "---\n---\n" ends here too, as no newline is left before its closing line.
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> lines = split_lines(rest.substr(0, close));

  std::string name, description;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the first colon splits, so "description: Use when: x" keeps "Use when: x".
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(lines[i].substr(0, colon));
    const std::string_view raw_value = trim(lines[i].substr(colon + 1));
    std::string value;
    if (raw_value == "|" || raw_value == ">" || raw_value == "|-" || raw_value == ">-") {
      const std::string_view sep = raw_value.front() == '|' ? "\n" : " ";
      std::vector<std::string_view> block;
      // Blank lines need their own test because an empty line has no leading space. Advancing `i`
      // here consumes the block, so a colon inside it is not taken for a key. With ">", the lines
      // "  a" and "  b" give "a b".
      while (i + 1 < lines.size() && (is_blank(lines[i + 1]) || starts_with_space(lines[i + 1])))
        block.push_back(trim(lines[++i]));
      value = join(block, sep);
    } else {
      value = std::string(strip_quotes(raw_value));
    }
    if (value.empty()) continue;
    if (key == "name") name = std::move(value);
    else if (key == "description") description = std::move(value);
  }
  if (name.empty() || description.empty()) return std::nullopt;
  return std::make_pair(std::move(name), std::move(description));
}

bool path_eq_ignore_case(const fs::path& a, const fs::path& b) {
  return equals_ignore_ascii_case(from_utf8_lossy(a.native()), from_utf8_lossy(b.native()));
}

// Expects `skill_file` already canonical, so that the tests judge a link's target, not the link.
// The file must sit exactly one folder below `skills_folder`.
std::optional<ProjectSkill> read_project_skill(const fs::path& root, const fs::path& skills_folder,
                                               const fs::path& skill_file) {
  if (!is_regular_follow(skill_file) || !lies_within(root, skill_file)) return std::nullopt;
  const fs::path folder = skill_file.parent_path();
  if (!path_eq_ignore_case(folder.parent_path(), skills_folder)) return std::nullopt;
  const std::string folder_name = folder.filename().native();
  if (!is_valid_utf8(folder_name)) return std::nullopt;
  const std::optional<std::string> text = read_text(skill_file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto front = parse_skill_frontmatter(*text);
  // The folder may differ from the declared name in ASCII case only: folder "PDF-Tools" fits name
  // "pdf-tools", and the declared form is returned.
  if (!front || !is_valid_skill_name(front->first) ||
      !equals_ignore_ascii_case(front->first, folder_name))
    return std::nullopt;
  const std::string relative = from_utf8_lossy(skill_file.lexically_relative(root).native());
  return ProjectSkill{std::move(front->first), std::move(front->second),
                      replace_all(relative, "\\", "/")};
}

Result<std::vector<ProjectSkill>> list_project_skills(std::string_view project_dir) {
  auto root = canonical_project_dir(fs::path(std::string(project_dir)));
  if (!root) return std::move(root).error();
  std::vector<std::pair<std::string, ProjectSkill>> kept;  // (folded name, skill)
  std::set<std::string> seen;
  for (std::string_view folder : kProjectSkillFolders) {
    auto skills_dir = resolve_contained_existing_path(*root, fs::path(std::string(folder)));
    if (!skills_dir) return std::move(skills_dir).error();
    if (!*skills_dir) continue;
    std::vector<std::pair<std::string, fs::path>> entries;  // (name text, path)
    std::error_code ec;
    fs::directory_iterator it(**skills_dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
      entries.emplace_back(from_utf8_lossy(it->path().filename().native()), it->path());
    // Catches a failure to open the folder as well as one midway, since either ends the loop with
    // `ec` set.
    if (ec) return Error::plain(os_error_text(ec.value()));
    // Directory order is unspecified; sorting first makes the winner among equal names in one
    // folder predictable.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, path] : entries) {
      auto file = canonicalize(path / "SKILL.md");
      if (!file) continue;
      auto skill = read_project_skill(*root, **skills_dir, *file);
      if (!skill) continue;
      std::string key = ascii_lowercase(skill->name);
      // The first skill of a name wins, so the order of kProjectSkillFolders sets precedence.
      if (!seen.insert(key).second) continue;
      kept.emplace_back(std::move(key), std::move(*skill));
    }
  }
  // Merges the folders into one list by name; keys are unique by now.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProjectSkill> out;
  out.reserve(kept.size());
  for (auto& [key, skill] : kept) out.push_back(std::move(skill));
  return out;
}

bool skill_is_standalone(std::string_view project_root, const ProjectSkill& skill) {
  const fs::path file = fs::path(std::string(project_root)) / skill.relative_path;
  struct stat st {};
  return ::stat((file.parent_path() / ".claude-plugin").c_str(), &st) != 0;
}

Result<std::string> project_skills_text(std::string_view project_dir, bool standalone_only) {
  auto skills = list_project_skills(project_dir);
  if (!skills) return std::move(skills).error();
  std::string out = "[";
  for (const auto& s : *skills) {
    if (standalone_only && !skill_is_standalone(project_dir, s)) continue;
    // Tests the length, not the index, because skipped skills must not leave a leading comma.
    if (out.size() > 1) out += ',';
    append_json_record(out, s);
  }
  out += ']';
  return out;
}

}  // namespace corvane::services::project_files
