/*
 * Keeps one context slot per thread and one counter per process. A scope object copies the old
 * slot value into itself before overwriting the slot, and its destructor copies it back, so nested
 * scopes must end in reverse order of creation.
 */
#include "services/diagnostics/diagnostic_context.h"

#include <atomic>

namespace corvane::services {
namespace {

thread_local DiagnosticContext t_context;
std::atomic<std::uint64_t> g_diagnostic_sequence{1};

nlohmann::json number_or_null(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json DiagnosticContext::to_json() const {
  return {{"batch", number_or_null(batch)},
          {"instance", number_or_null(instance)},
          {"generation", number_or_null(generation)}};
}

std::uint64_t next_diagnostic_sequence() {
  // The atomic add alone keeps the numbers distinct; relaxed order synchronises no other memory.
  return g_diagnostic_sequence.fetch_add(1, std::memory_order_relaxed);
}

const DiagnosticContext& current_diagnostic_context() { return t_context; }

ScopedDiagnosticContext::ScopedDiagnosticContext(const DiagnosticContext& context)
    : previous_(t_context) {
  t_context = context;
}

ScopedDiagnosticContext::~ScopedDiagnosticContext() { t_context = previous_; }

}  // namespace corvane::services
