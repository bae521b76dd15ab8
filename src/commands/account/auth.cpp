/*
 * Carries a sign-in from a fresh login key to a stored session, and answers status and sign-out
 * requests. auth_login issues the key into the account's pending store, auth_poll_login records
 * the user the relay reports under that key, and auth_complete_enterprise_login passes the same
 * store on to finish. After a successful sign-in the status event goes out first, then a detached
 * device report starts, then the command answers.
 */
#include "commands/account/auth.h"

#include "commands/context/app_state.h"
#include "commands/lumidex/lumidex_notifications.h"
#include "core/event_sink.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "core/uuid.h"
#include "platform/window/window.h"
#include "services/account/device_service.h"
#include "services/account/sign_in_sequence.h"
#include "services/account/signin.h"
#include "services/db/database.h"

namespace corvane::commands {
namespace {

constexpr std::string_view kAuthStateChanged = "auth:state-changed";

// Five seconds is the fallback handed to the lookup, so a name without its own limit comes out as
// 5000 ms.
std::chrono::milliseconds named_limit(const AppState& state, std::string_view name) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      state.timeouts->get(name, std::chrono::seconds(5)));
}

// Gathers what the account services need, or fails before any of their work starts. Later commands
// rely on this check when they use state.account without testing it again.
Result<services::AccountServices> account_services(AppState& state) {
  auto db = require_db(state);
  if (!db) return std::move(db).error();
  if (!state.auth || !state.account) return Error::plain("sign-in state is not ready");
  services::AccountServices s;
  s.db = std::move(*db);
  s.auth = state.auth;
  s.endpoints = state.endpoints;
  // Borrowed from the state, unlike the shared pointers around it, so the result must not outlive
  // the AppState.
  s.http = &state.http();
  // This shares ownership of the whole account object while pointing at its addresses member, so
  // the addresses stay valid as long as any copy of the services exists.
  s.addresses = std::shared_ptr<const services::ServiceAddresses>(state.account, &state.account->addresses);
  s.provision_limit = named_limit(state, "provision");
  return s;
}

void emit_status(AppState& state, const services::AuthStatus& status) {
  if (state.events) state.events->emit(kAuthStateChanged, nlohmann::json(status.to_ordered_json()));
}

// The report after a sign-in runs on its own; the command does not wait for it.
void report_after_sign_in(AppState& state) {
  if (!state.device_service || !state.runtime) return;
  // The lambda captures nothing and takes its pointers as parameters on purpose. Parameters are
  // moved into the coroutine's frame, whereas captures would die with the temporary lambda at the
  // end of this statement, while the detached task may still be running.
  spawn_detached(state.runtime->executor(),
                 [](std::shared_ptr<services::DeviceService> device, std::shared_ptr<services::Database> db,
                    std::shared_ptr<services::AuthService> auth) -> Task<void> {
                   // A failed report is dropped, because the sign-in it follows has already
                   // succeeded and must not appear to fail.
                   auto ignored = co_await device->send_report(db, auth, services::DeviceReportTrigger::login);
                   (void)ignored;
                 }(state.device_service, state.db, state.auth));
}

nlohmann::json answer(const services::AuthStatus& status) { return nlohmann::json(status.to_ordered_json()); }

}  // namespace

bool open_sign_in_window(const std::string& url) {
  platform::LabelledWindowOptions sign_in;
  // auth_complete_enterprise_login closes the window by this same label, so the two must change
  // together.
  sign_in.label = std::string(services::kEnterpriseAuthLabel);
  sign_in.title = "企业扫码登录";
  sign_in.url = url;
  sign_in.close_after_seconds = static_cast<int>(services::kLoginKeyLifetimeSeconds);
  return platform::open_labelled_window(std::move(sign_in)).ok();
}

CommandTask auth_login(AppState& state, const CommandContext&, const nlohmann::json&) {
  // The dereference of sign_in_page below relies on this check.
  if (!state.account || !state.account->addresses.sign_in_configured())
    co_return Error::plain(std::string(services::kAuthNotConfigured));
  services::LoginStart start;
  start.login_key = new_uuid_v4();
  start.login_url = services::build_login_url(*state.account->addresses.sign_in_page, start.login_key);
  start.expires_at = services::unix_now_seconds() + services::kLoginKeyLifetimeSeconds;
  // The key is issued before the window opens, so a poll that arrives at once already finds it.
  // Whether the window opened is ignored, since the answer carries the URL as well.
  state.account->pending.issue(start.login_key, start.expires_at);
  (void)open_sign_in_window(start.login_url);
  co_return nlohmann::json(start.to_ordered_json());
}

