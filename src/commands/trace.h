// Trace commands: the window reads a session's trace — a page of rows going back in time
// (trace_list), one row with its payload and effective context (trace_get_detail), and the
// row that stands for a tool call (trace_locate_call). Read-only; each runs one read as a
// job on the database thread and answers one JSON value or one error text (the database's
// own words, or kTraceDetailMissing). A session without rows reads as an empty trace.
//
// The *_with functions hold the whole behaviour and take the Database directly, so they can
// be driven without an application state; the command handlers only supply state.db.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
}

namespace corvane::commands {

inline constexpr const char* kTraceDetailMissing = "调用轨迹详情不存在";
inline constexpr std::int64_t kTracePageMaxLimit = 200;

// 200 when absent; 0 reads as 1; larger values are capped at 200.
std::int64_t effective_trace_limit(std::optional<std::uint64_t> limit);

Task<Result<nlohmann::json>> trace_list_with(std::shared_ptr<services::Database> db,
                                             const nlohmann::json& args);
Task<Result<nlohmann::json>> trace_get_detail_with(std::shared_ptr<services::Database> db,
                                                   const nlohmann::json& args);
Task<Result<nlohmann::json>> trace_locate_call_with(std::shared_ptr<services::Database> db,
                                                    const nlohmann::json& args);

CommandTask trace_list(AppState& state, const CommandContext& ctx,
                            const nlohmann::json& args);
CommandTask trace_get_detail(AppState& state, const CommandContext& ctx,
                                  const nlohmann::json& args);
CommandTask trace_locate_call(AppState& state, const CommandContext& ctx,
                                   const nlohmann::json& args);

}  // namespace corvane::commands
