/*
 * Builds, for a project that has skills, a folder of links that joins the general view's skills
 * and plugins with the project's own skills. The folder's name is a hash of the inputs, so equal
 * inputs lead to the same path and a finished view can be returned without being rebuilt. A new
 * view is filled in a staging folder, marked ready as its last step and then renamed into place.
 * The cancellation flag is polled between the steps, and older views are cleaned up once a usable
 * one is known.
 */
#include "services/extensions/project_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/hash.h"
#include "core/text.h"
#include "services/extensions/resource_timing.h"
#include "services/extensions/runtime_fingerprint.h"
#include "services/extensions/runtime_view.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::services::extensions {
namespace fs = std::filesystem;
using Phase = ResourcePreparationPhase;

namespace {

constexpr std::string_view kNoViewMarker = ".no-project-runtime-view";

std::string path_text(const fs::path& p) { return from_utf8_lossy(p.native()); }

// One lock for the whole process, made on first use; publishes of different projects share it too.
RuntimeResourceMutex& project_view_lock() {
  static RuntimeResourceMutex m;
  return m;
}

struct SkillFolder {
  std::string name;
  fs::path folder;
};

// A cleaning failure is only logged, since the caller already has its result and leftover folders
// do not change it.
void clean_stale_project_views(const fs::path& projects_root, const fs::path& keep, RuntimeWork& work) {
  if (auto cleaned = clean_stale_views(projects_root, keep, {}, work); !cleaned)
    spdlog::warn("Failed to clean stale project runtime views error={}", cleaned.error().full_text());
}

// Contents are not read: an edit shows through size or modification time. Directories leave out
// the size, and whatever is not a directory counts as a file.
void hash_entry_metadata(const struct stat& st, Digest& d) {
  if (S_ISDIR(st.st_mode)) {
    d.update("directory");
  } else {
    d.update("file");
    feed_u64(d, static_cast<std::uint64_t>(st.st_size));
  }
  feed_mtime(d, st);
}

// Names, sizes and times of the tree below `folder`, in name order, relative to `base`.
StepStatus hash_skill_tree(const fs::path& base, const fs::path& folder, Digest& d, RuntimeWork& work) {
  if (work.cancelled()) return cancelled_step();
  auto entries = read_dir_cancellable(work, folder);
  if (!entries) return std::move(entries).error();
  // Directory order is unspecified; without sorting, the same tree could hash differently from one
  // run to the next.
  sort_by_name(*entries);
  for (const auto& entry : *entries) {
    if (work.cancelled()) return cancelled_step();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;  // gone meanwhile: nothing to show
    work.add_metadata_reads(1);
    // Links are neither hashed nor followed, which also keeps the recursion from running in
    // circles.
    if (S_ISLNK(st.st_mode)) continue;
    const std::string lower = ascii_lowercase(path_text(entry.filename()));
    if (S_ISDIR(st.st_mode) && (lower == ".git" || lower == "node_modules")) continue;
    // With base /p/s, the entry /p/s/a/b.txt is hashed as a/b.txt. The base stays the skill folder
    // through the whole recursion, so equal file names in different subfolders remain distinct.
    const fs::path relative = entry.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..")
      return StepError(Error::plain("Project skill entry is outside its folder: " + entry.string()));
    d.update(path_text(relative));
    hash_entry_metadata(st, d);
    if (S_ISDIR(st.st_mode))
      if (auto inner = hash_skill_tree(base, entry, d, work); !inner) return inner;
  }
  work.mark_progress();
  return {};
}

// The general view's entries, each linked to its final folder, then the project skills on top.
StepStatus link_global_resources(const fs::path& general, const fs::path& staging, RuntimeWork& work,
                                 const std::vector<SkillFolder>& skills) {
  std::error_code ec;
  for (const char* kind : {"skills", "plugins"}) {
    if (work.cancelled()) return cancelled_step();
    const fs::path source = general / ".claude" / kind;
    if (!fs::is_directory(source, ec)) continue;
    const fs::path target_folder = staging / ".claude" / kind;
    fs::create_directories(target_folder, ec);
    if (ec) return StepError::os("Failed to create " + target_folder.string(), ec.value());
    auto entries = read_dir_cancellable(work, source);
    if (!entries) return std::move(entries).error();
    sort_by_name(*entries);
    for (const auto& entry : *entries) {
      if (work.cancelled()) return cancelled_step();
      // Links point at the final folder and not at the general view's own entry, so they do not
      // depend on that entry afterwards. An entry that cannot be resolved fails the whole view; it
      // is not left out.
      const fs::path target = fs::canonical(entry, ec);
      if (ec)
        return StepError::os("Failed to resolve " + entry.string(), ec.value())
            .context(Error::plain("Global runtime resource is unavailable: " + entry.string()));
      if (!fs::is_directory(target, ec))
        return StepError(Error::plain("Global runtime resource is not a directory"));
      if (auto linked = create_resource_link(target, target_folder / entry.filename()); !linked) return linked;
      work.add_nodes(1);
      work.mark_progress();
    }
  }
  // Created here as well, because a general view without a skills folder skips the loop body
  // above.
  const fs::path skills_folder = staging / ".claude" / "skills";
  fs::create_directories(skills_folder, ec);
  if (ec) return StepError::os("Failed to create " + skills_folder.string(), ec.value());
  for (const auto& skill : skills) {
    if (work.cancelled()) return cancelled_step();
    const fs::path destination = skills_folder / skill.name;
    // A project skill replaces a global one of the same name, so this must run after the global
    // links are made. If two project skills share a name, the later one in the list wins.
    if (auto removed = remove_tree_cancellable(destination, work); !removed) return removed;
    if (auto linked = create_resource_link(skill.folder, destination); !linked) return linked;
    work.add_nodes(1);
    work.mark_progress();
  }
  if (work.cancelled()) return cancelled_step();
  // Written last, so a folder whose filling stopped halfway does not get the marker that
  // view_is_ready is asked about.
  return write_ready_marker(staging);
}

}  // namespace

