/*
 * Turns a file dropped on the composer into the JSON the window inserts: a skill, a project file
 * or an external file. Paths are made canonical first, since the later comparisons work on them. A
 * dropped SKILL.md is looked up among the project's skills, then among the installed candidates,
 * and becomes an ordinary file with a notice when neither settles it. build_chat_reference
 * produces the project file form for a path already given relative to the root.
 */
#include "services/project_files/composer_drops.h"

#include <sys/stat.h>


#include "core/text.h"
#include "services/project_files/file_read.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;

bool is_regular(const fs::path& p) {
  struct stat st {};
  // Links are followed, and a failing stat simply answers false.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string text_of(const fs::path& p) { return from_utf8_lossy(p.native()); }

nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// none and ambiguous both end as a file reference, but with different notices.
enum class Installed { none, one, ambiguous };

struct InstalledMatch {
  Installed kind = Installed::none;
  std::string name;
};

// The hits point into the caller's candidate list; the name is copied out, so the result does not
// depend on that list.
InstalledMatch pick(const std::vector<const SkillCandidate*>& hits) {
  if (hits.empty()) return {};
  if (hits.size() > 1) return {Installed::ambiguous, {}};
  return {Installed::one, hits[0]->name};
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  auto x = read_regular_file(a, std::nullopt);
  auto y = read_regular_file(b, std::nullopt);
  // A file that cannot be read equals nothing, not even another unreadable one.
  return x && y && *x == *y;
}

InstalledMatch match_installed(const fs::path& file, const std::vector<SkillCandidate>& candidates,
                               const fs::path& views_root) {
  // By storage folder.
  const std::string folder = text_of(file.parent_path());
  std::vector<const SkillCandidate*> hits;
  for (const SkillCandidate& c : candidates) {
    if (!c.storage_path) continue;
    // The dropped file is already canonical, so the storage path must be too, or a link on the way
    // would hide the match. A storage path that does not resolve is skipped.
    auto storage = canonicalize(*c.storage_path);
    if (storage && equals_ignore_ascii_case(text_of(*storage), folder)) hits.push_back(&c);
  }
  // Any hit by storage folder is final; two of them stay ambiguous and are not settled by the view
  // below.
  if (!hits.empty()) return pick(hits);
  // By runtime view: <view>/.claude/skills/<id>/SKILL.md below the views root.
  auto views = canonicalize(views_root);
  if (!views || !lies_within(*views, file)) return {};
  auto rel = project_relative_path(*views, file);
  if (!rel) return {};
  // The parts are views into *rel, which has to outlive them. "v1/.claude/skills/pdf/SKILL.md"
  // gives five parts, with the candidate's id "pdf" at index 3.
  std::vector<std::string_view> parts = split(*rel, "/");
  if (parts.size() != 5 || parts[1] != ".claude" || !equals_ignore_ascii_case(parts[2], "skills") ||
      !equals_ignore_ascii_case(parts[4], "SKILL.md"))
    return {};
  for (const SkillCandidate& c : candidates) {
    if (!equals_ignore_ascii_case(c.id, parts[3]) || !c.storage_path) continue;
    auto storage = canonicalize(*c.storage_path);
    // A fitting id is not enough: the view's file must still have the same bytes as the stored
    // one, so an edited copy is not taken for the installed skill.
    if (storage && same_bytes(*storage / "SKILL.md", file)) hits.push_back(&c);
  }
  return pick(hits);
}

// The project skill a dropped SKILL.md is, read from the file itself: the first skill folder
// that holds the file's own folder decides, even when the file is no valid skill there.
Result<std::optional<ProjectSkill>> find_project_skill_for_file(const fs::path& root,
                                                                 const fs::path& file) {
  auto dir = canonical_project_dir(root);
  if (!dir) return std::move(dir).error();
  auto canonical = canonicalize(file);
  if (!canonical || !is_regular(*canonical) ||
      !equals_ignore_ascii_case(text_of(canonical->filename()), "SKILL.md"))
    return std::optional<ProjectSkill>();
  // Two levels up from the file: for /p/s/pdf/SKILL.md this is /p/s, the folder to compare with
  // each skill folder of the project.
  const fs::path holder = canonical->parent_path().parent_path();
  for (std::string_view folder : kProjectSkillFolders) {
    auto skills_dir = resolve_contained_existing_path(*dir, fs::path(std::string(folder)));
    // An error ends the search, whereas an empty result only means that this folder does not apply
    // and the next one is tried.
    if (!skills_dir) return std::move(skills_dir).error();
    if (!*skills_dir || canonical->parent_path().empty() ||
        !path_eq_ignore_case(holder, **skills_dir))
      continue;
    return read_project_skill(*dir, **skills_dir, *canonical);
  }
  return std::optional<ProjectSkill>();
}

}  // namespace

