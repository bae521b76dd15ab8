// Stage timing of the runtime-resource preparation: every step that prepares what an agent run
// sees (listing the enabled resources, hashing them, waiting for a view lock, building and
// publishing a view, clean-ups, mapping a run's view) writes a "resource_preparation_stage"
// record when it starts and one when it ends: "completed" when the owner completes it,
// "unfinished" when the guard goes in any other way (an error, a cancellation, a dropped
// task). The records go to the diagnostic timeline, so a report shows which stage a slow or
// failed preparation never left.
//
// A guard belongs to the code running the stage (a local, a member of a task's state); it
// moves with its owner and is never shared. Work ids come from one process-wide counter
// starting at 1, so no two stages of a process share one. Recording never waits and never
// fails towards the stage. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/timeouts.h"
#include "services/diagnostics/diagnostic_context.h"

namespace corvane::services::extensions {

enum class ResourcePreparationPhase : std::uint8_t {
  snapshot,
  enabled_resources,
  global_hash,
  global_mapping,
  global_lock,
  project_discovery,
  project_hash,
  project_mapping,
  project_lock,
  instance_mapping,
  cleanup,
  cleanup_lock,
  mcp_config,
  endpoint_config,
};

// "snapshot", "enabled_resources", ... as the phase is written in the records.
std::string_view phase_text(ResourcePreparationPhase phase);

class ResourceTimingGuard {
 public:
  ResourceTimingGuard(ResourceTimingGuard&& other) noexcept;
  ResourceTimingGuard& operator=(ResourceTimingGuard&&) = delete;
  ResourceTimingGuard(const ResourceTimingGuard&) = delete;
  ~ResourceTimingGuard();  // "unfinished" unless completed (or moved from)

  // Writes "completed"; the guard writes nothing more.
  void complete() &&;

  std::uint64_t work_id() const { return work_id_; }
  ResourcePreparationPhase phase() const { return phase_; }

 private:
  friend ResourceTimingGuard start_stage_timing(ResourcePreparationPhase,
                                                const DiagnosticContext&);
  ResourceTimingGuard(ResourcePreparationPhase phase, DiagnosticContext context);
  void record(std::string_view status) const;

  DiagnosticContext context_;
  TimePoint started_;
  std::uint64_t work_id_ = 0;
  ResourcePreparationPhase phase_;
  bool done_ = false;  // completed, or moved from
};

// Writes the "started" record of a new stage and returns its guard. The context is copied:
// pass the context of the task the stage belongs to (a blocking step gets its caller's);
// without one, the calling thread's.
ResourceTimingGuard start_stage_timing(
    ResourcePreparationPhase phase, const DiagnosticContext& context = current_diagnostic_context());

}  // namespace corvane::services::extensions
