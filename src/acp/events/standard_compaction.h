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
// instead (from the recorded shapes, tests/fixtures/installed-agent/compaction.json):
//   "in_progress"        started
//   first "completed"    succeeded (the request's result)
//   second "completed"   boundary without counts, then fence without a verified skip (the agent
//                        repeats "completed" when the compacted context is in place)
//   "failed"             failed with the agent's `error` as reason, then fence
//   "cancelled"          interrupted (which closes the operation)
// An operation still open when its turn ends is fenced by close_open(): with a single
// "completed" its installation stays unverified, never claimed.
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

  // The notices (`_meta.corvaneCompaction` objects) for one update, stamped `observed_at`.
  std::vector<nlohmann::json> map(const protocol::CompactionUpdate& update,
                                  std::string_view observed_at);
  // Fences for every operation not yet closed; called when the turn that saw them ends.
  std::vector<nlohmann::json> close_open(std::string_view observed_at);

 private:
  struct Operation {
    std::string compaction_id;
    std::string operation_id;
    std::string mode;
    std::uint64_t generation = 0;
    int completed = 0;
    bool fenced = false;
  };
  Operation* find(std::string_view compaction_id);
  Operation& open(const std::string& compaction_id);
  nlohmann::json notice(const Operation& op, nlohmann::json event, std::string_view observed_at);

  std::mutex mutex_;
  std::vector<Operation> operations_;
  std::optional<std::string> manual_operation_;
  bool manual_taken_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t sequence_ = 0;
};

}  // namespace corvane::acp::events