StepResult<std::optional<fs::path>> publish_project_runtime_view(const fs::path& project,
                                                                 const fs::path& general_view,
                                                                 const fs::path& projects_root,
                                                                 RuntimeWork& work) {
  if (work.cancelled()) return cancelled_step();
  auto discovery = start_stage_timing(Phase::project_discovery);
  auto root = project_files::canonical_project_dir(project);
  if (!root) return StepError(std::move(root).error());
  auto listed = project_files::list_project_skills(root->string());
  if (!listed) return StepError(std::move(listed).error());
  if (work.cancelled()) return cancelled_step();
  std::vector<SkillFolder> skills;
  for (const auto& s : *listed)
    skills.push_back(SkillFolder{s.name, (*root / fs::path(s.relative_path)).parent_path()});
  work.add_entries(listed->size());
  work.mark_progress();
  std::move(discovery).complete();

  // No skills is a success with an empty optional, not an error. The path to keep can never equal
  // a view built below, because those names end in 64 hex digits, so no current view is spared.
  if (skills.empty()) {
    clean_stale_project_views(projects_root, projects_root / kNoViewMarker, work);
    return std::optional<fs::path>();
  }
  std::error_code ec;
  const fs::path general = fs::canonical(general_view, ec);
  if (ec)
    return StepError::os("Failed to resolve " + general_view.string(), ec.value())
        .context(Error::plain(std::string(kGlobalViewUnavailable)));

  auto hashing = start_stage_timing(Phase::project_hash);
  // Both resolved paths go in, so a general view that resolves to another folder gives another
  // name. Its entries are not hashed, only its path. Hashing is done before the lock is taken, so
  // reading a large tree does not hold up other publishers.
  Digest digest(Digest::Algorithm::sha256);
  digest.update(path_text(*root));
  digest.update(path_text(general));
  for (const auto& skill : skills) {
    if (work.cancelled()) return cancelled_step();
    digest.update(skill.name);
    digest.update(path_text(skill.folder));
    if (auto hashed = hash_skill_tree(skill.folder, skill.folder, digest, work); !hashed)
      return std::move(hashed).error();
  }
  const std::string name = std::string(kProjectViewPrefix) + to_hex(digest.finish());
  std::move(hashing).complete();

  auto lock_timing = start_stage_timing(Phase::project_lock);
  auto lock = lock_runtime_resource_mutex(work, project_view_lock());
  if (!lock) return std::move(lock).error();
  std::move(lock_timing).complete();

  fs::create_directories(projects_root, ec);
  if (ec) return StepError::os("Failed to create " + projects_root.string(), ec.value());
  const fs::path view = projects_root / name;
  // The name already stands for these inputs, so a ready folder is the finished result.
  if (view_is_ready(view)) {
    clean_stale_project_views(projects_root, view, work);
    return std::optional<fs::path>(view);
  }

  auto mapping = start_stage_timing(Phase::project_mapping);
  const fs::path staging = new_staging_path(projects_root);
  auto drop_staging = [&] { (void)remove_tree_cancellable(staging, work); };
  if (auto filled = link_global_resources(general, staging, work, skills); !filled) {
    drop_staging();
    return std::move(filled).error();
  }
  // The lock covers only this process; another one may have published the same name while the
  // links were being made.
  if (view_is_ready(view)) {  // another publisher finished first
    drop_staging();
    return std::optional<fs::path>(view);
  }
  // What is still at the path is not a ready view, and it has to go because the rename below does
  // not replace an existing entry.
  if (path_entry_exists(view)) {
    if (auto removed = remove_tree_cancellable(view, work); !removed) {
      drop_staging();
      return std::move(removed).error();
    }
  }
  // Last look at the flag before the rename makes the view visible to others.
  if (work.cancelled()) {
    drop_staging();
    return cancelled_step();
  }
  if (auto renamed = rename_no_replace(staging, view); !renamed) {
    drop_staging();
    // Losing the race for the name still counts as success when the winner's view is ready, since
    // the same hash means the same inputs. Other rename errors are returned.
    if (renamed.error().os_error == EEXIST && view_is_ready(view)) return std::optional<fs::path>(view);
    return std::move(renamed).error();
  }
  std::move(mapping).complete();
  clean_stale_project_views(projects_root, view, work);
  return std::optional<fs::path>(view);
}

StepResult<std::optional<fs::path>> publish_project_view_step(const DiagnosticContext& context,
                                                              const fs::path& project,
                                                              const fs::path& general_view,
                                                              const fs::path& projects_root,
                                                              RuntimeWork& work) {
  // Set before any work, so that the whole publish runs under the producer's context.
  ScopedDiagnosticContext scope(context);
  if (work.cancelled()) return cancelled_step();
  auto view = publish_project_runtime_view(project, general_view, projects_root, work);
  if (!view) return view;
  work.mark_progress();
  // A cancellation that comes this late withholds the result but leaves the view on disk, where a
  // later publish with the same inputs can find it ready.
  if (work.cancelled()) return cancelled_step();
  return view;
}

}  // namespace corvane::services::extensions
