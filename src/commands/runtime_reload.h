// The window's view of a session's runtime reload.
//
//   chat_runtime_reload_status  session_id  -> {"generation", "status", "error"}
//   chat_runtime_reload_retry   session_id  -> null | "ACP_RELOAD_NOT_REQUIRED: ..."
//   runtime_reload_summary      {}          -> {"desiredGeneration", "appliedGeneration",
//                                               "status", "lastError"}
//
// The summary is the global reload status the settings show: "pending", "reloading",
// "applied", "failed" or "degraded", with the last round's error ("部分会话配置更新失败，请在
// 对应会话重试" when a session failed).
//
// Both hold the connection pool's lock for their one pool call only. The status always
// answers: a session the pool holds no reload entry for reads "ready" with the generation of
// its runtime, or the pool's current reload generation.
#pragma once

#include <nlohmann/json.hpp>

#include "acp/connection/reload_state.h"
#include "app/dispatcher.h"

namespace corvane::commands {

app::CommandTask chat_runtime_reload_status(app::AppState& state, const app::CommandContext& ctx,
                                            const nlohmann::json& args);
app::CommandTask chat_runtime_reload_retry(app::AppState& state, const app::CommandContext& ctx,
                                           const nlohmann::json& args);
app::CommandTask runtime_reload_summary(app::AppState& state, const app::CommandContext& ctx,
                                        const nlohmann::json& args);

// The global reload record in its window form.
nlohmann::ordered_json runtime_reload_summary_json(const acp::ReloadRecord& record);

}  // namespace corvane::commands