Result<nlohmann::json> build_chat_reference(std::string_view root, std::string_view relative) {
  auto r = canonical_project_root(root);
  if (!r) return std::move(r).error();
  auto target = resolve_project_path(*r, relative);
  if (!target) return std::move(target).error();
  auto rel = project_relative_path(*r, *target);
  if (!rel) return std::move(rel).error();
  std::string name = text_of(target->filename());
  // A target with no last component has no file name; the relative path then stands in for it.
  if (name.empty()) name = *rel;
  nlohmann::json j = nlohmann::json::object();
  j["type"] = "projectFile";
  j["projectRoot"] = text_of(*r);
  j["path"] = *rel;
  j["name"] = name;
  return j;
}

Result<nlohmann::json> resolve_composer_drop(std::string_view root, std::string_view dropped,
                                             const std::vector<SkillCandidate>& candidates,
                                             const fs::path& runtime_views_root) {
  const std::string trimmed(trim(dropped));
  // Blank text is turned into a failure without asking the file system. Whatever error arises
  // here, the caller sees only kDropInvalid.
  auto file = trimmed.empty() ? Result<fs::path>(Error::plain("")) : canonicalize(trimmed);
  if (!file) return Error::plain(std::string(kDropInvalid));
  // Tested before is_regular so that a folder gets its own message.
  if (is_dir(*file)) return Error::plain(std::string(kDropFolder));
  if (!is_regular(*file)) return Error::plain(std::string(kDropNotFile));
  auto r = canonicalize(std::string(trim(root)));
  if (!r || !is_dir(*r)) return Error::plain(std::string(kDropProjectInvalid));

  std::optional<std::string> notice;
  const std::string name = text_of(file->filename());
  // `name` comes from a lossy conversion, so the raw bytes must be valid UTF-8 before the
  // comparison counts.
  if (is_valid_utf8(file->filename().native()) && equals_ignore_ascii_case(name, "SKILL.md")) {
    // The project's own skills go first; an installed candidate is considered only when none is
    // found there. An error from this lookup ends the drop and does not fall back to a file
    // reference.
    auto skill = find_project_skill_for_file(*r, *file);
    if (!skill) return std::move(skill).error();
    if (*skill) return nlohmann::json{{"type", "skill"}, {"skillName", (*skill)->name}};
    InstalledMatch m = match_installed(*file, candidates, runtime_views_root);
    if (m.kind == Installed::one) return nlohmann::json{{"type", "skill"}, {"skillName", m.name}};
    notice = std::string(m.kind == Installed::ambiguous ? kSkillAmbiguous : kSkillUnmatched);
  }
  nlohmann::json j = nlohmann::json::object();
  // Both paths are canonical, so a link inside the project that leads outside gives an external
  // file.
  if (lies_within(*r, *file)) {
    j["type"] = "projectFile";
    j["projectRoot"] = text_of(*r);
    j["path"] = project_relative_path(*r, *file).value_or("");
  } else {
    j["type"] = "externalFile";
    j["path"] = text_of(*file);
    // The notice speaks of an ordinary file; for a file outside the project that phrase is
    // reworded to an ordinary external file.
    if (notice) *notice = replace_all(*notice, "普通文件", "普通外部文件");
  }
  j["name"] = name;
  // Both file forms carry the key, null when there is nothing to tell.
  j["notice"] = opt(notice);
  return j;
}

}  // namespace corvane::services::project_files
