// The window's view of a session's runtime reload.
//
//   chat_runtime_reload_status  session_id  -> {"generation", "status", "error"}
//   chat_runtime_reload_retry   session_id  -> null | "ACP_RELOAD_NOT_REQUIRED: ..."
//
// Both hold the connection pool's lock for their one pool call only. The status always
// answers: a session the pool holds no reload entry for reads "ready" with the generation of
// its runtime, or the pool's current reload generation.
#pragma once

#include <nlohmann/json.hpp>

#include "acp/ledger/reload_state.h"
#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask chat_runtime_reload_status(AppState& state, const CommandContext& ctx,
                                            const nlohmann::json& args);
CommandTask chat_runtime_reload_retry(AppState& state, const CommandContext& ctx,
                                           const nlohmann::json& args);

}  // namespace corvane::commands
