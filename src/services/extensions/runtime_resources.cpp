/*
 * Reads the enabled skills and plugins from the extension_resources table and then drops those
 * without a folder on disk. The listing marks legacy project skills as it goes, judging each skill
 * row by its source, tags and path. The filter takes the listed set by value and returns a shorter
 * one; it leaves the legacy ids untouched, so an id can stay after its ref is gone.
 */
#include "services/extensions/runtime_resources.h"

#include <nlohmann/json.hpp>

#include "core/json_strict.h"
#include "core/text.h"
#include "services/db/project_identity.h"

namespace corvane::services::extensions {
namespace fs = std::filesystem;

namespace {

// Compares whole strings with letter case and passes over entries that are not strings.
bool has_tag(const nlohmann::json& tags, std::string_view tag) {
  for (const auto& t : tags)
    if (t.is_string() && t.get_ref<const std::string&>() == tag) return true;
  return false;
}

}  // namespace

bool is_legacy_project_skill(std::string_view source, std::string_view manifest_json,
                             const std::optional<std::string>& storage_path,
                             const fs::path& app_skills_dir) {
  if (source != "local" || !storage_path) return false;
  auto manifest = parse_json_strict(manifest_json);
  if (!manifest || !manifest->is_object()) return false;
  auto tags = manifest->find("tags");
  if (tags == manifest->end() || !tags->is_array()) return false;
  if (!has_tag(*tags, "legacy") || !has_tag(*tags, "project") || has_tag(*tags, "user") ||
      has_tag(*tags, "global"))
    return false;
  const fs::path path(*storage_path);
  if (!path.is_absolute()) return false;
  // The test below works on the path's text, and with ".." the text may name another folder than
  // the one reached.
  for (const auto& part : path)
    if (part == "..") return false;
  // For /p/.claude/skills/x the parent is /p/.claude/skills, which passes unless it is the
  // application's own folder. Both sides go through project_key, so they are compared in the same
  // form.
  const std::string parent = project_key(path.parent_path().string());
  return parent != project_key(app_skills_dir.string()) && parent.ends_with("/.claude/skills");
}

Result<RuntimeResourceSet> list_enabled_runtime_resources(db::Connection& conn,
                                                          const fs::path& app_skills_dir) {
  RuntimeResourceSet set;
  // COALESCE keeps rows whose state is NULL: in SQL, NULL NOT IN (...) is not true and would drop
  // them.
  Status s = conn.for_each(
      "SELECT id, kind, source, manifest_json, storage_path FROM extension_resources "
      "WHERE enabled = 1 AND validation_status = 'valid' "
      "AND COALESCE(lifecycle_state, '') NOT IN ('invalid', 'blocked') ORDER BY kind, id",
      {}, [&](const db::Row& row) -> Status {
        auto id = row.text(0);
        if (!id) return std::move(id).error();
        auto kind = row.text(1);
        if (!kind) return std::move(kind).error();
        auto source = row.text(2);
        if (!source) return std::move(source).error();
        auto manifest = row.text(3);
        if (!manifest) return std::move(manifest).error();
        auto storage = row.opt_text(4);
        if (!storage) return std::move(storage).error();
        RuntimeResourceRef ref{*id, *storage, true};
        if (*kind == "skill") {
          // A legacy project skill is noted and still listed with the others, so it is hashed too;
          // publish_global_view_step takes it out before linking.
          if (is_legacy_project_skill(*source, *manifest, *storage, app_skills_dir))
            set.legacy_project_skill_ids.insert(*id);
          set.skills.push_back(std::move(ref));
        } else if (*kind == "plugin") {
          // A row of another kind is skipped without an error.
          set.plugins.push_back(std::move(ref));
        }
        return {};
      });
  if (!s) return std::move(s).error();
  return set;
}

StepResult<RuntimeResourceSet> retain_existing_resource_dirs(RuntimeResourceSet set,
                                                             RuntimeWork& work) {
  auto keep = [&work](std::vector<RuntimeResourceRef>& refs) -> StepStatus {
    std::vector<RuntimeResourceRef> kept;
    for (auto& ref : refs) {
      if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
      std::error_code ec;
      // With `ec` a failed check does not throw; it counts as no directory and the ref is dropped.
      if (ref.storage_path && !is_blank(*ref.storage_path) &&
          fs::is_directory(fs::path(std::string(trim(*ref.storage_path))), ec))
        kept.push_back(std::move(ref));
      work.add_metadata_reads(1);
      work.mark_progress();
    }
    refs = std::move(kept);
    return {};
  };
  if (auto s = keep(set.skills); !s) return std::move(s).error();
  if (auto s = keep(set.plugins); !s) return std::move(s).error();
  if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
  return set;
}

}  // namespace corvane::services::extensions
