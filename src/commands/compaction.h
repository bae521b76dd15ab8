// The compaction commands of the window. Each answers JSON text or one error text:
//   chat_compaction_supported          {session_id} -> boolean; never fails, no database work
//   chat_compaction_active             {session_id} -> CompactionMaintenanceState or null
//   chat_compaction_maintenance_state  {session_id, operation_id} -> CompactionMaintenanceState
//   chat_compaction_list               {session_id} -> [CompactionOperation], insertion order
//   chat_compaction_recover            {session_id, operation_id, revision, finish_incomplete}
//                                      -> CompactionMaintenanceState (compaction_recovery.h)
//   chat_compact                       {session_id, project_path, operation_id, instructions?}
//                                      -> CompactionMaintenanceState; the same operation id with
//                                      the same session and command text answers the stored
//                                      state and dispatches nothing (compaction_dispatch.h)
// The reads hide the database's detail behind one fixed text each, so the window can offer a
// retry; only the ownership check has its own code.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/task.h"

namespace corvane::commands {

inline constexpr const char* kCompactionActiveFailed = "COMPACTION_QUERY_FAILED: 无法读取维护状态，请重试";
inline constexpr const char* kCompactionListFailed = "COMPACTION_QUERY_FAILED: 无法读取压缩状态，请重试";
inline constexpr const char* kCompactionQueryFailed = "COMPACTION_QUERY_FAILED";

TextCommandTask chat_compaction_supported(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_compaction_active(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_compaction_maintenance_state(AppState& state, const CommandContext& ctx,
                                                  const nlohmann::json& args);
TextCommandTask chat_compaction_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
inline constexpr const char* kCompactionDisabled = "COMPACTION_DISABLED: 手动压缩入口已关闭，原生自动压缩保持不变";

TextCommandTask chat_compact(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_compaction_recover(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
