#include "commands/account/usage.h"

#include "commands/context/app_state.h"
#include "services/auth/auth_state.h"
#include "services/account/token_reporter.h"

namespace corvane::commands {

CommandTask usage_status(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  if (!state.token_reporter) co_return Error::plain("token reporter is not ready");
  auto status = co_await state.token_reporter->status(*db);
  if (!status) co_return std::move(status).error();
  co_return nlohmann::json(status->to_ordered_json());
}

CommandTask usage_flush(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  if (!state.token_reporter) co_return Error::plain("token reporter is not ready");
  services::AuthStatus signed_in;
  // The sign-in lock is held only while the snapshot is copied, never during the upload.
  if (state.auth) signed_in = co_await state.auth->snapshot(services::unix_now_seconds());
  auto flushed = co_await state.token_reporter->flush(std::move(signed_in), *db);
  if (!flushed) co_return std::move(flushed).error();
  co_return nlohmann::json(flushed->to_ordered_json());
}

}  // namespace corvane::commands
