/*
 * Answers questions about this installation and its signed-in user, and sends the device report on
 * request. The user comes from one shared helper that reads the sign-in state, while the install
 * identity comes from the database.
 */
#include "commands/account/device.h"

#include "commands/context/app_state.h"
#include "services/auth/auth_state.h"
#include "services/account/device_service.h"
#include "services/db/account_store.h"
#include "services/db/database.h"

namespace corvane::commands {
namespace {

// A missing sign-in service gives the same empty result as nobody being signed in, so callers need
// no separate error path. It takes a snapshot and does not run the expiry check that auth_status
// uses, so it works without the database.
Task<std::optional<services::UserInfo>> current_signed_in_user(AppState& state) {
  if (!state.auth) co_return std::nullopt;
  services::AuthStatus status = co_await state.auth->snapshot(services::unix_now_seconds());
  co_return status.user_info;
}

}  // namespace

CommandTask device_install_id(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // Both this command and device_info go through the same ensure call, so they report the same
  // stored identity.
  auto identity = co_await (*db)->ensure_device_identity();
  if (!identity) co_return std::move(identity).error();
  co_return nlohmann::json(identity->install_id);
}

CommandTask device_info(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  if (!state.device_service) co_return Error::plain("device service is not ready");
  auto user = co_await current_signed_in_user(state);
  auto identity = co_await (*db)->ensure_device_identity();
  if (!identity) co_return std::move(identity).error();
  // Builds the report's content and returns it for display; nothing is sent from here.
  auto input = co_await state.device_service->build_report_input(identity->install_id, std::move(user));
  co_return nlohmann::json(input.to_ordered_json());
}

CommandTask device_user_info(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto user = co_await current_signed_in_user(state);
  if (!user) co_return nlohmann::json(nullptr);
  co_return nlohmann::json(user->to_ordered_json());
}

CommandTask device_is_user_logged_in(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto user = co_await current_signed_in_user(state);
  co_return nlohmann::json(user.has_value());
}

CommandTask device_send_report(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto flag = CommandArgs("device_send_report", json).get<bool>("is_first_install");
  if (!flag) co_return std::move(flag).error();
  if (!state.device_service) co_return Error::plain("device service is not ready");
  // Unlike the report after a sign-in, this one is awaited and its outcome becomes the command's
  // answer. The manual trigger tells the two apart.
  auto result =
      co_await state.device_service->send_report(state.db, state.auth, services::DeviceReportTrigger::manual);
  co_return nlohmann::json(result.to_ordered_json());
}

}  // namespace corvane::commands
