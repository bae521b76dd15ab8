// The window rules of a context transition, over what the agent reports of a session's native
// context (NativeContextFacts, the "corvane/inspect_context" answer):
//
//   transition_window_needed   whether a move from one window to another calls for a transition
//                              at all: the target is within 100000..999999 tokens and below the
//                              source (a window of 1000000 never does)
//   verify_source_budget       whether the facts describe the source selection and add up:
//                              the same model (both ids trimmed, then normalize_model_id), the
//                              provider capacity equal to the selection's, 1 <= effective <=
//                              native capacity, an output reserve, a maintenance reserve of at
//                              least 12000, and history + both reserves within the provider
//                              capacity
//   context_budget_fits        whether the history fits a window: the window within
//                              100000..1000000, a native capacity, and
//                              max(output reserve, 32768) + history + max(maintenance reserve,
//                              12000) <= min(native capacity, window)
//   facts_from_usage           the facts of an agent that reports its context only in the
//                              standard form (endpoints::ContextUsage): the endpoint's window
//                              for the model as provider capacity, the agent's own window as
//                              native and effective capacity, the least reserves, no threshold
//   history_fits               whether the history fits a window of any size: the budget rule's
//                              sum without its window range (the ordinary switch's question)
//
// Every sum is unsigned 64-bit; one that overflows never fits. The rules never fail: facts that
// are inconsistent or incomplete give false. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "services/endpoints/context_capacity.h"

namespace corvane::services::compaction {

inline constexpr std::uint64_t kBudgetMinWindow = 100000;
inline constexpr std::uint64_t kBudgetMaxWindow = 1000000;
// The largest target window that still calls for a transition.
inline constexpr std::uint64_t kTransitionMaxWindow = 999999;
inline constexpr std::uint64_t kLeastOutputReserve = 32768;
inline constexpr std::uint64_t kLeastMaintenanceReserve = 12000;

bool transition_window_needed(std::uint64_t target_capacity, std::uint64_t source_capacity);
bool verify_source_budget(const endpoints::NativeContextFacts& facts,
                          const endpoints::ContextSelection& source);
bool context_budget_fits(const endpoints::NativeContextFacts& facts, std::uint64_t window);
// `configured_window` none: the agent's window stands for the endpoint's; a usage without
// either has no capacity, and nothing fits it.
endpoints::NativeContextFacts facts_from_usage(const endpoints::ContextUsage& usage,
                                               std::optional<std::uint64_t> configured_window);
bool history_fits(const endpoints::NativeContextFacts& facts, std::uint64_t window);

}  // namespace corvane::services::compaction
