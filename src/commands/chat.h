// The chat commands of the window that need no agent connection:
//   chat_session_features  {}                 -> {queue, manualCompaction, steering} (sync)
//   write_diag_log         {line}             -> null; appends to the private diagnostic log
//   chat_history           {session_id}       -> [Message], oldest first; unknown session: []
//                                                (answered as pre-written JSON text)
//   chat_save_message      {message, run_lease?, input_selection?} -> null
// Errors are answered as one text (services/chat_dispatch documents each road's texts).
// The handlers only read arguments and hand the work to the services.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
}
namespace corvane::services::chat_dispatch {
class UsageUploadFlight;
}

namespace corvane::commands {

// The answer of chat_history for a session as the JSON text that goes on the wire.
Task<Result<std::string>> chat_history_with(std::shared_ptr<services::Database> db,
                                            std::string session_id);

Result<nlohmann::json> chat_session_features(AppState& state, const CommandContext& ctx,
                                             const nlohmann::json& args);
CommandTask write_diag_log(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
TextCommandTask chat_history(AppState& state, const CommandContext& ctx,
                                  const nlohmann::json& args);
CommandTask chat_save_message(AppState& state, const CommandContext& ctx,
                                   const nlohmann::json& args);

}  // namespace corvane::commands
