/*
 * Writes two diagnostic records per preparation stage, tied together by a work id from a
 * process-wide counter. start_stage_timing builds a guard and writes "started"; after that
 * complete() or the destructor writes the closing record, and done_ sees to it that only one of
 * them does.
 */
#include "services/extensions/resource_timing.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "services/diagnostics/diagnostic_records.h"

namespace corvane::services::extensions {
namespace {

std::atomic<std::uint64_t> g_next_work_id{1};

// Rounds down, so 1,999,999 ns gives 1. A negative duration gives 0, as the cast to unsigned would
// turn it into a huge number.
std::uint64_t millis(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string_view phase_text(ResourcePreparationPhase phase) {
  // Indexed by the enum's value, so order and count must follow ResourcePreparationPhase: cleanup
  // has value 10 and picks the eleventh text.
  static constexpr std::array<std::string_view, 14> kTexts = {
      "snapshot",          "enabled_resources", "global_hash",     "global_mapping",
      "global_lock",       "project_discovery", "project_hash",    "project_mapping",
      "project_lock",      "instance_mapping",  "cleanup",         "cleanup_lock",
      "mcp_config",        "endpoint_config"};
  return kTexts[static_cast<std::size_t>(phase)];
}

ResourceTimingGuard::ResourceTimingGuard(ResourcePreparationPhase phase, DiagnosticContext context)
    : context_(std::move(context)),
      started_(SteadyClock::now()),
      work_id_(g_next_work_id.fetch_add(1)),
      phase_(phase) {}

ResourceTimingGuard::ResourceTimingGuard(ResourceTimingGuard&& other) noexcept
    : context_(other.context_),
      started_(other.started_),
      work_id_(other.work_id_),
      phase_(other.phase_),
      done_(other.done_) {
  // Silences the source, whose destructor would otherwise write "unfinished" for a stage that goes
  // on in the new guard.
  other.done_ = true;
}

ResourceTimingGuard::~ResourceTimingGuard() {
  if (!done_) record("unfinished");
}

void ResourceTimingGuard::complete() && {
  if (done_) return;
  done_ = true;
  record("completed");
}

void ResourceTimingGuard::record(std::string_view status) const {
  nlohmann::json r = nlohmann::json::object();
  r["event"] = "resource_preparation_stage";
  r["phase"] = phase_text(phase_);
  r["work_id"] = work_id_;
  r["client_pid"] = static_cast<std::int64_t>(::getpid());
  r["status"] = status;
  r["elapsed_ms"] = millis(SteadyClock::now() - started_);
  r["timestamp_ms"] = millis(std::chrono::system_clock::now().time_since_epoch());
  emit_diagnostic_record(kAgentDiagnosticLog, context_, std::move(r));
}

ResourceTimingGuard start_stage_timing(ResourcePreparationPhase phase,
                                       const DiagnosticContext& context) {
  ResourceTimingGuard guard(phase, context);
  guard.record("started");
  return guard;
}

}  // namespace corvane::services::extensions
