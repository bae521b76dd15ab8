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

#include "app/dispatcher.h"
#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
}
namespace corvane::services::chat_dispatch {
class UsageUploadFlight;
}

namespace corvane::commands {

// The upload flight of the state's token reporter: each round takes the sign-in snapshot and
// flushes the reporter over the state's database. Needs state.runtime; set-up stores it as
// state.usage_uploads.
std::shared_ptr<services::chat_dispatch::UsageUploadFlight> make_usage_uploads(
    app::AppState& state);

// The answer of chat_history for a session as the JSON text that goes on the wire.
Task<Result<std::string>> chat_history_with(std::shared_ptr<services::Database> db,
                                            std::string session_id);

Result<nlohmann::json> chat_session_features(app::AppState& state, const app::CommandContext& ctx,
                                             const nlohmann::json& args);
app::CommandTask write_diag_log(app::AppState& state, const app::CommandContext& ctx,
                                const nlohmann::json& args);
app::TextCommandTask chat_history(app::AppState& state, const app::CommandContext& ctx,
                                  const nlohmann::json& args);
app::CommandTask chat_save_message(app::AppState& state, const app::CommandContext& ctx,
                                   const nlohmann::json& args);

}  // namespace corvane::commands
