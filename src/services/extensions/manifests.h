// How a skill or plugin folder describes itself: the manifest readers (skill.json, plugin.json
// and the older SKILL.md-only form), the checks an install runs on a manifest before anything
// is copied, the search for skill folders below a user's skill root, and the short description
// shown for a skill found outside the registry.
//
// Readers never validate; the validate_* checks never read. Errors are plain texts (the window
// shows them as they stand): "Invalid skill manifest <path>", "Skill directory missing
// skill.json and SKILL.md: <dir>", "Failed to read legacy skill <path>", "Failed to read legacy
// skill root <dir>", "Invalid plugin manifest <path>", "Invalid Skill manifest id", "Skill
// manifest name is required", ... (the constants below). The JSON reader's own complaint
// beneath an "Invalid ... manifest" text is logged, not returned.
//
// Manifest files are read whole up to kManifestMaxBytes, and only when they are regular files
// (a FIFO planted in a downloaded package is refused, never waited on).
//
// Stateless and thread-safe; the readers and the search block (file reads, listings).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "services/db/registry_records.h"

namespace corvane::services::extensions {

inline constexpr std::size_t kManifestMaxBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kInvalidSkillManifest = "Invalid skill manifest ";
inline constexpr std::string_view kInvalidPluginManifest = "Invalid plugin manifest ";
inline constexpr std::string_view kSkillDirectoryMissingManifest =
    "Skill directory missing skill.json and SKILL.md: ";
inline constexpr std::string_view kFailedToReadLegacySkill = "Failed to read legacy skill ";
inline constexpr std::string_view kFailedToReadLegacySkillRoot =
    "Failed to read legacy skill root ";
inline constexpr std::string_view kInvalidSkillManifestId = "Invalid Skill manifest id";
inline constexpr std::string_view kSkillNameRequired = "Skill manifest name is required";
inline constexpr std::string_view kSkillVersionRequired = "Skill manifest version is required";
inline constexpr std::string_view kPluginManifestIdPrefix = "Plugin manifest id: ";
inline constexpr std::string_view kPluginNameRequired = "Plugin manifest name is required";
inline constexpr std::string_view kPluginVersionRequired = "Plugin manifest version is required";
inline constexpr std::string_view kPluginCapabilitiesRequired =
    "Plugin manifest capabilities are required";

// ---- descriptions of skills outside the registry -----------------------------------------

// The text without surrounding Unicode white space; none when nothing remains.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text);
// The trimmed text member "description" of a skill.json text; none for anything else.
std::optional<std::string> skill_description_from_json(std::string_view text);
// The first usable "description:" line of a leading "---" block; else the paragraph after
// the first "# " heading (lines joined by blanks, collection stops after the line that takes
// it past 200 characters).
std::optional<std::string> parse_skill_description(std::string_view text);

// ---- manifests -----------------------------------------------------------------------------

struct SkillFrontmatterSummary {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// Drops every later tag equal to a kept one with ASCII letters folded; the first spelling wins.
void dedupe_tags_ignore_case(std::vector<std::string>& tags);
// The name and description of a SKILL.md's "---" block (no block values).
SkillFrontmatterSummary parse_simple_frontmatter(std::string_view text);

// A manifest from its JSON text (one object, strict types, no key twice, unknown keys
// dropped); the reader's error text on failure.
Result<SkillManifest> parse_skill_manifest(std::string_view text);
Result<PluginManifest> parse_plugin_manifest(std::string_view text);
Result<SkillManifest> skill_manifest_from_value(const nlohmann::json& value);
Result<PluginManifest> plugin_manifest_from_value(const nlohmann::json& value);
// The compact JSON the registry stores as manifest_json (every key, absent ones as null).
std::string skill_manifest_json(const SkillManifest& manifest);
std::string plugin_manifest_json(const PluginManifest& manifest);

// skill.json when it is a regular file (an invalid one fails; SKILL.md is not tried), else
// SKILL.md by read_skill_md_package with no extra tags, else kSkillDirectoryMissingManifest.
// A skill has one name, the one the agent knows it by: with a readable SKILL.md beside
// skill.json, its front-matter name, else the id (the skill's folder name in a runtime view).
Result<SkillManifest> read_skill_package(const std::filesystem::path& dir);
// The older form: id = folder name, name = the front matter's or else the id (the agent's name
// for it), version "1.0.0", tags "legacy" + `extra_tags` + front-matter "type"/"tags",
// entrypoint "SKILL.md"; front matter with block values.
Result<SkillManifest> read_skill_md_package(const std::filesystem::path& dir,
                                            const std::vector<std::string>& extra_tags);
// plugin.json of the folder.
Result<PluginManifest> read_plugin_manifest(const std::filesystem::path& dir);

// The id can name a folder of a runtime view: "Plugin manifest id: " + the id rule's text.
Status validate_plugin_manifest_id(std::string_view id);
Status validate_skill_manifest(const SkillManifest& manifest);
Status validate_plugin_manifest(const PluginManifest& manifest);

// Folders below `root` holding a "SKILL.md" or "skill.json": the root's entries, one more level
// below an entry without either, and below that only folders named ".*"; three levels at most;
// ".git" never. A missing root gives none; an unlistable folder fails the whole search.
Result<std::vector<std::filesystem::path>> find_skill_directories(const std::filesystem::path& root);

}  // namespace corvane::services::extensions
