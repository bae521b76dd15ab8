/*
 * Builds folders of links to the enabled skills and plugins, in two layers. The general view is
 * named after the resource digests, filled in a staging folder and renamed into place. A run's own
 * view is made from such a view: its links are resolved, their targets leased and linked again in
 * a separate instance folder, which the handle removes on release. In both, the ready marker is
 * written after the links, so its presence means a complete view. Process-wide locks guard
 * publication, cleanup and the list of live handles, while a lock on the owner file shows other
 * processes that an instance is in use.
 */
#include "services/extensions/runtime_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/runtime.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/real_path.h"
#include "platform/unique_fd.h"
#include "services/db/resource_identity.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/extensions/mapping_diagnostics.h"
#include "services/extensions/resource_timing.h"
#include "services/extensions/runtime_fingerprint.h"

namespace corvane::services::extensions {
namespace fs = std::filesystem;
using Phase = ResourcePreparationPhase;

namespace {

// Lies in the instance folder beside the view root, so it is not part of the view a run sees.
constexpr std::string_view kOwnerFile = ".owner";
constexpr std::string_view kInstancePrefix = "view-";

// Removals that must finish whatever happens to the step that asked for them.
StepStatus remove_tree(const fs::path& path) {
  // A local object that no other code can reach, so nobody can cancel it.
  RuntimeWork never_cancelled;
  return remove_tree_cancellable(path, never_cancelled);
}

std::string name_text(const fs::path& p) { return from_utf8_lossy(p.filename().native()); }

// One process-wide lock per kind of publication, and the views folders already cleaned.
RuntimeResourceMutex& global_view_lock() {
  static RuntimeResourceMutex m;
  return m;
}
RuntimeResourceMutex& cleanup_lock() {
  static RuntimeResourceMutex m;
  return m;
}
std::set<std::string>& cleaned_folders() {  // guarded by cleanup_lock()
  static std::set<std::string> s;
  return s;
}

// Removes what a failed build left in its staging folder; a failed removal is only reported.
void discard_staging_view(const fs::path& staging, const fs::path& views_root, RuntimeWork& work) {
  // Works under the caller's `work`, so a cancelled one may end the removal early; the
  // StagingViewGuard in publish_runtime_view then takes what is left.
  if (auto removed = remove_tree_cancellable(staging, work); !removed) {
    (void)mapping_failure_report(current_diagnostic_context(),
                                 MappingFailureContext{{staging, views_root}, std::nullopt, "cleanup"},
                                 std::move(removed).error());
  }
}

// Owns a staging folder; releasing it removes whatever is still there.
class StagingViewGuard {
 public:
  explicit StagingViewGuard(fs::path path) : path_(std::move(path)) {}
  ~StagingViewGuard() {
    // After a successful rename the staging path no longer exists and there is nothing to remove.
    if (!path_entry_exists(path_)) return;
    // Runs without the caller's cancellation, so a cancelled step does not leave its staging
    // folder for that reason. A destructor cannot return the failure, so it goes to the report.
    if (auto removed = remove_tree(path_); !removed) {
      (void)mapping_failure_report(current_diagnostic_context(),
                                   MappingFailureContext{{path_}, std::nullopt, "cleanup"},
                                   std::move(removed).error());
    }
  }
  // A copy would remove the same folder a second time, or while the other guard still needs it.
  StagingViewGuard(const StagingViewGuard&) = delete;
  StagingViewGuard& operator=(const StagingViewGuard&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using ResourceLabel = std::optional<std::pair<std::string, std::string>>;

// Records the failure under the current diagnostic context and gives back the error to return.
// Callers that put (void) in front record it and carry on.
StepError report(std::string stage, std::vector<fs::path> paths, ResourceLabel resource, StepError e) {
  return mapping_failure_report(current_diagnostic_context(),
                                MappingFailureContext{std::move(paths), std::move(resource), std::move(stage)},
                                std::move(e));
}

// Makes the links <staging>/.claude/<kind>/<id> and then the marker. On an error the partly filled
// folder is left for publish_runtime_view to discard.
StepStatus fill_runtime_view(const std::vector<RuntimeResourceRef>& skills,
                             const std::vector<RuntimeResourceRef>& plugins, const ViewSources& sources,
                             const fs::path& staging, const fs::path& views_root, RuntimeWork& work) {
  if (work.cancelled()) return report("cancel", {staging}, std::nullopt, cancelled_step());
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return report("view_container", {staging}, std::nullopt, StepError::os("Failed to create " + staging.string(), ec.value()));
  struct Kind {
    std::string name;
    const std::vector<RuntimeResourceRef>* list;
    const WalkedFolders* walked;
  };
  for (const auto& [kind, list, walked] : {Kind{"skills", &skills, &sources.skills},
                                           Kind{"plugins", &plugins, &sources.plugins}}) {
    // An empty kind gets no folder; build_session_runtime_view allows for that by testing whether
    // the folder exists.
    if (list->empty()) continue;
    // The kind's folder is made and opened once; every link of the kind lands through it.
    const fs::path folder = staging / ".claude" / kind;
    fs::create_directories(folder, ec);
    if (ec) return report("view_container", {staging}, std::nullopt, StepError::os("Failed to create " + folder.string(), ec.value()));
    // O_NOFOLLOW refuses a link standing in for the folder, and the descriptor stays with the
    // opened folder even if its name is changed meanwhile.
    platform::UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder_fd.valid())
      return report("view_container", {staging}, std::nullopt, StepError::os("Failed to open " + folder.string(), errno));
    // Slots are matched to refs by index, so they count only when both lists have the same length.
    // With an empty walked list each folder is resolved here.
    const bool known_folders = walked->size() == list->size();
    for (std::size_t i = 0; i < list->size(); ++i) {
      const RuntimeResourceRef& r = (*list)[i];
      ResourceLabel label = std::make_pair(kind, r.id);
      if (work.cancelled()) return report("cancel", {staging}, label, cancelled_step());
      // Repeats the check of publish_runtime_view right before the id becomes a file name.
      if (Status valid = db::validate_runtime_resource_id(r.id); !valid)
        return report("resource_identity", {staging}, label, StepError(std::move(valid).error()));
      if (!r.storage_path)
        return report("source_resolution", {staging}, label,
                      StepError(Error::plain("Enabled runtime resource has no storage path")));
      const fs::path storage(*r.storage_path);
      // A folder the digest has just resolved and found a directory is not resolved and read
      // again; any other is checked here.
      fs::path canonical = known_folders ? (*walked)[i] : fs::path();
      if (canonical.empty()) {
        canonical = platform::real_path(storage, ec);
        if (ec)
          return report("source_resolution", {storage, staging}, label,
                        StepError::os("Runtime resource is unavailable: " + storage.string(), ec.value()));
        // The resolved path has no links in it, so if lstat finds one the path was changed after
        // resolving, and the directory test refuses it.
        struct stat st {};
        if (::lstat(canonical.c_str(), &st) != 0)
          return report("source_resolution", {storage, canonical, staging}, label,
                        StepError::os("Failed to read metadata of " + canonical.string(), errno));
        if (!S_ISDIR(st.st_mode))
          return report("source_resolution", {storage, canonical, staging}, label,
                        StepError(Error::plain("Enabled runtime resource storage is not a directory")));
      }
      const fs::path destination = folder / r.id;
      if (auto linked = link_resolved_resource(canonical, folder_fd.get(), destination); !linked)
        return report("link_create", {storage, canonical, destination, staging}, label,
                      std::move(linked).error());
      work.add_nodes(1);
      work.mark_progress();
    }
  }
  if (work.cancelled()) return report("cancel", {staging, views_root}, std::nullopt, cancelled_step());
  // Must stay the last step: view_is_ready looks at nothing but the marker, so an earlier one
  // would let an unfinished view pass as complete.
  if (auto marked = write_ready_marker(staging); !marked)
    return report("marker_write", {staging, views_root}, std::nullopt, std::move(marked).error());
  return {};
}

// Called once the view is in place, so a failed cleanup is reported and the caller still gets its
// view. The project views folder is kept by name because it would otherwise be removed as an
// unknown entry of views_root.
void clean_stale_global_views(const fs::path& views_root, const fs::path& view, RuntimeWork& work) {
  if (auto cleaned = clean_stale_views(views_root, view, {std::string(kProjectViewsFolder)}, work); !cleaned)
    (void)report("cleanup", {views_root, view}, std::nullopt, std::move(cleaned).error());
}

}  // namespace

// ---- shared -----------------------------------------------------------------------------------

StepError cancelled_step() { return StepError(RuntimeWork::cancelled_error()); }

// Byte order with letter case kept, unlike the case-blind order used for the digests: "Beta" comes
// before "alpha" here.
void sort_by_name(std::vector<fs::path>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
}

StepStatus write_ready_marker(const fs::path& view) {
  const fs::path marker = view / kReadyMarker;
  // An existing marker is emptied and written again; where the name is a link, O_NOFOLLOW makes
  // the open fail.
  platform::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return StepError::os("Failed to write " + marker.string(), errno);
  constexpr std::string_view kReady = "ready";
  if (::write(fd.get(), kReady.data(), kReady.size()) != static_cast<ssize_t>(kReady.size()))
    return StepError::os("Failed to write " + marker.string(), errno);
  return {};
}

// Tests that the marker is a regular file and does not read its text. An error, such as a missing
// view, counts as not ready.
bool view_is_ready(const fs::path& view) {
  std::error_code ec;
  return fs::is_regular_file(view / kReadyMarker, ec);
}

// Placed under views_root beside the final view, since a rename cannot cross file systems. The
// fresh id keeps two builders apart.
fs::path new_staging_path(const fs::path& views_root) { return views_root / (".staging-" + new_uuid_v4()); }

// Completes at most one pass per views folder in a process. A failed or cancelled pass is not
// recorded, so the next call starts over.
StepStatus clean_stale_views(const fs::path& views_root, const fs::path& keep,
                             const std::vector<std::string>& keep_names, RuntimeWork& work) {
  if (work.cancelled()) return cancelled_step();
  std::error_code ec;
  fs::create_directories(views_root, ec);
  if (ec) return StepError::os("Failed to create " + views_root.string(), ec.value());
  // Two spellings of one folder share a key this way; if resolving fails, the path serves as
  // given.
  const fs::path canonical = fs::canonical(views_root, ec);
  const std::string key = (ec ? views_root : canonical).string();

  auto timing = start_stage_timing(Phase::cleanup_lock);
  auto lock = lock_runtime_resource_mutex(work, cleanup_lock());
  if (!lock) return std::move(lock).error();
  std::move(timing).complete();
  // Tested under the lock, so a second caller that waited for a running pass finds it done.
  if (cleaned_folders().count(key) != 0) return {};

  auto stage = start_stage_timing(Phase::cleanup);
  auto entries = read_dir_cancellable(work, views_root);
  if (!entries) return std::move(entries).error();
  // Linux paths are compared as they are: component by component, letter case kept.
  for (const auto& entry : *entries) {
    if (work.cancelled()) return cancelled_step();
    const std::string name = name_text(entry);
    if (entry == keep || std::find(keep_names.begin(), keep_names.end(), name) != keep_names.end()) continue;
    // The first failed removal ends the pass and leaves the folder unrecorded.
    if (auto removed = remove_tree_cancellable(entry, work); !removed) return std::move(removed).error();
  }
  // Recorded only after the loop has gone through all entries.
  cleaned_folders().insert(key);
  std::move(stage).complete();
  return {};
}

// ---- the general view -------------------------------------------------------------------------

StepResult<fs::path> publish_runtime_view(const std::vector<RuntimeResourceRef>& skills,
                                          const std::vector<RuntimeResourceRef>& plugins,
                                          const fs::path& views_root, const std::string& name,
                                          RuntimeWork& work, const ViewSources& sources) {
  // Timed apart from the mapping, so waiting for another publisher does not show up as mapping
  // time.
  auto lock_timing = start_stage_timing(Phase::global_lock);
  // Held until the return, so this process publishes one general view at a time. The cleanup below
  // takes cleanup_lock() while this one is held; code that took them the other way round could
  // deadlock.
  auto lock = lock_runtime_resource_mutex(work, global_view_lock());
  if (!lock) return report("view_lock", {views_root}, std::nullopt, std::move(lock).error());
  std::move(lock_timing).complete();

  auto stage = start_stage_timing(Phase::global_mapping);
  std::error_code ec;
  fs::create_directories(views_root, ec);
  if (ec)
    return report("view_container", {views_root}, std::nullopt,
                  StepError::os("Failed to create " + views_root.string(), ec.value()));

  // Identity pass: a refusal reaches the caller with its own text, the report carries the code.
  // Each id's case key is made once and looked up, not compared with every earlier id: the
  // pairwise form cost more than all the links of a large view together.
  for (const auto& [kind, list] : {std::pair<std::string, const std::vector<RuntimeResourceRef>*>{"skill", &skills},
                                   {"plugin", &plugins}}) {
    // One map per kind: a skill and a plugin may share an id, because their links land in
    // different folders.
    std::unordered_map<std::u32string, std::size_t> first_with_key;
    first_with_key.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& r = (*list)[i];
      ResourceLabel label = std::make_pair(kind, r.id);
      if (work.cancelled()) return report("cancel", {views_root}, label, cancelled_step());
      if (Status valid = db::validate_runtime_resource_id(r.id); !valid) {
        (void)report("resource_identity", {views_root}, label,
                     StepError(Error::bare("RUNTIME_RESOURCE_INVALID_ID")));
        return StepError(std::move(valid).error());
      }
      // try_emplace leaves an existing entry alone, so `earlier` holds the index of the first id
      // with this key. If the ids at 0 and 3 have the same key, the error names those two.
      auto [earlier, fresh] = first_with_key.try_emplace(db::runtime_id_case_key(r.id), i);
      if (fresh) continue;
      (void)report("resource_identity", {views_root}, label,
                   StepError(Error::bare("RUNTIME_RESOURCE_MAPPING_CONFLICT")));
      return StepError(db::mapping_conflict_error(kind, (*list)[earlier->second].id, r.id));
    }
  }

