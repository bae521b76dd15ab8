/*
 * Answers the window's endpoint requests: arguments are read together with the database, stored
 * records are read or edited through it, and the result goes back as JSON, the first failed step
 * ending the command with its error. Testing, and discovery for a stored endpoint, go through
 * stored_target for the plain key before an ApiClient contacts the provider. Edits are written
 * first and state.endpoints is told afterwards, so a failed write causes no reload or revoke. The
 * current endpoint of a chat is worked out by the session ledger from inputs read out of the
 * database.
 */
#include "commands/endpoint.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "commands/context/app_state.h"
#include "core/logging.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/endpoints/api_client.h"
#include "services/endpoints/context_capacity.h"
#include "services/endpoints/endpoint_state.h"
#include "services/endpoints/endpoint_store.h"
#include "services/endpoints/model_catalog.h"

namespace corvane::commands {
namespace {

namespace ep = services::endpoints;
using services::ApiEndpoint;
using services::ApiModel;

// The key order of to_ordered_json is not kept: nlohmann::json sorts object keys.
nlohmann::json answer(const ApiEndpoint& e) { return nlohmann::json(e.to_ordered_json()); }

nlohmann::json answer(const std::vector<ApiModel>& models) {
  // Starts as an array so that an empty list answers [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : models) out.push_back(nlohmann::json(m.to_ordered_json()));
  return out;
}

// Without an endpoint state the request is dropped silently; the edit already written still stands
// and the command still succeeds.
void request_reload(AppState& state, const std::string& endpoint_id, std::string_view source) {
  if (state.endpoints) state.endpoints->request_reload(endpoint_id, source);
}

// Falls back to the default limits when there is no endpoint state, so a client can be built
// either way.
ep::ApiClientLimits limits(const AppState& state) {
  return state.endpoints ? state.endpoints->api_limits : ep::ApiClientLimits{};
}

// The stored endpoint with its plain key.
struct Target {
  ApiEndpoint endpoint;
  // Plain text: it is moved on into the client call, and only its length is logged.
  std::string key;
};

// Looks the endpoint up, then decrypts its key. There are two ways to find nothing: a failed
// result is a database error, while a good result holding an empty optional means no such id. The
// database is taken by reference, so the caller must hold its owner until this coroutine ends; the
// handlers do so through their call object.
boost::asio::awaitable<Result<Target>> stored_target(services::Database& db, std::string id) {
  auto job = [id](services::db::Connection& c) { return ep::find_endpoint(c, id); };
  auto found = co_await db.run(std::move(job));
  if (!found) co_return std::move(found).error();
  if (!*found) co_return Error::plain(std::string(ep::kEndpointNotFound));
  auto key = ep::plain_key(db.credentials(), (*found)->api_key);
  // An unreadable key stops here, before a client exists, so no request leaves with a wrong or
  // empty key.
  if (!key) {
    log_target("corvane::endpoints")->warn("Endpoint key decrypt failed; the endpoint is not contacted");
    co_return std::move(key).error();
  }
  log_target("corvane::endpoints")->debug("Endpoint key decrypted key_len={}", key->size());
  // The endpoint may be moved out only now, because plain_key above still read its api_key.
  co_return Target{std::move(**found), std::move(*key)};
}

}  // namespace

CommandTask endpoint_list(AppState& state, const CommandContext&,
                               const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto all = co_await (*db)->list_api_endpoints();
  if (!all) co_return std::move(all).error();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : *all) out.push_back(answer(e));
  co_return out;
}

CommandTask endpoint_save(AppState& state, const CommandContext&,
                               const nlohmann::json& json) {
  auto call =
      read_db_command<ApiEndpoint, std::optional<bool>>(state, "endpoint_save", json, "endpoint", "set_as_default");
  if (!call) co_return std::move(call).error();
  auto& [endpoint, set_as_default, db] = *call;
  // The job owns the endpoint and is mutable so that std::move(e) really moves; in a const closure
  // it would copy. An omitted set_as_default counts as false.
  auto job = [codec = db->credentials_ptr(), e = std::move(endpoint),
              def = set_as_default.value_or(false)](services::db::Connection& c) mutable {
    return ep::save_endpoint(c, *codec, std::move(e), def);
  };
  auto saved = co_await db->run(std::move(job));
  if (!saved) co_return std::move(saved).error();
  // The id is taken from the saved record because the request's endpoint was moved into the job. A
  // save that leaves the runtime unchanged asks for no reload.
  if (saved->runtime_changed) request_reload(state, saved->endpoint.id, "endpoint_save");
  co_return answer(saved->endpoint);
}

CommandTask endpoint_delete(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "endpoint_delete", json, "id");
  if (!call) co_return std::move(call).error();
  // Refers into call, which lives in the coroutine frame, so it stays valid across both awaits
  // below.
  const std::string& id = call->args;
  auto deleted = co_await call->db->delete_api_endpoint(id);
  if (!deleted) co_return std::move(deleted).error();
  // Revoking comes after the delete and only if the store reports that something was deleted. It
  // is awaited, so the window gets its null once the revoke has finished. When nothing was deleted
  // the answer is null as well.
  if (*deleted && state.endpoints) co_await state.endpoints->revoke(id, "endpoint_delete");
  co_return nlohmann::json(nullptr);
}

