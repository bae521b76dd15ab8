#include "services/chat_dispatch/history.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "services/db/database.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"

namespace corvane::services::chat_dispatch {
namespace {

using Json = nlohmann::json;

template <class T>
Json optional_json(std::optional<T>&& v) {
  return v ? Json(std::move(*v)) : Json(nullptr);
}

// The same object as Message::to_json, built in key order so that every insert is at the end.
Json message_object(Message&& m) {
  Json::object_t o;
  auto at = [&o](const char* key, Json value) { o.emplace_hint(o.end(), key, std::move(value)); };
  at("blocks", optional_json(std::move(m.blocks)));
  at("content", std::move(m.content));
  at("createdAt", std::move(m.created_at));
  at("durationMs", optional_json(std::move(m.duration_ms)));
  at("id", std::move(m.id));
  at("model", optional_json(std::move(m.model)));
  at("role", std::move(m.role));
  at("sessionId", std::move(m.session_id));
  at("timing", m.timing ? Json(m.timing->to_ordered_json()) : Json(nullptr));
  at("tokensUsed", m.tokens_used);
  at("usage", m.usage ? Json(m.usage->to_ordered_json()) : Json(nullptr));
  return Json(std::move(o));
}

}  // namespace

Task<Result<nlohmann::json>> read_chat_history(std::shared_ptr<Database> db,
                                               std::string session_id) {
  auto job = [id = std::move(session_id)](db::Connection& conn) -> Result<Json> {
    static const std::string sql =
        fmt::format("SELECT {} FROM messages WHERE session_id = ?1 "
                    "ORDER BY julianday(created_at) ASC, rowid ASC",
                    kMessageColumns);
    Json::array_t out;
    std::size_t position = 0;
    Status s = conn.for_each(sql, {id}, [&](const db::Row& row) -> Status {
      auto mapped = map_message_row(row);
      if (mapped) {
        out.push_back(message_object(std::move(*mapped)));
      } else {
        spdlog::warn("skipping unreadable message row {}: {}", position, mapped.error().message);
      }
      ++position;
      return {};
    });
    if (!s) return std::move(s).error();
    return Json(std::move(out));
  };
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::chat_dispatch