  const fs::path view = views_root / name;
  // publish_global_view_step puts both digests in the name, so a ready view of that name was built
  // for the same metadata and is used as it is. The test follows the identity pass, so bad ids are
  // refused even when the view exists.
  if (view_is_ready(view)) {
    std::move(stage).complete();
    clean_stale_global_views(views_root, view, work);
    return view;
  }
  // Created before the first step that can leave files in it, so each return below also passes
  // through its destructor.
  StagingViewGuard staging(new_staging_path(views_root));
  if (auto filled = fill_runtime_view(skills, plugins, sources, staging.path(), views_root, work); !filled) {
    discard_staging_view(staging.path(), views_root, work);
    return std::move(filled).error();
  }
  // The lock above does not reach other processes, so the view may have appeared while this one
  // was being filled.
  if (view_is_ready(view)) {  // another publisher finished first
    discard_staging_view(staging.path(), views_root, work);
    std::move(stage).complete();
    return view;
  }
  if (path_entry_exists(view)) {  // a leftover without its marker
    // rename_no_replace needs the name to be free, and a folder without its marker cannot be used
    // as a view.
    if (auto removed = remove_tree_cancellable(view, work); !removed) {
      auto e = report("old_view_replace", {view, views_root}, std::nullopt, std::move(removed).error());
      discard_staging_view(staging.path(), views_root, work);
      return e;
    }
  }
  // The last point where a cancellation prevents publishing; after the rename the view is visible.
  if (work.cancelled()) {
    auto e = report("cancel", {staging.path(), view, views_root}, std::nullopt, cancelled_step());
    discard_staging_view(staging.path(), views_root, work);
    return e;
  }
  // The filled folder gets its final name in one step, marker included, so the name does not show
  // a half-built view.
  if (auto renamed = rename_no_replace(staging.path(), view); !renamed) {
    // Another process published the same view between the check and the rename: theirs stays.
    if (renamed.error().os_error == EEXIST && view_is_ready(view)) {
      discard_staging_view(staging.path(), views_root, work);
      std::move(stage).complete();
      return view;
    }
    auto e = report("view_publish", {staging.path(), view, views_root}, std::nullopt, std::move(renamed).error());
    discard_staging_view(staging.path(), views_root, work);
    return e;
  }
  std::move(stage).complete();
  // Runs after the rename and outside the mapping stage, so old views go only once the new one is
  // in place.
  clean_stale_global_views(views_root, view, work);
  return view;
}

StepResult<GlobalViewResult> publish_global_view_step(const DiagnosticContext& context,
                                                      RuntimeResourceSet set, const fs::path& views_root,
                                                      RuntimeWork& work) {
  ScopedDiagnosticContext scope(context);
  if (work.cancelled()) return cancelled_step();
  // Filtering comes before hashing, so a resource whose folder is gone drops out of the digest and
  // does not fail the link step.
  auto retained = retain_existing_resource_dirs(std::move(set), work);
  if (!retained) return std::move(retained).error();
  set = std::move(*retained);

  auto hash_timing = start_stage_timing(Phase::global_hash);
  ViewSources sources;
  // The walk also collects the folders it resolved, one slot per ref, which spares
  // fill_runtime_view from resolving them again.
  auto skills_digest = compute_skill_resource_hash(set, work, context, &sources.skills);
  if (!skills_digest) return std::move(skills_digest).error();
  auto plugins_digest = compute_resource_hash(set.plugins, work, context, &sources.plugins);
  if (!plugins_digest) return std::move(plugins_digest).error();
  std::move(hash_timing).complete();

  // Legacy project skills count in the digest; project views serve them, not the general view.
  if (!set.legacy_project_skill_ids.empty()) {
    // Refs and walked folders move together, because fill_runtime_view pairs them by index. With
    // skills A, B, C and B legacy, C moves from 2 to 1 and `kept` ends at 2.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < set.skills.size(); ++i) {
      if (set.legacy_project_skill_ids.count(set.skills[i].id) != 0) continue;
      // Avoids moving an element onto itself, which may leave a string or path without its value.
      if (kept != i) {
        set.skills[kept] = std::move(set.skills[i]);
        sources.skills[kept] = std::move(sources.skills[i]);
      }
      ++kept;
    }
    // Cuts off the tail, whose elements were moved from or are legacy.
    set.skills.resize(kept);
    sources.skills.resize(kept);
  }
  record_connection_diagnostic(context, "resource_scale",
                               nlohmann::json{{"plugins", set.plugins.size()}, {"skills", set.skills.size()}});
  // Changed metadata gives another name, so a changed set gets a new view and the published one is
  // not edited in place.
  const std::string name = std::string(kGeneralViewPrefix) + *skills_digest + "-" + *plugins_digest;
  auto view = publish_runtime_view(set.skills, set.plugins, views_root, name, work, sources);
  if (!view) return std::move(view).error();
  work.mark_progress();
  // Returns an error although the view is already published; a later call with the same digests
  // finds it ready.
  if (work.cancelled()) return cancelled_step();
  return GlobalViewResult{std::move(*view), std::move(*skills_digest), std::move(*plugins_digest)};
}

