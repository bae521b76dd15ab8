/*
 * Answers one remote control command, chosen by its action name. handle_gateway_control answers
 * open_session itself and awaits a coroutine for each of the other actions; all outcomes pass
 * through success or failure and so share one shape. Parameters are read leniently, so a missing
 * or mistyped one becomes an empty string and is refused by the emptiness checks. Services may be
 * absent: without a pool no gate is taken, and without a database the two actions that write to it
 * are refused.
 */
#include "chat/gateway/control.h"

#include <filesystem>
#include <system_error>

#include "acp/connection/session_controls.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "core/event_sink.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/run_store/execution_pool.h"

namespace corvane::chat::gateway {
namespace {

using nlohmann::json;

// A parameter's text; missing, not an object's member or not a string all read as empty.
std::string text_param(const json& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// All four keys are present in both cases, with null on the unused side: a failure has "data"
// null, a success has "error" null.
json answer(const std::string& action, bool success, json data, json error) {
  json o = json::object();
  o["action"] = action;
  o["success"] = success;
  o["data"] = std::move(data);
  o["error"] = std::move(error);
  return o;
}
json failure(const std::string& action, std::string error) { return answer(action, false, nullptr, std::move(error)); }
json success(const std::string& action, json data) { return answer(action, true, std::move(data), nullptr); }

bool existing_directory(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p(path);
  // A relative path is refused first, as it would be resolved against the process's working
  // directory. The error_code form reports an unreadable path as false and does not throw.
  return p.is_absolute() && std::filesystem::is_directory(p, ec) && !ec;
}

Task<json> create_project(const std::string& action, const json& params, const chat::dispatch::DispatchServices& s) {
  std::string name = text_param(params, "name");
  std::string path = text_param(params, "path");
  if (name.empty() || path.empty()) co_return failure(action, "name and path are required");
  // Looking at the disk can block, so it is moved off the executor when a runtime is there. The
  // lambda owns a copy of the path.
  const bool is_dir = s.runtime ? co_await s.runtime->blocking([p = path] { return existing_directory(p); })
                                : existing_directory(path);
  if (!is_dir) co_return failure(action, std::string(kNotADirectory));
  services::ProjectUpsert upsert{path, name, std::nullopt, std::nullopt, true};
  if (Status saved = co_await s.db->upsert_project(std::move(upsert)); !saved) co_return failure(action, saved.error().text());
  co_return success(action, json{{"name", name}, {"path", path}});
}

Task<json> delete_session(const std::string& action, const json& params, const chat::dispatch::DispatchServices& s) {
  std::string id = text_param(params, "session_id");
  if (id.empty()) co_return failure(action, "session_id is required");
  // The session's gate is held across the delete: no prompt of any road starts on it meanwhile.
  std::optional<services::run_store::PoolMarkGuard> gate;
  if (s.pool) {
    // Admission comes before the gate, so a refused delete returns with no gate to give back.
    if (Status admitted = co_await acp::SessionLedger(s.pool, id).admit_input(); !admitted)
      co_return failure(action, admitted.error().text());
    gate.emplace(s.pool->executor(), s.pool, services::run_store::PoolMarkGuard::session_gate(id));
  }
  Status deleted = co_await acp::delete_session_and_agent(*s.db, s.launcher, id);
  // Released before the result is looked at, so a failed delete frees the session too. The release
  // is awaited explicitly because a destructor cannot await.
  if (gate) co_await gate->release();
  if (!deleted) co_return failure(action, deleted.error().text());
  if (s.events) s.events->emit(kGatewaySessionDeletedEvent, json(id));
  co_return success(action, json{{"session_id", id}});
}

Task<json> stop_agent(const std::string& action, const chat::dispatch::DispatchServices& s) {
  // Without a pool there is no runtime to stop, and the answer is still a success.
  if (s.pool) {
    const Duration limit = s.timeouts ? s.timeouts->get(acp::kStopSendName, acp::kStopSend) : Duration(acp::kStopSend);
    co_await acp::stop_streaming_agents(s.pool, limit);
  }
  co_return success(action, nullptr);
}

}  // namespace

Task<json> handle_gateway_control(services::gateway::ControlCmdPayload payload, chat::dispatch::DispatchServices s) {
  // A reference into payload, which this coroutine owns by value. The helpers take references to
  // it as well, and that holds because each is awaited here before the frame ends.
  const std::string& action = payload.action;
  if (action == "open_session") {
    std::string id = text_param(payload.params, "session_id");
    if (id.empty()) co_return failure(action, "session_id is required");
    if (s.events) s.events->emit(kGatewayOpenSessionEvent, json(id));
    co_return success(action, json{{"session_id", id}});
  }
  if (action == "create_project") {
    if (!s.db) co_return failure(action, "database is not ready");
    co_return co_await create_project(action, payload.params, s);
  }
  if (action == "delete_session") {
    if (!s.db) co_return failure(action, "database is not ready");
    co_return co_await delete_session(action, payload.params, s);
  }
  if (action == "stop_agent") co_return co_await stop_agent(action, s);
  co_return failure(action, "unknown action: " + action);
}

}  // namespace corvane::chat::gateway
