// The runtime views an agent run sees its skills and plugins through: folders laid out like an
// agent configuration root (".claude/skills/<id>", ".claude/plugins/<id>"), each entry a
// symbolic link to the resource's storage folder, so nothing is ever copied.
//
// - The general view holds every enabled skill and plugin of the registry. It lives in the views
//   folder (".runtime-views" of the agent configuration root), is named by the digests of what it
//   shows ("general-scope-v1-<skills>-<plugins>"), is built in a ".staging-<uuid>" sibling, gets
//   its ".ready" marker last and becomes visible by one rename that never replaces a finished
//   view of a concurrent publisher. A published view is never changed; the first publication of
//   a process removes the views of earlier processes (everything but the new view and
//   "projects").
// - A run's own view ("view-<uuid>" in ".runtime-links") links the final storage folders of a
//   published view's entries and holds shared source leases on them and every ancestor, so no
//   uninstall or re-install replaces a folder the running agent sees. The folder goes when the
//   last reference to its handle does: the removal is handed to the blocking pool, never done on
//   the releasing thread. Each view folder also holds an owner lock, so a start-up sweep removes
//   the views of a process that died without releasing them and leaves those of a live one.
//
// Failures: publication steps report once (source "global_runtime_view") and answer
// "RUNTIME_RESOURCE_MAPPING_FAILED: <stage>: …" (identity refusals keep their own text); per-run
// steps report (source "runtime_view") and answer "RUNTIME_VIEW_FAILED: <stage>".
//
// Every function here blocks on file calls: run it on the blocking pool. Thread-safe: the
// process-wide locks are polled (5 ms) and given up when the step's work is cancelled.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/extensions/runtime_resources.h"
#include "services/extensions/runtime_work.h"
#include "services/extensions/source_leases.h"
#include "services/extensions/view_fs.h"

namespace corvane {
class Runtime;
}

namespace corvane::services::extensions {

inline constexpr std::string_view kGeneralViewPrefix = "general-scope-v1-";
inline constexpr std::string_view kProjectViewsFolder = "projects";
inline constexpr std::string_view kReadyMarker = ".ready";
inline constexpr std::string_view kTemporarySource =
    "RUNTIME_VIEW_TEMPORARY_SOURCE: selected resource does not resolve to a final source";

// ---- shared by the general and the project views ----------------------------------------------

// kWorkCancelled as a step error.
StepError cancelled_step();
// Sorts listed entries by their file names, byte by byte.
void sort_by_name(std::vector<std::filesystem::path>& entries);
// Writes the ".ready" marker ("ready", no line end) into `view`.
StepStatus write_ready_marker(const std::filesystem::path& view);
// True when `view`/.ready is a regular file (links followed).
bool view_is_ready(const std::filesystem::path& view);
// A fresh ".staging-<uuid>" path in `views_root`.
std::filesystem::path new_staging_path(const std::filesystem::path& views_root);

// Removes every entry of `views_root` but `keep` and the entries named in `keep_names`, once
// per folder and process (a failed pass is tried again by the next one).
StepStatus clean_stale_views(const std::filesystem::path& views_root,
                             const std::filesystem::path& keep,
                             const std::vector<std::string>& keep_names, RuntimeWork& work);

// ---- the general view -------------------------------------------------------------------------

struct GlobalViewResult {
  std::filesystem::path view;
  std::string skills_digest;
  std::string plugins_digest;
};

// The canonical folders of the two lists as their digests walked them (runtime_fingerprint.h),
// entry for entry; a list of another length, or an empty entry, is resolved and checked anew.
struct ViewSources {
  WalkedFolders skills;
  WalkedFolders plugins;
};

// Publishes `name` in `views_root` from the two lists (ids checked, each linked to its canonical
// storage folder); an existing ready view is reused as it is. Its path.
StepResult<std::filesystem::path> publish_runtime_view(const std::vector<RuntimeResourceRef>& skills,
                                                       const std::vector<RuntimeResourceRef>& plugins,
                                                       const std::filesystem::path& views_root,
                                                       const std::string& name, RuntimeWork& work,
                                                       const ViewSources& sources = {});

// The whole step with `context` on the calling thread: the set trimmed to existing folders, the
// two digests, the legacy project skills left out of the view (they still count in the skills
// digest), the view published.
StepResult<GlobalViewResult> publish_global_view_step(const DiagnosticContext& context,
                                                      RuntimeResourceSet set,
                                                      const std::filesystem::path& views_root,
                                                      RuntimeWork& work);

// ---- a run's own view ---------------------------------------------------------------------------

struct SelectedResource {
  std::string name;                   // the entry's name in the source view
  std::string kind;                   // "skills" or "plugins"
  std::filesystem::path source;       // canonical final storage folder
};

// The agent client hands a handle to a run's configuration as one of its views
// (endpoints::RuntimeView); the handle itself knows nothing of that configuration.
class RuntimeViewHandle final {
 public:
  ~RuntimeViewHandle();
  std::filesystem::path root() const { return view_root_; }
  // The plugin folders inside root() (".claude/plugins/<id>"), in the view's order.
  std::vector<std::filesystem::path> plugin_folders() const;

  const std::filesystem::path& instance_dir() const { return instance_dir_; }
  const std::vector<SelectedResource>& selected() const { return selected_; }
  std::size_t lease_count() const { return leases_.size(); }

 private:
  friend StepResult<std::shared_ptr<RuntimeViewHandle>> build_session_runtime_view(
      Runtime*, const std::filesystem::path&, const std::filesystem::path&, RuntimeWork&);
  RuntimeViewHandle() = default;
  Runtime* runtime_ = nullptr;  // where the release runs; null: on the releasing thread
  DiagnosticContext context_;
  std::filesystem::path instance_dir_;
  std::filesystem::path view_root_;
  std::vector<SelectedResource> selected_;
  std::vector<ResourceLease> leases_;
  std::optional<platform::FileLock> owner_;
};

// Builds a run's view of `source_view` in `links_root`. `runtime` (may be null: tests) is where
// the view's folder is removed once the handle is released.
StepResult<std::shared_ptr<RuntimeViewHandle>> build_session_runtime_view(
    Runtime* runtime, const std::filesystem::path& source_view,
    const std::filesystem::path& links_root, RuntimeWork& work);

// Removes a released view's instance folder (only a "view-<uuid>" entry of a folder named
// ".runtime-links"; anything else is left alone) and reports a failure with stage "cleanup".
void release_runtime_view(const DiagnosticContext& context, const std::filesystem::path& instance_dir);

// The views of this process that are still alive (weak references; dead ones dropped).
std::vector<std::shared_ptr<RuntimeViewHandle>> live_runtime_views();

// Removes the "view-*" folders of `links_root` whose owner lock is free (their process is gone).
// The number removed; failures are logged and skipped.
std::size_t sweep_orphaned_runtime_views(const std::filesystem::path& links_root);

}  // namespace corvane::services::extensions
