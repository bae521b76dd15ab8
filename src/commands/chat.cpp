#include "commands/chat.h"

#include "acp/connection/pool.h"
#include "app/app_state.h"
#include "app/feature_flags.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "services/auth/auth_state.h"
#include "services/auth/token_reporter.h"
#include "services/chat_dispatch/diag_log.h"
#include "services/chat_dispatch/history.h"
#include "services/chat_dispatch/save_message.h"
#include "services/chat_dispatch/usage_upload.h"
#include "services/db/database.h"

namespace corvane::commands {

namespace cd = services::chat_dispatch;

std::shared_ptr<cd::UsageUploadFlight> make_usage_uploads(app::AppState& state) {
  auto flush = [auth = state.auth, reporter = state.token_reporter,
                db = state.db]() -> Task<void> {
    if (!reporter) co_return;
    services::AuthStatus signed_in;
    if (auth) signed_in = co_await auth->snapshot(to_epoch_seconds(std::chrono::system_clock::now()));
    co_await reporter->flush(std::move(signed_in), db);
  };
  return cd::UsageUploadFlight::create(state.runtime->executor(), std::move(flush));
}

Task<Result<std::string>> chat_history_with(std::shared_ptr<services::Database> db,
                                            std::string session_id) {
  co_return co_await cd::read_chat_history(std::move(db), std::move(session_id));
}

Result<nlohmann::json> chat_session_features(app::AppState&, const app::CommandContext&,
                                             const nlohmann::json&) {
  const app::FeatureFlags& flags = app::FeatureFlags::get();
  return nlohmann::json{{"queue", flags.queue},
                        {"manualCompaction", flags.manual_compaction},
                        {"steering", flags.steering}};
}

app::CommandTask write_diag_log(app::AppState& state, const app::CommandContext&,
                                const nlohmann::json& json) {
  app::CommandArgs args("write_diag_log", json);
  auto line = args.required<std::string>("line");
  if (!line) co_return std::move(line).error();
  auto append = [line = std::move(*line)]() { return cd::append_diag_log(line); };
  Status written = state.runtime ? co_await state.runtime->blocking(std::move(append)) : append();
  if (!written) co_return std::move(written).error();
  co_return nlohmann::json();
}

app::TextCommandTask chat_history(app::AppState& state, const app::CommandContext&,
                                  const nlohmann::json& json) {
  app::CommandArgs args("chat_history", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto db = app::require_db(state);
  if (!db) co_return std::move(db).error();
  auto text = co_await chat_history_with(std::move(*db), std::move(*session_id));
  if (!text) co_return std::move(text).error();
  co_return app::JsonText{std::move(*text)};
}

app::CommandTask chat_save_message(app::AppState& state, const app::CommandContext&,
                                   const nlohmann::json& json) {
  app::CommandArgs args("chat_save_message", json);
  auto message = args.required<services::Message>("message");
  if (!message) co_return std::move(message).error();
  auto lease = args.optional<services::run_store::RunLease>("run_lease");
  if (!lease) co_return std::move(lease).error();
  auto selection = args.optional<cd::SavedInputSelection>("input_selection");
  if (!selection) co_return std::move(selection).error();
  auto db = app::require_db(state);
  if (!db) co_return std::move(db).error();

  cd::SaveMessageServices services;
  services.db = std::move(*db);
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
      cd::SaveMessageRequest{std::move(*message), std::move(*lease), std::move(*selection)});
  if (!saved) co_return std::move(saved).error();
  co_return nlohmann::json();
}

}  // namespace corvane::commands
