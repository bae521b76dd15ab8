#include "chat/gateway/metadata.h"

#include "core/json_strict.h"
#include "services/db/database.h"
#include "services/db/session_records.h"

namespace corvane::chat::gateway {
namespace {

using nlohmann::json;

const json* param(const json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// An integer parameter; anything else (a fraction, a string, beyond 64 bits) counts as absent.
std::optional<std::int64_t> integer_param(const json& params, const char* key) {
  const json* v = param(params, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  auto r = get_i64(*v);
  if (!r) return std::nullopt;
  return *r;
}

json answer(const std::string& query, const char* key, json value) {
  json o = json::object();
  o["query"] = query;
  o[key] = std::move(value);
  return o;
}

}  // namespace

Task<json> handle_gateway_metadata_query(services::gateway::MetadataQueryPayload payload,
                                         std::shared_ptr<services::Database> db) {
  const std::string& q = payload.query;
  if (q == "projects") {
    auto projects = co_await db->list_projects();
    if (!projects) co_return answer(q, "error", projects.error().text());
    json list = json::array();
    for (const auto& p : *projects) list.push_back(p.to_json());
    co_return answer(q, "data", std::move(list));
  }
  if (q == "sessions") {
    auto sessions = co_await db->list_sessions_json();
    if (!sessions) co_return answer(q, "error", sessions.error().text());
    co_return answer(q, "data", std::move(*sessions));
  }
  if (q == "session_detail") {
    const json* id = param(payload.params, "session_id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
      co_return answer(q, "error", "missing session_id in params");
    auto messages = co_await db->get_messages(id->get<std::string>());
    if (!messages) co_return answer(q, "error", messages.error().text());
    json list = json::array();
    for (auto& m : *messages) {
      services::gateway::strip_handoff_blocks(m.blocks);
      list.push_back(m.to_json());
    }
    co_return answer(q, "data", std::move(list));
  }
  if (q == "chat_history") {
    const json* id = param(payload.params, "session_id");
    const std::string session = id && id->is_string() ? id->get<std::string>() : "";
    if (session.empty())
      co_return answer(q, "data", json{{"session_id", ""}, {"messages", json::array()}, {"has_more", false}});
    auto page = co_await db->load_message_history_page(session, integer_param(payload.params, "limit").value_or(50),
                                                       integer_param(payload.params, "before"));
    if (!page) co_return answer(q, "error", page.error().text());
    co_return answer(q, "data", std::move(*page));
  }
  co_return json{{"error", "unknown query: " + q}};
}

}  // namespace corvane::chat::gateway