CommandTask auth_poll_login(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto key = CommandArgs("auth_poll_login", json).get<std::string>("login_key");
  if (!key) co_return std::move(key).error();
  if (!state.account || !state.account->addresses.sign_in_configured())
    co_return Error::plain(std::string(services::kAuthNotConfigured));
  // This reference is used on both sides of the relay wait, so state.account must keep its object
  // until the command ends.
  auto& account = *state.account;
  // A key that is not pending at this moment is turned away here, without a request to the relay.
  if (!account.pending.pending(*key, services::unix_now_seconds()))
    co_return Error::plain(std::string(services::kAuthLoginNotStarted));
  auto user = co_await services::ask_sign_in_relay(state.http(), *account.addresses.relay_url, *key,
                                                   named_limit(state, "auth.relay"));
  // A relay failure leaves the pending entry untouched here, so the page can poll again with the
  // same key.
  if (!user) co_return std::move(user).error();
  if (!*user) co_return nlohmann::json(nullptr);
  // The clock is read again because the relay wait may have used up part of the key's lifetime
  // since the first check.
  account.pending.record_user(*key, **user, services::unix_now_seconds());
  co_return nlohmann::json((*user)->to_ordered_json());
}

CommandTask auth_complete_enterprise_login(AppState& state, const CommandContext&,
                                           const nlohmann::json& json) {
  auto user = CommandArgs("auth_complete_enterprise_login", json).get<services::UserInfo>("user_info");
  if (!user) co_return std::move(user).error();
  auto s = account_services(state);
  if (!s) co_return std::move(s).error();
  auto status = co_await services::complete_enterprise_sign_in(*s, state.account->pending, std::move(*user));
  // On failure the sign-in window stays open and neither the event nor the report goes out.
  if (!status) co_return std::move(status).error();
  // The desktop's sign-in window has done its part (a browser's popup is closed by the page).
  platform::close_labelled_window(std::string(services::kEnterpriseAuthLabel));
  emit_status(state, *status);
  report_after_sign_in(state);
  co_return answer(*status);
}

// This path uses neither the pending store nor the sign-in window; from the status event on it
// matches the enterprise one.
CommandTask auth_complete_login(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto code = CommandArgs("auth_complete_login", json).get<std::string>("code");
  if (!code) co_return std::move(code).error();
  auto s = account_services(state);
  if (!s) co_return std::move(s).error();
  auto status = co_await services::complete_demo_sign_in(*s, std::move(*code));
  if (!status) co_return std::move(status).error();
  emit_status(state, *status);
  report_after_sign_in(state);
  co_return answer(*status);
}

// The expiry check runs on each call, so this needs the database and the full account services,
// not just the state in memory. The command itself emits no event.
CommandTask auth_status(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto s = account_services(state);
  if (!s) co_return std::move(s).error();
  auto status = co_await services::check_auth_expiry(*s);
  if (!status) co_return std::move(status).error();
  co_return answer(*status);
}

CommandTask auth_get_user(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto s = account_services(state);
  if (!s) co_return std::move(s).error();
  auto status = co_await services::check_auth_expiry(*s);
  if (!status) co_return std::move(status).error();
  // Being signed out is a normal answer here, null instead of an error.
  if (!status->user_info) co_return nlohmann::json(nullptr);
  co_return nlohmann::json(status->user_info->to_ordered_json());
}

// Stopping the inbox is passed in as a callback, so sign_out decides when it runs. The callback
// borrows the state, which is sound because the command waits for sign_out before it ends. The new
// status travels only in the event; the command answers null.
CommandTask auth_logout(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto s = account_services(state);
  if (!s) co_return std::move(s).error();
  // The Lumidex inbox stops with the sign-in it speaks for.
  auto status = co_await services::sign_out(*s, [&state]() { return stop_lumidex_notifications(state); });
  if (!status) co_return std::move(status).error();
  emit_status(state, *status);
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
