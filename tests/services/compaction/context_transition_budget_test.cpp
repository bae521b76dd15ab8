// The window rules of a context transition at their boundaries: when a move calls for a
// transition, whether the agent's facts describe the source, and whether a history fits a window.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "services/compaction/context_transition_budget.h"

namespace corvane::services::compaction {
namespace context_transition_budget_test {

using endpoints::ContextSelection;
using endpoints::NativeContextFacts;
// The largest 64-bit count. The overflow cases build on it, so that a sum lands exactly on the
// limit or just past it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Two conditions must hold together: the target is smaller than the source, and it lies within
// 100000 to 999999. 64000 from 200000 and 1000000 from 2000000 are both smaller, yet need no
// transition, because they fall outside that range.
TEST(TransitionWindow, OnlyASmallerTargetOf100000To999999Tokens) {
  struct Case {
    std::uint64_t target;
    std::uint64_t source;
    bool needed;
  };
  // Equal windows count as no move: 199999 from 200000 is needed, 200000 from 200000 is not. The
  // upper bound here excludes 1000000, while context_budget_fits below still accepts a window of
  // 1000000.
  for (const Case& c : std::vector<Case>{
           {99999, 200000, false},
           {100000, 200000, true},
           {199999, 200000, true},
           {200000, 200000, false},
           {300000, 200000, false},
           {999999, 1000000, true},
           {1000000, 2000000, false},
           {64000, 200000, false},
       }) {
    EXPECT_EQ(transition_window_needed(c.target, c.source), c.needed) << c.target << " from " << c.source;
  }
}

// A report that passes every source rule, so a case that changes one field fails for that field
// alone. The sum is 150000 + 32000 + 13000 = 195000, which leaves 5000 of the 200000 provider
// capacity.
NativeContextFacts facts() {
  NativeContextFacts f;
  f.model = "sonnet";
  f.provider_capacity = 200000;
  f.total_tokens = 150000;
  f.native_capacity = 200000;
  f.effective_capacity = 180000;
  f.output_reserve = 32000;
  f.maintenance_reserve = 13000;
  return f;
}

// The facts hold when the model matches the selection after blanks and marker are dropped, the
// provider capacity equals the selection's, the effective capacity lies between 1 and the native
// one, the output reserve is not zero, the maintenance reserve is at least 12000, and history plus
// both reserves stays within the provider capacity.
TEST(SourceBudget, FactsMustDescribeTheSourceAndAddUp) {
  const ContextSelection source{"e1", "sonnet", 200000, std::string(64, 'a')};
  struct Case {
    const char* name;
    // Takes the selection as well as the facts, since some cases must move both capacities
    // together to get past the equality check.
    std::function<void(NativeContextFacts&, ContextSelection&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"as reported", [](auto&, auto&) {}, true},
      {"the model with blanks and the long-window marker",
       [](NativeContextFacts& f, auto&) { f.model = "  sonnet[1m] "; }, true},
      {"the selection with the marker", [](auto&, ContextSelection& s) { s.model_id = "sonnet[1m]"; }, true},
      {"the marker in capitals", [](NativeContextFacts& f, auto&) { f.model = "sonnet[1M]"; }, true},
      {"another model", [](NativeContextFacts& f, auto&) { f.model = "haiku"; }, false},
      {"a model that only starts alike", [](NativeContextFacts& f, auto&) { f.model = "sonnet-2"; }, false},
      {"provider capacity one token short", [](NativeContextFacts& f, auto&) { f.provider_capacity = 199999; },
       false},
      {"provider capacity one token over", [](NativeContextFacts& f, auto&) { f.provider_capacity = 200001; },
       false},
      {"no effective capacity", [](NativeContextFacts& f, auto&) { f.effective_capacity = 0; }, false},
      {"effective capacity of 1", [](NativeContextFacts& f, auto&) { f.effective_capacity = 1; }, true},
      {"effective equal to native", [](NativeContextFacts& f, auto&) { f.effective_capacity = 200000; }, true},
      {"effective above native", [](NativeContextFacts& f, auto&) { f.effective_capacity = 200001; }, false},
      {"no output reserve", [](NativeContextFacts& f, auto&) { f.output_reserve = 0; }, false},
      {"an output reserve of 1", [](NativeContextFacts& f, auto&) { f.output_reserve = 1; }, true},
      {"a maintenance reserve of 11999", [](NativeContextFacts& f, auto&) { f.maintenance_reserve = 11999; },
       false},
      {"a maintenance reserve of 12000", [](NativeContextFacts& f, auto&) { f.maintenance_reserve = 12000; },
       true},
      {"history and reserves exactly the provider capacity",
       [](NativeContextFacts& f, auto&) { f.total_tokens = 200000 - 32000 - 13000; }, true},
      {"one token more", [](NativeContextFacts& f, auto&) { f.total_tokens = 200000 - 32000 - 13000 + 1; },
       false},
      {"a sum that overflows",
       [](NativeContextFacts& f, ContextSelection& s) {
         // Provider and selection capacity rise together; if they differed, the case would be
         // refused for the mismatch and would never test the sum.
         f.provider_capacity = kMax;
         s.capacity = kMax;
         f.native_capacity = kMax;
         // Adding the reserves of 32000 and 13000 gives kMax + 1, which wraps to 0 in unsigned
         // arithmetic. An unchecked sum would look tiny and pass, so the addition itself has to
         // detect the overflow.
         f.total_tokens = kMax - 32000 - 12999;
       },
       false},
      {"the largest sum that does not",
       [](NativeContextFacts& f, ContextSelection& s) {
         f.provider_capacity = kMax;
         s.capacity = kMax;
         f.native_capacity = kMax;
         // One token less than the case above: the sum is exactly kMax, equal to the provider
         // capacity, and equality is allowed.
         f.total_tokens = kMax - 32000 - 13000;
       },
       true},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so no change carries over to the next one.
    NativeContextFacts f = facts();
    ContextSelection s = source;
    c.change(f, s);
    EXPECT_EQ(verify_source_budget(f, s), c.holds) << c.name;
  }
}

// The window must lie within 100000 to 1000000. The output reserve counts as at least 32768 and
// the maintenance reserve as at least 12000, and history plus reserves must stay within the
// smaller of the window and the native capacity.
TEST(ContextBudget, HistoryWithTheLeastReservesWithinTheSmallerWindow) {
  struct Case {
    const char* name;
    std::function<void(NativeContextFacts&)> change;
    std::uint64_t window;
    bool fits;
  };
  // Clears history and reserves, so that only the least reserves remain in the sum.
  auto empty = [](NativeContextFacts& f) {
    f.total_tokens = 0;
    f.output_reserve = 0;
    f.maintenance_reserve = 0;
  };
  const std::vector<Case> cases = {
      {"40000 after compaction into 100000",
       [](NativeContextFacts& f) { f.total_tokens = 40000; }, 100000, true},
      {"150000 into 100000", [](NativeContextFacts&) {}, 100000, false},
      {"a window of 99999", [](NativeContextFacts& f) { f.total_tokens = 0; }, 99999, false},
      {"a window of 100000", [](NativeContextFacts& f) { f.total_tokens = 0; }, 100000, true},
      {"a window of 1000000",
       [](NativeContextFacts& f) {
         f.total_tokens = 0;
         // Raised above both windows tested, so that the native capacity bounds neither this case
         // nor the next and only the window range decides.
         f.native_capacity = 2000000;
       },
       1000000, true},
      {"a window of 1000001",
       [](NativeContextFacts& f) {
         f.total_tokens = 0;
         f.native_capacity = 2000000;
       },
       1000001, false},
      {"no native capacity", [](NativeContextFacts& f) { f.native_capacity = 0; }, 100000, false},
      {"no reserves still counts 32768 + 12000: native 44768",
       [&](NativeContextFacts& f) {
         empty(f);
         // 0 + 32768 + 12000 = 44768, so an empty history just fits; one token less of native
         // capacity, in the next case, does not hold the reserves.
         f.native_capacity = 44768;
       },
       100000, true},
      {"native 44767",
       [&](NativeContextFacts& f) {
         empty(f);
         f.native_capacity = 44767;
       },
       100000, false},
      {"an output reserve of 1000 counts as 32768",
       [](NativeContextFacts& f) {
         f.output_reserve = 1000;
         f.maintenance_reserve = 12000;
         // A history of 55232. With the output reserve raised from 1000 to 32768 the sum is
         // exactly 100000.
         f.total_tokens = 100000 - 32768 - 12000;
       },
       100000, true},
      {"one token more with it",
       [](NativeContextFacts& f) {
         f.output_reserve = 1000;
         f.maintenance_reserve = 12000;
         f.total_tokens = 100000 - 32768 - 12000 + 1;
       },
       100000, false},
      {"larger reserves count as reported",
       [](NativeContextFacts& f) {
         f.output_reserve = 40000;
         f.maintenance_reserve = 20000;
         // Both reserves exceed their minimums and are used unchanged: 40000 + 20000 leaves 40000
         // tokens for history.
         f.total_tokens = 100000 - 60000;
       },
       100000, true},
      {"the native capacity below the window bounds it",
       [](NativeContextFacts& f) {
         f.native_capacity = 120000;
         // The history is 75000, and with 32768 + 13000 the sum is 120768. That is within the
         // window of 150000 but over the native 120000, so the smaller bound refuses it.
         f.total_tokens = 120000 - 32000 - 13000;
         f.output_reserve = 32768;
       },
       150000, false},
      {"exactly the native capacity below the window",
       [](NativeContextFacts& f) {
         f.native_capacity = 120000;
         f.output_reserve = 32768;
         f.total_tokens = 120000 - 32768 - 13000;
       },
       150000, true},
      {"a sum that overflows",
       [](NativeContextFacts& f) {
         f.native_capacity = kMax;
         // The reported output reserve of 32000 counts as 32768, so the sum is kMax + 1001 and
         // would wrap to 1000.
         f.total_tokens = kMax - 32768 - 11999;
       },
       1000000, false},
      {"an output reserve that overflows alone",
       [](NativeContextFacts& f) {
         f.native_capacity = kMax;
         // The reserve is already at the limit, so adding the history of 150000 overflows before
         // the maintenance reserve matters.
         f.output_reserve = kMax;
       },
       1000000, false},
  };
  for (const Case& c : cases) {
    NativeContextFacts f = facts();
    c.change(f);
    EXPECT_EQ(context_budget_fits(f, c.window), c.fits) << c.name;
  }
}


// An agent that reports only its standard usage: the endpoint's window is the provider
// capacity (so the source check compares like with like), the agent's own bounds the budget,
// and a stored turn, which names no window, has the endpoint's alone. The facts then pass the
// same rules; below 100000 only the sum counts.
TEST(UsageFacts, TheEndpointsWindowAndTheAgentsBoundTheSameRules) {
  struct Case {
    const char* name;
    // Model, tokens used and the agent's window; a window of 0 means that none was named.
    endpoints::ContextUsage usage;
    std::optional<std::uint64_t> configured;
    // The expected provider capacity is the configured window, or the agent's when none is
    // configured. The expected native capacity is the agent's window, or the configured one when
    // the agent names none.
    std::uint64_t provider, native;
  };
  const std::vector<Case> cases = {
      {"a live report", {"sonnet", 2643, 200000}, 200000, 200000, 200000},
      {"the agent grants less than the endpoint", {"sonnet", 2643, 150000}, 200000, 200000, 150000},
      {"a model the endpoint does not list", {"other", 2643, 180000}, std::nullopt, 180000, 180000},
      {"a stored turn", {"sonnet", 2643, 0}, 200000, 200000, 200000},
      {"neither window", {"sonnet", 2643, 0}, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    const NativeContextFacts f = facts_from_usage(c.usage, c.configured);
    EXPECT_EQ(f.model, c.usage.model) << c.name;
    EXPECT_EQ(f.total_tokens, 2643u) << c.name;
    EXPECT_EQ(f.provider_capacity, c.provider) << c.name;
    EXPECT_EQ(f.native_capacity, c.native) << c.name;
    // Usage carries no separate effective figure, so it equals the native capacity, and the
    // threshold stays unset.
    EXPECT_EQ(f.effective_capacity, c.native) << c.name;
    EXPECT_FALSE(f.threshold.has_value()) << c.name;
  }
  // The marker is on the selection only, while the reports say plain "sonnet"; the model
  // comparison has to ignore it here too.
  const ContextSelection source{"e1", "sonnet[1m]", 200000, std::string(64, 'a')};
  EXPECT_TRUE(verify_source_budget(facts_from_usage({"sonnet", 122000, 200000}, 200000), source));
  EXPECT_FALSE(verify_source_budget(facts_from_usage({"haiku", 122000, 200000}, 200000), source));
  EXPECT_FALSE(verify_source_budget(facts_from_usage({"sonnet", 160000, 200000}, 200000), source));
  // With neither window known the provider capacity is 0, which cannot equal the source's 200000.
  EXPECT_FALSE(verify_source_budget(facts_from_usage({"sonnet", 2643, 0}, std::nullopt), source));
  // The history of 122000 fits the source but is alone larger than the target window.
  EXPECT_FALSE(context_budget_fits(facts_from_usage({"sonnet", 122000, 200000}, 200000), 100000));
  EXPECT_TRUE(context_budget_fits(facts_from_usage({"sonnet", 2643, 200000}, 200000), 100000));

  // 64000 - 32768 - 12000 = 19232 tokens of history fit a 64k window, and no more; the agent's
  // window bounds it as the budget rule does.
  EXPECT_TRUE(history_fits(facts_from_usage({"sonnet", 19232, 200000}, 200000), 64000));
  EXPECT_FALSE(history_fits(facts_from_usage({"sonnet", 19233, 200000}, 200000), 64000));
  // The sum is still 64000, but the agent's own window of 60000 is the smaller bound.
  EXPECT_FALSE(history_fits(facts_from_usage({"sonnet", 19232, 60000}, 200000), 64000));
  // Without any known window even an empty history is refused, since the reserves have nothing to
  // fit into.
  EXPECT_FALSE(history_fits(facts_from_usage({"sonnet", 0, 0}, std::nullopt), 64000));
}

}  // namespace context_transition_budget_test
}  // namespace corvane::services::compaction
