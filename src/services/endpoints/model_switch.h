// The capacity check that guards a model switch: whether the target model's window can take
// the conversation the session already has.
//
// A target without a known window passes; one under 64000 tokens is refused; a very large one
// (or a large one that keeps the current selection) passes without the agent; otherwise the
// live agent is asked to confirm that the history fits, and without a live agent a session
// with history is refused. A session without history has its idle or closed connection retired
// so that the next prompt starts on the new model.
//
// The connection pool is reached through SwitchPool (the pool implements it; each call runs
// under the pool's lock and never across a wait), the agent through ContextChannel, the
// database directly. The check never changes the stored selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/endpoints/context_capacity.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::endpoints {

inline constexpr std::string_view kReservationMissing = "RUN_RESERVATION_MISMATCH: 缺少会话预留";
inline constexpr std::string_view kChangedAfterReady = "RUN_INSTANCE_CHANGED: 准备完成后的原实例已变化";
inline constexpr std::string_view kChangedAfterConfirmation = "RUN_INSTANCE_CHANGED: 历史容量核对实例已变化";
inline constexpr std::string_view kChangedBeforeAnswer = "RUN_INSTANCE_CHANGED: 首条输入容量核对归属已变化";
inline constexpr std::string_view kCompactFirst =
    "CONTEXT_WINDOW_UNCONFIRMED: 请先恢复原模型并压缩历史，再切换小容量模型";
inline constexpr std::string_view kPreparationOwnerMismatch =
    "RUN_PREPARATION_OWNER_MISMATCH: 当前输入的目标选择已变化";

struct HistoryBinding {
  std::optional<std::string> agent_session_id;
  std::string endpoint_id;
  std::string model_id;
};

// What the pool reports of the session when the check starts.
struct SwitchSnapshot {
  bool keeps_current_selection = false;
  bool source_ready_or_absent = true;
  std::optional<std::uint64_t> expected_instance;
  std::optional<std::uint64_t> idle_candidate;    // an idle live connection that may be retired
  std::optional<std::uint64_t> closed_candidate;  // a live connection whose worker has ended
  bool has_ready_step = false;
  std::optional<HistoryBinding> history;
  std::optional<std::string> reservation_key;
  std::uint64_t generation = 0;
};

class SwitchPool {
 public:
  virtual ~SwitchPool() = default;
  // Reload admission (its own error) and the run reservation (kReservationMissing); then the
  // snapshot. `source_known` tells the pool whether a source selection was kept.
  virtual Task<Result<SwitchSnapshot>> begin(const std::string& session_id,
                                             const std::string& target_endpoint, bool source_known) = 0;
  // Waits for the session's runtime to be ready.
  virtual Task<Status> confirm_ready(const std::string& session_id) = 0;
  // The session still matches the snapshot (instance, reservation, generation); else `mismatch`.
  virtual Task<Status> recheck(const std::string& session_id, const SwitchSnapshot& snap,
                               std::string_view mismatch) = 0;
  // The session's live agent channel (null for a mock connection).
  virtual ContextChannel* channel(const std::string& session_id) = 0;
  virtual SwitchGuard& guard() = 0;
  // Waits (at most 15 s) for the candidate to close and checks its processes have ended.
  virtual Task<Status> retire(const std::string& session_id, std::uint64_t candidate) = 0;
  // The final check (kChangedBeforeAnswer on any difference) and, with a candidate, its removal.
  virtual Task<Result<std::optional<std::uint64_t>>> finish(const std::string& session_id,
                                                            const SwitchSnapshot& snap,
                                                            std::optional<std::uint64_t> candidate) = 0;
};

// Whether the session has history whose size must be confirmed: a stored agent session id,
// no matching preparing run for the reservation, or any trace/compaction record.
Result<bool> switch_history_required(db::Connection& conn, const std::string& session_id,
                                     const std::string& endpoint_id, const std::string& model_id,
                                     const std::optional<std::string>& reservation_key);

// Success with the instance id of a retired connection, or an error text.
Task<Result<std::optional<std::uint64_t>>> check_model_switch_capacity(
    SwitchPool& pool, Database& db, std::string session_id, std::string endpoint_id,
    std::string model_id, const Timeouts& timeouts);

}  // namespace corvane::services::endpoints