// ---- a run's own view ---------------------------------------------------------------------------

namespace {

RuntimeResourceMutex& live_views_lock() {
  static RuntimeResourceMutex m;
  return m;
}
// Weak pointers, so the list does not keep a view alive after its last user lets go.
std::vector<std::weak_ptr<RuntimeViewHandle>>& live_views() {  // guarded by live_views_lock()
  static std::vector<std::weak_ptr<RuntimeViewHandle>> v;
  return v;
}

// The gate before a folder is removed by release_runtime_view or the sweep: it must be named
// "view-" plus a valid UUID and lie directly in ".runtime-links". A folder
// ".runtime-links/view-old" does not pass.
bool is_instance_folder(const fs::path& dir) {
  const std::string name = name_text(dir);
  if (!name.starts_with(kInstancePrefix)) return false;
  if (name_text(dir.parent_path()) != ".runtime-links") return false;
  auto id = Uuid::parse(std::string_view(name).substr(kInstancePrefix.size()));
  return id.ok();
}

// Compares whole components, not text: /a/bc is not within /a/b, while /a/b is within itself.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// Does nothing for a path that is not an instance folder. It runs at the end of a handle's life,
// where nobody can take an error, so a failed removal is reported.
void release_runtime_view(const DiagnosticContext& context, const fs::path& instance_dir) {
  if (!is_instance_folder(instance_dir)) return;
  ScopedDiagnosticContext scope(context);
  if (auto removed = remove_tree(instance_dir); !removed)
    (void)runtime_view_failure_report(context, "cleanup", std::move(removed).error());
}

RuntimeViewHandle::~RuntimeViewHandle() {
  // The closure may run after the handle is gone, so it owns copies of the paths and takes over
  // the leases and the owner lock.
  auto release = [context = context_, instance = instance_dir_, leases = std::move(leases_),
                  owner = std::move(owner_)]() mutable {
    release_runtime_view(context, instance);
    leases.clear();  // the leases end once the links are gone
    // Let go last, so a sweep in another process that tries the owner file during the removal
    // finds it locked.
    owner.reset();
  };
  // The removal is file work: it goes to the blocking pool, never onto the releasing thread.
  // Refused at shut-down, the closure is dropped: the owner lock ends with it, and the next
  // start sweeps the folder.
  if (runtime_) {
    (void)runtime_->post_blocking(std::move(release));
    return;
  }
  // Without a Runtime the removal runs right here, on the thread that drops the handle.
  release();
}

// Gives the link paths in the run's own view, not the source folders, in the name order of the
// selection.
std::vector<fs::path> RuntimeViewHandle::plugin_folders() const {
  std::vector<fs::path> out;
  for (const auto& r : selected_)
    if (r.kind == "plugins") out.push_back(view_root_ / ".claude" / r.kind / r.name);
  return out;
}

// Sources are resolved and leased before the instance folder is made, so a bad source is found
// before there is anything to undo. `runtime` may be null; the handle then removes its folder on
// the releasing thread.
StepResult<std::shared_ptr<RuntimeViewHandle>> build_session_runtime_view(Runtime* runtime,
                                                                          const fs::path& source_view,
                                                                          const fs::path& links_root,
                                                                          RuntimeWork& work) {
  const DiagnosticContext context = current_diagnostic_context();
  auto stage_timing = start_stage_timing(Phase::instance_mapping, context);
  auto fail = [&](std::string_view stage, StepError e) {
    return runtime_view_failure_report(context, stage, std::move(e));
  };
  if (work.cancelled()) return fail("cancel", cancelled_step());
  std::error_code ec;
  // Resolved because is_within compares it with resolved targets, component by component.
  const fs::path source = fs::canonical(source_view, ec);
  if (ec) return fail("source_resolution", StepError::os("Failed to resolve " + source_view.string(), ec.value()));
  fs::create_directories(links_root, ec);
  if (ec) return fail("view_container", StepError::os("Failed to create " + links_root.string(), ec.value()));
  // The parent serves as the configuration root below, from which the temporary roots are built.
  if (!links_root.has_parent_path()) return StepError(Error::plain("Runtime view parent missing"));
  const fs::path config_root = fs::canonical(links_root.parent_path(), ec);
  if (ec) return fail("source_resolution", StepError::os("Failed to resolve " + links_root.parent_path().string(), ec.value()));
  if (!source.has_filename()) return StepError(Error::plain("Runtime view has no name"));

  const fs::path instance = links_root / (std::string(kInstancePrefix) + new_uuid_v4());
  // Keeps the last name of the source: a view X becomes <links_root>/view-<id>/X.
  const fs::path view_root = instance / source.filename();
  const std::vector<fs::path> temporary_roots = {config_root / ".runtime-views", config_root / ".expert-runtime",
                                                 config_root / ".runtime-frozen", config_root / ".runtime-links"};

  std::vector<SelectedResource> selected;
  std::size_t kind_folders_read = 0;
  for (const char* kind : {"skills", "plugins"}) {
    const fs::path folder = source / ".claude" / kind;
    if (!path_entry_exists(folder)) continue;
    auto entries = read_dir_cancellable(work, folder);
    if (!entries) return fail("selected_resources", std::move(entries).error());
    ++kind_folders_read;
    // Makes the selection, and with it plugin_folders, independent of the directory's listing
    // order.
    sort_by_name(*entries);
    for (const auto& entry : *entries) {
      if (work.cancelled()) return fail("cancel", cancelled_step());
      // Follows the chain to the final folder, so the run's link does not pass through the source
      // view and still works when that view is removed.
      const fs::path target = fs::canonical(entry, ec);
      if (ec) return fail("source_resolution", StepError::os("Failed to resolve " + entry.string(), ec.value()));
      // A target inside the source view or a temporary root is refused, so a run's links do not
      // lead into another view.
      const bool temporary = is_within(target, source) ||
                             std::any_of(temporary_roots.begin(), temporary_roots.end(),
                                         [&](const fs::path& root) { return is_within(target, root); });
      if (temporary) return fail("source_resolution", StepError(Error::plain(std::string(kTemporarySource))));
      selected.push_back(SelectedResource{name_text(entry), kind, target});
      work.add_metadata_reads(1);
      work.mark_progress();
    }
  }

  std::vector<ResourceLease> leases;
  std::set<fs::path> leased;
  for (const auto& r : selected) {
    if (work.cancelled()) return fail("cancel", cancelled_step());
    // Taken before any link exists; the handle then holds the leases until its links are gone.
    auto taken = lease_source_and_ancestors(r.source, leased);
    if (!taken) return fail("source_lease", std::move(taken).error());
    for (auto& l : *taken) leases.push_back(std::move(l));
    work.mark_progress();
  }

  std::shared_ptr<RuntimeViewHandle> handle(new RuntimeViewHandle());
  // Filled in before anything is created on disk, because the destructor needs these paths to
  // clean up after a failure.
  handle->runtime_ = runtime;
  handle->context_ = context;
  handle->instance_dir_ = instance;
  handle->view_root_ = view_root;
  handle->selected_ = selected;
  handle->leases_ = std::move(leases);
  // From here on a failure drops the handle, which removes the instance folder.
  {
    auto lock = lock_runtime_resource_mutex(work, live_views_lock());
    if (!lock) return fail("view_lock", std::move(lock).error());
    auto& views = live_views();
    // Dropping expired entries at each build keeps the list from growing with past runs. The lock
    // ends with this block, before the file work starts.
    std::erase_if(views, [](const std::weak_ptr<RuntimeViewHandle>& w) { return w.expired(); });
    views.push_back(handle);
  }
  fs::create_directories(view_root, ec);
  if (ec) return fail("view_container", StepError::os("Failed to create " + view_root.string(), ec.value()));
  // Held for the life of the handle. The sweep removes an instance only if it can get this lock,
  // and passes over a folder that has no owner file yet. Both an error and an empty result count
  // as failure here.
  auto owner = platform::FileLock::try_acquire(instance / kOwnerFile);
  if (!owner || !*owner)
    return fail("view_container", StepError(Error::plain("Failed to lock " + (instance / kOwnerFile).string())));
  handle->owner_ = std::move(**owner);

  // The selection comes kind by kind: each kind's folder is made and opened once. The sources
  // are final folders resolved above and leased, so they are linked as they stand.
  std::string open_kind;
  platform::UniqueFd kind_fd;
  for (const auto& r : selected) {
    if (work.cancelled()) return fail("cancel", cancelled_step());
    const fs::path folder = view_root / ".claude" / r.kind;
    // All skills come before all plugins in `selected`, so this branch runs at most twice.
    // Assigning kind_fd replaces the descriptor of the previous kind.
    if (r.kind != open_kind) {
      fs::create_directories(folder, ec);
      if (ec) return fail("link_create", StepError::os("Failed to create " + folder.string(), ec.value()));
      kind_fd = platform::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!kind_fd.valid()) return fail("link_create", StepError::os("Failed to open " + folder.string(), errno));
      open_kind = r.kind;
    }
    // Resolving proved that the path exists, not that it is a directory.
    if (!fs::is_directory(r.source, ec))
      return fail("link_create", StepError(Error::plain("Runtime resource is not a directory: " + r.source.string())));
    if (auto linked = link_resolved_resource(r.source, kind_fd.get(), folder / r.name); !linked)
      return fail("link_create", std::move(linked).error());
    work.add_nodes(1);
    work.mark_progress();
  }
  if (work.cancelled()) return fail("cancel", cancelled_step());
  // Goes into view_root, not the instance folder, so view_is_ready works on a run's view as on the
  // general one.
  if (auto marked = write_ready_marker(view_root); !marked) return fail("view_publish", std::move(marked).error());
  // The two zeros are constants: the loop above links each folder as a whole and does not read or
  // copy what is inside.
  record_connection_diagnostic_unredacted(context, "runtime_view_links",
                                          nlohmann::json{{"resourceContentBytesCopied", 0},
                                                         {"resourceInternalEntriesRead", 0},
                                                         {"selectedResources", selected.size()},
                                                         {"skeletonDirectoriesRead", kind_folders_read},
                                                         {"sourceLeaseFiles", handle->lease_count()}});
  std::move(stage_timing).complete();
  return handle;
}

