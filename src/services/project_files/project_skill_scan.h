// The skills a project carries in its own folders: a folder with a SKILL.md below
// ".agents/skills", ".codex/skills" or ".claude/skills" (searched in that order), whose front
// matter names the skill after its folder.
//
// Nothing is cached: every listing walks the folders again. A SKILL.md that is misplaced,
// unreadable, not UTF-8 or has no valid front matter is simply not a skill; only the project
// folder itself ("当前项目路径无效"), a skill folder that cannot be canonicalised or listed
// fail a listing, with one text.
//
// Stateless, thread-safe and blocking (metadata, canonicalisation, reads).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"

namespace corvane::services {

// A skill that a project carries in its own skill folders; written to JSON as
// {name, description, relativePath} in this order.
struct ProjectSkill {
  std::string name;
  std::string description;
  std::string relative_path;  // of its SKILL.md below the canonical root, "/" separators

  static constexpr auto json_fields() {
    return json_record<ProjectSkill>("ProjectSkill", json_field("name", &ProjectSkill::name),
                                     json_field("description", &ProjectSkill::description),
                                     json_field("relativePath", &ProjectSkill::relative_path));
  }
};

namespace project_files {

// The skill folders of a project, relative to its root, in the order they are searched.
inline constexpr std::string_view kProjectSkillFolders[] = {".agents/skills", ".codex/skills",
                                                            ".claude/skills"};

// 1 to 64 of a-z, 0-9 and "-", neither first nor last "-".
bool is_valid_skill_name(std::string_view name);

// A plain front-matter value: every quote character at either end goes, in any mix (no
// escapes are read), then the white space at both ends.
std::string_view strip_quotes(std::string_view value);

// The (name, description) of a SKILL.md's front matter: the block between an opening "---"
// line at the very start and the first line beginning "---"; "key: value" lines, quotes
// stripped from plain values, "|"/">" (and "|-"/">-") block values of the indented lines
// that follow. Both must be present and non-empty.
std::optional<std::pair<std::string, std::string>> parse_skill_frontmatter(std::string_view text);

// Both texts (U+FFFD for invalid sequences) equal in length and equal with ASCII letters
// compared without case. No file-system access.
bool path_eq_ignore_case(const std::filesystem::path& a, const std::filesystem::path& b);

// One candidate: `skill_file` (canonical) must be a regular file inside `root` (canonical),
// in a folder whose parent is `skills_folder` (ASCII case ignored), that folder's name valid
// UTF-8 and equal, ASCII case ignored, to the valid skill name of its front matter.
std::optional<ProjectSkill> read_project_skill(const std::filesystem::path& root,
                                               const std::filesystem::path& skills_folder,
                                               const std::filesystem::path& skill_file);

// The project's skills, one per name (ASCII case folded; the first folder, then the first
// entry by name, wins), ordered by that folded name.
Result<std::vector<ProjectSkill>> list_project_skills(std::string_view project_dir);

// False when an entry ".claude-plugin" (file or folder, links followed) stands beside the
// skill's SKILL.md under `project_root` as given; such a skill belongs to a plugin package.
// An entry that cannot be examined counts as absent.
bool skill_is_standalone(std::string_view project_root, const ProjectSkill& skill);

// The project's skills as one JSON array text (only the standalone ones with
// `standalone_only`); written as text, since a JSON value would sort each skill's keys.
Result<std::string> project_skills_text(std::string_view project_dir, bool standalone_only);

}  // namespace project_files
}  // namespace corvane::services
