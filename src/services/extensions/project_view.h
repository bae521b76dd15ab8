// A project's runtime view: every entry of the general view plus the project's own skills (a
// project skill replaces a general one of the same name), published like the general view in
// the "projects" folder of the views folder as "project-<digest>". The digest covers the
// canonical project and general view paths and, per project skill, its name, folder and the
// names, sizes and modification times of what it holds (".git", "node_modules" and links left
// out; no content is read), so an unchanged project reuses its view and any change makes a new
// one. A project without skills gets no view.
//
// Blocking (listings, metadata, links): run it on the blocking pool. Thread-safe: publications
// of project views are serialised by one process-wide lock, polled and given up on
// cancellation.
#pragma once

#include <filesystem>
#include <optional>

#include "services/diagnostics/diagnostic_context.h"
#include "services/extensions/runtime_work.h"
#include "services/extensions/view_fs.h"

namespace corvane::services::extensions {

inline constexpr std::string_view kProjectViewPrefix = "project-";
inline constexpr std::string_view kGlobalViewUnavailable = "Global runtime extension view is unavailable";

// The view's path, or none when the project has no skills (the project views of earlier
// processes are then removed).
StepResult<std::optional<std::filesystem::path>> publish_project_runtime_view(
    const std::filesystem::path& project, const std::filesystem::path& general_view,
    const std::filesystem::path& projects_root, RuntimeWork& work);

// The same with `context` installed on the calling thread, the work's progress stamped after.
StepResult<std::optional<std::filesystem::path>> publish_project_view_step(
    const DiagnosticContext& context, const std::filesystem::path& project,
    const std::filesystem::path& general_view, const std::filesystem::path& projects_root,
    RuntimeWork& work);

}  // namespace corvane::services::extensions