// If the lock cannot be taken, the list is empty. The returned pointers keep their views alive, so
// the folders stay until the caller drops them.
std::vector<std::shared_ptr<RuntimeViewHandle>> live_runtime_views() {
  RuntimeWork work;
  std::vector<std::shared_ptr<RuntimeViewHandle>> out;
  auto lock = lock_runtime_resource_mutex(work, live_views_lock());
  if (!lock) return out;
  for (const auto& w : live_views())
    if (auto h = w.lock()) out.push_back(std::move(h));
  return out;
}

// Returns how many folders were removed. If links_root is missing or cannot be read, `ec` is set,
// the loop does not start and the result is 0.
std::size_t sweep_orphaned_runtime_views(const fs::path& links_root) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(links_root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!is_instance_folder(dir)) continue;
    const fs::path owner_file = dir / kOwnerFile;
    if (!path_entry_exists(owner_file)) continue;  // still being built, or not ours to judge
    // `owner` stays locked through the removal, so a second sweep skips this folder.
    auto owner = platform::FileLock::try_acquire(owner_file);
    if (!owner || !*owner) continue;  // a live process holds it
    // A failure is logged and not counted, and the sweep goes on with the next folder.
    if (auto gone = remove_tree(dir); !gone) {
      spdlog::warn("Failed to remove orphaned runtime view error={}", gone.error().full_text());
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace corvane::services::extensions
