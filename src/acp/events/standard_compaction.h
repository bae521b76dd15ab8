// StandardCompactionReports: the standard `compaction_update` of an agent that answers the
// client capability `session.compaction` (the agent Corvane installs), read as the compaction
// notices that an agent announcing `corvaneCompaction` sends under `_meta.corvaneCompaction`, so
// that both reach the one compaction path of the notification handler.
//
// One value per connection. It numbers what it reports itself: each new `compactionId` opens an
// operation of the next generation, and every notice takes the next source sequence. A
// compaction that starts while a native compaction turn is open (begin_manual) is that turn's
// operation: it takes the turn's operation id and the mode "manual"; any other is "auto", under
// the operation id "acp-compaction:" followed by the agent's `compactionId`.
//
// The standard form carries no token counts, no boundary of its own and no fence. What is used
// instead (from the recorded shapes, tests/fixtures/installed-agent/compaction*.json):
//   "in_progress"        started
//   first "completed"    succeeded (the request's result)
//   second "completed"   boundary, then fence without a verified skip (the agent repeats
//                        "completed" when the compacted context is in place); both wait for the
//                        next `usage_update`, which the agent sends right after it with the
//                        compacted size
//   "failed"             failed with the agent's `error` as reason, then fence
//   "cancelled"          interrupted (which closes the operation)
// The boundary's counts are the connection's own figures: before, the `used` of the last
// `usage_update` seen before the compaction started; after, the `used` of the first one after it
// ended (a 0, which the agent sends when it lacks the size, counts as none). Every
// `usage_update` of the connection is passed to usage() in stream order.
// An operation still open when its turn ends is fenced by close_open(): with a single
// "completed" its installation stays unverified, never claimed; one waiting for its figure gets
// its boundary without the after count.
//
// A manual turn that the agent answered normally without reporting any compaction (it says
// "No messages to compact" as text) is closed by end_manual_unreported() as succeeded with a
// verified skip: nothing was compacted and the context is the one it was.
//
// Thread safety: the members lock; the session worker is the only caller in practice.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/protocol/session_update.h"

namespace corvane::acp::events {

inline constexpr std::string_view kStandardCompactionIdPrefix = "acp-compaction:";

class StandardCompactionReports {
 public:
  // A native compaction turn for `operation_id` is open: its first reported compaction is it.
  void begin_manual(std::string operation_id);
  void end_manual();
  // The notices that settle the open manual turn's operation as "nothing to compact", when the
  // agent reported no compaction in it; none when it did (or no manual turn is open).
  std::vector<nlohmann::json> end_manual_unreported(std::string_view observed_at);

  // The notices (`_meta.corvaneCompaction` objects) for one update, stamped `observed_at`.
  // `run_id`: the run of the turn the update arrived in (empty between turns); a compaction
  // belongs to the run it started in, whenever its later notices come.
  std::vector<nlohmann::json> map(const protocol::CompactionUpdate& update,
                                  std::string_view observed_at, std::string_view run_id = {});
  // The run an operation's compaction started in; empty for one between turns, a manual one or
  // an unknown id.
  std::string run_of(std::string_view operation_id);
  // The connection's context figure: the notices of an operation that waited for it.
  std::vector<nlohmann::json> usage(std::uint64_t used, std::string_view observed_at);
  // Fences for every operation not yet closed; called when the turn that saw them ends. A turn
  // that failed (the agent died, or went silent) ended them unfinished: `interrupted` closes
  // each as interrupted instead of leaving its outcome unknown.
  std::vector<nlohmann::json> close_open(std::string_view observed_at, bool interrupted = false);

 private:
  struct Operation {
    std::string compaction_id;
    std::string operation_id;
    std::string mode;
    std::string run_id;
    std::uint64_t generation = 0;
    int completed = 0;
    bool fenced = false;
    // The second "completed" was seen: the boundary waits for the agent's next figure.
    bool awaiting_figure = false;
    std::optional<std::uint64_t> before_tokens;
  };
  // The boundary and the fence of an operation whose compacted context is in place.
  void close_installed(Operation& op, std::optional<std::uint64_t> after, std::string_view observed_at,
                       std::vector<nlohmann::json>& out);
  Operation* find(std::string_view compaction_id);
  Operation& open(const std::string& compaction_id, std::string_view run_id);
  nlohmann::json notice(const Operation& op, nlohmann::json event, std::string_view observed_at);

  std::mutex mutex_;
  std::vector<Operation> operations_;
  std::optional<std::string> manual_operation_;
  bool manual_taken_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t sequence_ = 0;
  // The `used` of the connection's last `usage_update`.
  std::optional<std::uint64_t> last_used_;
};

}  // namespace corvane::acp::events
