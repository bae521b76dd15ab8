// The recovery of a maintenance record whose outcome is uncertain (chat_compaction_recover).
//
// The command checks the request (same session; a closed record is only confirmed; the user's
// revision; a streaming runtime is refused unless the user finishes the incomplete operation;
// the session must be held under the compaction's reservation key), marks the record recovery
// pending, takes the session's recovery claim and then proves that the execution that received
// "/compact" has ended before it closes the record as interrupted.
//
// On Linux the owner is the agent's process group: it is checked with check_execution_owner
// (identity = group id, boot id and leader start), and ended by force only when the user asked
// to finish the incomplete operation. A recorded Windows job name cannot be checked here and
// counts as no owner. A closed record with an operation leaves its "compaction/update" trace
// row (the operation as summary and payload), written at once. Waits: "compaction_recovery.live_wait" (3 s) for a live runtime's scope,
// "compaction_recovery.abort_wait" (8 s) after aborting it.
//
// Texts (exact): "COMPACTION_QUERY_FAILED", "COMPACTION_OWNER_MISMATCH",
// "COMPACTION_RECOVERY_STALE: 压缩状态已更新，请重新核对", "COMPACTION_STILL_RUNNING: 压缩请求仍在
// 运行，请先停止或明确结束不完整恢复", the pool's claim errors, "COMPACTION_RECOVERY_STALE: 维护状态已
// 更新，请重新核对", "RUN_RUNTIME_DISPOSAL_FAILED: 原实例未完成停止，请明确结束不完整回合",
// "RUN_RUNTIME_DISPOSAL_FAILED: 原实例尚未确认结束", "RUN_RECOVERY_OWNER_UNKNOWN: 旧记录缺少可核验
// 执行组身份", "RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复",
// "RUN_RUNTIME_DISPOSAL_FAILED: 原执行组尚未确认结束", "RUN_RUNTIME_DISPOSAL_FAILED: 执行组核对任务
// 未完成", "COMPACTION_RECOVERY_SAVE_FAILED: 收尾尚未保存，请重试核对".
#pragma once

#include <cstdint>
#include <string>

#include "core/task.h"
#include "services/run_records/compaction_records.h"

namespace corvane::commands {

struct AppState;

inline constexpr const char* kCompactionRecoveryStale = "COMPACTION_RECOVERY_STALE: 压缩状态已更新，请重新核对";
inline constexpr const char* kCompactionMaintenanceStale = "COMPACTION_RECOVERY_STALE: 维护状态已更新，请重新核对";
inline constexpr const char* kCompactionStillRunning =
    "COMPACTION_STILL_RUNNING: 压缩请求仍在运行，请先停止或明确结束不完整恢复";
inline constexpr const char* kCompactionLiveNotStopped = "RUN_RUNTIME_DISPOSAL_FAILED: 原实例未完成停止，请明确结束不完整回合";
inline constexpr const char* kCompactionProbeIncomplete = "RUN_RUNTIME_DISPOSAL_FAILED: 执行组核对任务未完成";
inline constexpr const char* kCompactionRecoverySaveFailed = "COMPACTION_RECOVERY_SAVE_FAILED: 收尾尚未保存，请重试核对";

Task<Result<services::compaction::CompactionMaintenanceState>> recover_compaction(
    AppState& state, std::string session_id, std::string operation_id, std::uint64_t revision,
    bool finish_incomplete);

}  // namespace corvane::commands
