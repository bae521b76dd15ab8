#include "commands/gateway/gateway.h"

#include "commands/context/app_state.h"
#include "core/event_sink.h"
#include "core/http_client.h"
#include "core/timeouts.h"
#include "services/db/account_store.h"
#include "services/db/database.h"
#include "services/gateway/gateway_secrets.h"
#include "services/gateway/gateway_service.h"
#include "services/gateway/gateway_settings.h"
#include "services/gateway/pairing.h"
#include "services/gateway/qr.h"

namespace corvane::commands {
namespace {

namespace gw = services::gateway;
using nlohmann::json;
using namespace std::chrono_literals;

bool access_on(const AppState& state) { return state.gateway && state.gateway->remote_access(); }

Duration gateway_wait(const AppState& state, std::string_view name, Duration dflt) {
  return state.timeouts ? state.timeouts->get(name, dflt) : dflt;
}

Task<Result<json>> remote_access_reply(AppState& state) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto secret = co_await gw::load_pairing_secret(*db);
  if (!secret) co_return std::move(secret).error();
  json reply = json::object();
  reply["enabled"] = access_on(state);
  // Paired only once a device has proved it holds the secret, not when a code was made.
  const std::optional<std::int64_t> proven = *secret ? (*secret)->proven_at_ms : std::nullopt;
  reply["paired"] = proven.has_value();
  reply["pairedAt"] = proven ? json(*proven) : json(nullptr);
  co_return reply;
}

}  // namespace

CommandTask gateway_status(AppState& state, const CommandContext&, const json&) {
  if (!access_on(state)) co_return json::parse(gw::gateway_status_payload(false, true, std::nullopt).dump());
  co_return json::parse(gw::gateway_status_reply(state.gateway->status()).dump());
}

CommandTask gateway_binding_status(AppState& state, const CommandContext&, const json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto binding = co_await (*db)->load_gateway_binding();
  if (!binding) co_return std::move(binding).error();
  if (!*binding) co_return json(nullptr);
  json o = json::object();
  o["bindingId"] = (*binding)->binding_id;
  o["deviceId"] = (*binding)->device_id;
  o["createdAt"] = (*binding)->created_at;
  co_return o;
}

CommandTask gateway_unbind(AppState& state, const CommandContext&, const json& args) {
  auto id = CommandArgs("gateway_unbind", args).get<std::string>("binding_id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  Status removed = co_await (*db)->delete_gateway_binding(*id);
  if (!removed) co_return std::move(removed).error();
  // The paired device loses its key at once, whatever the relay does with the binding.
  Status forgotten = co_await gw::forget_pairing_secret(*db);
  if (!forgotten) co_return std::move(forgotten).error();
  auto base = gw::gateway_http_base_url();
  auto key = co_await gw::load_relay_key(*db);
  if (base && key && *key) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(gateway_wait(state, "gateway.unbind", 10s));
    co_await gw::delete_remote_binding(state.http(), *base, *id, **key, limit);
  }
  if (state.events) state.events->emit(gw::kGatewayBindingEvent, json{{"paired", false}});
  co_return json(nullptr);
}

CommandTask gateway_pair_token(AppState& state, const CommandContext&, const json&) {
  if (!access_on(state)) co_return Error::plain(std::string(gw::kRemoteAccessDisabled));
  auto base = gw::gateway_http_base_url();
  if (!base) co_return Error::plain(std::string(gw::kGatewayNotConfigured));
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto identity = co_await (*db)->ensure_device_identity();
  if (!identity) co_return std::move(identity).error();
  auto key = co_await gw::ensure_relay_key(*db);
  if (!key) co_return std::move(key).error();
  gw::PairTokenRequest request;
  request.http_base = *base;
  request.device_id = identity->install_id;
  request.relay_key = std::move(*key);
  request.limit = std::chrono::duration_cast<std::chrono::milliseconds>(gateway_wait(state, "gateway.pair_token", 10s));
  auto token = co_await gw::request_pair_token(state.http(), std::move(request));
  if (!token) co_return std::move(token).error();
  // A new device replaces the one paired before.
  auto secret = co_await gw::create_pairing_secret(*db, token->expires_in);
  if (!secret) co_return std::move(secret).error();
  co_return json::parse(gw::pair_token_reply(*token, gw::pair_url(*base, token->token, secret->secret)).dump());
}

CommandTask gateway_qrcode(AppState& state, const CommandContext&, const json& args) {
  auto url = CommandArgs("gateway_qrcode", args).get<std::string>("url");
  if (!url) co_return std::move(url).error();
  if (!access_on(state)) co_return Error::plain(std::string(gw::kRemoteAccessDisabled));
  auto png = gw::qr_png_base64(*url);
  if (!png) co_return std::move(png).error();
  co_return json(std::move(*png));
}

CommandTask gateway_set_remote_access(AppState& state, const CommandContext&, const json& args) {
  auto enabled = CommandArgs("gateway_set_remote_access", args).get<bool>("enabled");
  if (!enabled) co_return std::move(enabled).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  if (!state.gateway) co_return Error::plain("gateway service is not ready");
  if (*enabled) {
    // Without a usable relay address the connection could only fail and retry for ever.
    if (Status usable = gw::relay_address_usable(); !usable) co_return std::move(usable).error();
    auto key = co_await gw::ensure_relay_key(*db);
    if (!key) co_return std::move(key).error();
  } else {
    Status forgotten = co_await gw::forget_pairing_secret(*db);
    if (!forgotten) co_return std::move(forgotten).error();
  }
  Status saved = co_await (*db)->set_setting(std::string(gw::kRemoteAccessKey), *enabled ? "true" : "false");
  if (!saved) co_return std::move(saved).error();
  state.gateway->set_remote_access(*enabled);
  if (!*enabled && state.events) state.events->emit(gw::kGatewayBindingEvent, json{{"paired", false}});
  co_return co_await remote_access_reply(state);
}

CommandTask gateway_remote_access(AppState& state, const CommandContext&, const json&) {
  co_return co_await remote_access_reply(state);
}

}  // namespace corvane::commands