CommandTask endpoint_add_model(AppState& state, const CommandContext&,
                                    const nlohmann::json& json) {
  auto call = read_db_command<std::string, ApiModel>(state, "endpoint_add_model", json, "id", "model");
  if (!call) co_return std::move(call).error();
  auto& [id, model, db] = *call;
  auto job = [id = id, m = std::move(model)](services::db::Connection& c) {
    // The edit borrows m from the job, so edit_endpoint_models must call it before the job
    // returns.
    return ep::edit_endpoint_models(
        c, id, [&m](std::vector<ApiModel> models) { return ep::put_manual_model(std::move(models), m); });
  };
  auto edited = co_await db->run(std::move(job));
  if (!edited) co_return std::move(edited).error();
  // Asked for after each successful edit, without the runtime_changed test that endpoint_save and
  // endpoint_discover_models make.
  request_reload(state, edited->id, "endpoint_models");
  co_return answer(*edited);
}

// Takes the same path as endpoint_add_model with remove_manual_model as the edit, and gives the
// reload the same source text.
CommandTask endpoint_remove_model(AppState& state, const CommandContext&,
                                       const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "endpoint_remove_model", json, "id", "model_id");
  if (!call) co_return std::move(call).error();
  auto& [id, model_id, db] = *call;
  auto job = [id = id, mid = model_id](services::db::Connection& c) {
    return ep::edit_endpoint_models(c, id, [&mid](std::vector<ApiModel> models) {
      return ep::remove_manual_model(std::move(models), mid);
    });
  };
  auto edited = co_await db->run(std::move(job));
  if (!edited) co_return std::move(edited).error();
  request_reload(state, edited->id, "endpoint_models");
  co_return answer(*edited);
}

// A failed connection is a normal answer here, {error, success: false}. Only bad arguments, a
// missing database or endpoint, or an unreadable key fail the command itself.
CommandTask endpoint_test(AppState& state, const CommandContext&,
                               const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "endpoint_test", json, "id");
  if (!call) co_return std::move(call).error();
  auto target = co_await stored_target(*call->db, call->args);
  if (!target) co_return std::move(target).error();

  ep::ApiClient client(state.http(), limits(state));
  std::optional<std::string> default_model;
  // An empty stored model name becomes an absent one, so the client is never given "" as a model
  // to try.
  if (!target->endpoint.default_model.empty()) default_model = target->endpoint.default_model;
  auto tested = co_await client.test_connection(target->endpoint.url, std::move(target->key),
                                                target->endpoint.protocol, default_model);
  nlohmann::json out = nlohmann::json::object();
  if (tested) {
    out["latency"] = *tested;
    out["success"] = true;
  } else {
    out["error"] = "Connection failed: " + tested.error().text();
    out["success"] = false;
  }
  co_return out;
}

// Works in two modes. With an id, the stored url, key and protocol are used and any sent alongside
// are ignored; the models found are then applied to the stored endpoint. Without an id, url and
// api_key are required and the list is answered without being stored.
CommandTask endpoint_discover_models(AppState& state, const CommandContext&,
                                          const nlohmann::json& json) {
  using Text = std::optional<std::string>;
  auto call = read_db_command<Text, Text, Text, Text>(state, "endpoint_discover_models", json, "id", "url", "api_key",
                                                      "protocol");
  if (!call) co_return std::move(call).error();
  auto& [id, url, api_key, protocol, db] = *call;

  std::optional<ApiEndpoint> snapshot;
  std::string base, key, style;
  if (id) {
    auto target = co_await stored_target(*db, *id);
    if (!target) co_return std::move(target).error();
    base = target->endpoint.url;
    style = target->endpoint.protocol;
    key = std::move(target->key);
    // Moved last, since url and protocol were copied from it above. A filled snapshot also marks
    // the stored mode for the steps after the network call.
    snapshot = std::move(target->endpoint);
  } else {
    if (!url) co_return Error::plain("url required when id is not provided");
    if (!api_key) co_return Error::plain("api_key required when id is not provided");
    base = *url;
    key = *api_key;
    style = protocol.value_or("anthropic");
  }

  ep::ApiClient client(state.http(), limits(state));
  auto entries = co_await client.list_models(base, std::move(key), style);
  if (!entries) co_return std::move(entries).error();
  std::vector<ApiModel> discovered;
  for (const auto& e : *entries) discovered.push_back(ep::model_from_provider_entry(e));
  if (!snapshot) co_return answer(discovered);

  // The job gets a copy of the endpoint as it was read before the network call; the original stays
  // behind because its id is needed for the reload.
  auto job = [snap = *snapshot, d = std::move(discovered)](services::db::Connection& c) mutable {
    return ep::apply_discovered_models(c, snap, std::move(d));
  };
  auto refreshed = co_await db->run(std::move(job));
  if (!refreshed) co_return std::move(refreshed).error();
  if (refreshed->runtime_changed) request_reload(state, snapshot->id, "endpoint_discover_models");
  // Answers the models the store call returned; the discovered list was moved into the job.
  co_return answer(refreshed->models);
}

CommandTask chat_current_endpoint(AppState& state, const CommandContext&,
                                       const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "chat_current_endpoint", json, "session_id");
  if (!call) co_return std::move(call).error();
  // Checked before the database read, as the ledger below cannot be built without the pool.
  if (!state.acp_pool) co_return Error::plain("connection pool is not ready");
  const std::string& session_id = call->args;

  auto job = [sid = session_id](services::db::Connection& c) {
    return acp::AcpConnectionManager::read_selection_inputs(c, sid);
  };
  auto inputs = co_await call->db->run(std::move(job));
  if (!inputs) co_return std::move(inputs).error();
  Result<std::string> resolved =
      co_await acp::SessionLedger(state.acp_pool, session_id).resolve_selection(std::move(*inputs));
  if (!resolved) co_return std::move(resolved).error();
  co_return nlohmann::json(std::move(*resolved));
}

}  // namespace corvane::commands
