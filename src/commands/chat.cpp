#include "commands/chat.h"

#include "acp/ledger/pool.h"
#include "commands/context/app_state.h"
#include "commands/context/feature_flags.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "services/chat_dispatch/diag_log.h"
#include "services/chat_dispatch/history.h"
#include "services/chat_dispatch/save_message.h"
#include "services/db/database.h"

namespace corvane::commands {

namespace cd = services::chat_dispatch;

Task<Result<std::string>> chat_history_with(std::shared_ptr<services::Database> db,
                                            std::string session_id) {
  co_return co_await cd::read_chat_history(std::move(db), std::move(session_id));
}

Result<nlohmann::json> chat_session_features(AppState&, const CommandContext&,
                                             const nlohmann::json&) {
  const FeatureFlags& flags = FeatureFlags::get();
  return nlohmann::json{{"queue", flags.queue},
                        {"manualCompaction", flags.manual_compaction},
                        {"steering", flags.steering}};
}

CommandTask write_diag_log(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  auto line = CommandArgs("write_diag_log", json).required<std::string>("line");
  if (!line) co_return std::move(line).error();
  auto append = [line = std::move(*line)]() { return cd::append_diag_log(line); };
  Status written = state.runtime ? co_await state.runtime->blocking(std::move(append)) : append();
  if (!written) co_return std::move(written).error();
  co_return nlohmann::json();
}

TextCommandTask chat_history(AppState& state, const CommandContext&,
                                  const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "chat_history", json, "session_id");
  if (!call) co_return std::move(call).error();
  auto& [session_id, db] = *call;
  auto text = co_await chat_history_with(std::move(db), std::move(session_id));
  if (!text) co_return std::move(text).error();
  co_return JsonText{std::move(*text)};
}

CommandTask chat_save_message(AppState& state, const CommandContext&,
                                   const nlohmann::json& json) {
  using Lease = std::optional<services::run_store::RunLease>;
  using Selection = std::optional<services::endpoints::SavedInputSelection>;
  auto call = read_db_command<services::Message, Lease, Selection>(state, "chat_save_message", json, "message",
                                                                   "run_lease", "input_selection");
  if (!call) co_return std::move(call).error();
  auto& [message, lease, selection, db] = *call;

  cd::SaveMessageServices services;
  services.db = std::move(db);
  services.pool = state.execution_pool;
  if (auto pool = state.acp_pool)
    services.reserve_input = [pool](services::run_store::RunAdmission admission) {
      pool->register_input_admission(std::move(admission));
    };
  services.events = state.events.get();
  services.runtime = state.runtime;
  services.uploads = state.usage_uploads;
  Status saved = co_await cd::save_chat_message(
      std::move(services),
      cd::SaveMessageRequest{std::move(message), std::move(lease), std::move(selection)});
  if (!saved) co_return std::move(saved).error();
  co_return nlohmann::json();
}

}  // namespace corvane::commands
