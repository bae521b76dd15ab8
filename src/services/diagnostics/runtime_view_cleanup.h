// Removes the folder of a per-run runtime view when its last holder lets it go. Links inside
// are removed, never followed. A failure is recorded on the diagnostic timeline under the
// view's context ("operation_error", source "runtime_view", phase "cleanup"), never returned.
// Blocks the calling thread: call it from the blocking pool.
#pragma once

#include <filesystem>

#include "services/diagnostics/diagnostic_context.h"

namespace corvane::services {

void cleanup_runtime_view_dir(const DiagnosticContext& context,
                              const std::filesystem::path& directory);

// The name the diagnostic records give an OS error number ("PermissionDenied", ...).
std::string_view io_error_kind_name(int os_error);

}  // namespace corvane::services
