/*
 * Decides by arithmetic on reported token counts whether a session's context can move to another
 * window. facts_from_usage fills in the facts for an agent that reports only its usage, and the
 * checks weigh history plus two reserves against a capacity. verify_source_budget takes the
 * reported reserves as they are, whereas history_fits raises low ones to the least values.
 */
#include "services/compaction/context_transition_budget.h"

#include <algorithm>
#include <optional>

#include "core/text.h"
#include "services/endpoints/model_catalog.h"

namespace corvane::services::compaction {
namespace {

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  // An overflowing sum becomes none, since a wrapped one would look small and pass the checks.
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  auto ab = add(a, b);
  if (!ab) return std::nullopt;
  return add(*ab, c);
}

// Agents report the model with surrounding blanks now and then; the "[1m]" marker of a long
// window is not part of the model's identity.
std::string same_model_key(std::string_view id) { return endpoints::normalize_model_id(trim(id)); }

}  // namespace

bool transition_window_needed(std::uint64_t target_capacity, std::uint64_t source_capacity) {
  return target_capacity >= kBudgetMinWindow && target_capacity <= kTransitionMaxWindow &&
         target_capacity < source_capacity;
}

bool verify_source_budget(const endpoints::NativeContextFacts& f,
                          const endpoints::ContextSelection& source) {
  if (same_model_key(f.model) != same_model_key(source.model_id)) return false;
  if (f.provider_capacity != source.capacity) return false;
  // Together these bounds also rule out a native capacity of 0.
  if (f.effective_capacity < 1 || f.effective_capacity > f.native_capacity) return false;
  if (f.output_reserve == 0) return false;
  if (f.maintenance_reserve < kLeastMaintenanceReserve) return false;
  auto need = add(f.maintenance_reserve, f.output_reserve, f.total_tokens);
  // With a provider capacity of 200000 and reserves of 12000 and 32768, a history of up to 155232
  // passes.
  return need && *need <= f.provider_capacity;
}

bool context_budget_fits(const endpoints::NativeContextFacts& f, std::uint64_t window) {
  if (window < kBudgetMinWindow || window > kBudgetMaxWindow) return false;
  return history_fits(f, window);
}

bool history_fits(const endpoints::NativeContextFacts& f, std::uint64_t window) {
  if (f.native_capacity == 0) return false;
  auto need = add(std::max(f.output_reserve, kLeastOutputReserve), f.total_tokens,
                  std::max(f.maintenance_reserve, kLeastMaintenanceReserve));
  // The smaller limit counts. With a native capacity of 200000, a window of 128000 and the least
  // reserves, a history of 70000 needs 114768 and fits, while 90000 needs 134768 and does not.
  return need && *need <= std::min(f.native_capacity, window);
}

endpoints::NativeContextFacts facts_from_usage(const endpoints::ContextUsage& usage,
                                               std::optional<std::uint64_t> configured_window) {
  endpoints::NativeContextFacts f;
  f.model = usage.model;
  f.total_tokens = usage.used;
  f.provider_capacity = configured_window.value_or(usage.window);
  // A stored turn names no window: the endpoint's is then the only one known.
  f.native_capacity = usage.window != 0 ? usage.window : f.provider_capacity;
  f.effective_capacity = f.native_capacity;
  f.output_reserve = kLeastOutputReserve;
  f.maintenance_reserve = kLeastMaintenanceReserve;
  return f;
}

}  // namespace corvane::services::compaction
