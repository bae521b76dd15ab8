// chat_execution_recover: the user's check of a run left unfinished.
//
//   chat_execution_recover {session_id, run_id, revision, finish_incomplete} -> ExecutionView
//
// The recovery itself is services/run_store/execution_recovery.h; this reads the arguments,
// hands it the application's services and time limits, and answers the view.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/error.h"
#include "core/task.h"
#include "services/run_store/execution_recovery.h"

namespace corvane::commands {

// The application's services and time limits ("execution_recovery.*" in AppState::timeouts).
services::run_store::RecoveryContext recovery_context(AppState& state);

Task<Result<nlohmann::json>> chat_execution_recover_with(
    const services::run_store::RecoveryContext& ctx, const nlohmann::json& args);

CommandTask chat_execution_recover(AppState& state, const CommandContext& ctx,
                                   const nlohmann::json& args);

}  // namespace corvane::commands
