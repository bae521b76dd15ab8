// Reports a failed step of a runtime view on the diagnostic timeline without its paths and
// resource ids: one "operation_error" record whose texts have every path and quoted id of the
// step replaced by a placeholder (and then pass the redactor), with details that name paths
// and ids only by short fingerprints; and the error the failed step returns instead.
//
// Two forms: the mapping failure report of the general and project views (source
// "global_runtime_view") and the shorter report of a run's own view (source "runtime_view").
// Reporting never fails towards the step. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/diagnostics/diagnostic_context.h"
#include "services/extensions/view_fs.h"

namespace corvane::services::extensions {

inline constexpr std::string_view kMappingPlaceholder = "[RESOURCE_PATH_OR_ID]";

struct MappingFailureContext {
  std::vector<std::filesystem::path> paths;  // in the order the step gives them
  std::optional<std::pair<std::string, std::string>> resource;  // kind, id
  std::string stage;  // "view_lock", "view_container", "resource_identity", ...
};

// The paths of the context (as given, with "\" as "/", without a leading "\\?\") and the
// quoted forms of the resource id, longest first, replaced by the placeholder; then the
// redactor; then the first 1024 characters.
std::string sanitize_mapping_text(const MappingFailureContext& context, std::string_view text);

// The details of a mapping failure: errorChain (at most 8 sanitized messages), ioKind,
// osError, pathSummaries ({ref, depth} per path), resourceKind, resourceRef.
nlohmann::json mapping_failure_details(const MappingFailureContext& context,
                                       const StepError& error);

// Records the failure (source "global_runtime_view", phase the stage) and returns
// "RUNTIME_RESOURCE_MAPPING_FAILED: <stage>: <sanitized full text>" over the step's error.
StepError mapping_failure_report(const DiagnosticContext& diagnostics,
                                 const MappingFailureContext& context, StepError error);

// Records the failure of a run's view step (source "runtime_view": the redacted full text and
// ioKind/osError) and returns "RUNTIME_VIEW_FAILED: <stage>" over the step's error.
StepError runtime_view_failure_report(const DiagnosticContext& diagnostics, std::string_view stage,
                                      StepError error);

}  // namespace corvane::services::extensions
