#include "services/lumidex/projects.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/timeouts.h"
#include "services/lumidex/config_store.h"
#include "services/lumidex/sso.h"
#include "services/redaction/redactor.h"

namespace corvane::lumidex {
namespace {

using nlohmann::json;

// The first member of `names` holding a non-empty JSON string.
std::string first_text(const json& item, std::initializer_list<const char*> names) {
  if (!item.is_object()) return {};
  for (const char* name : names) {
    auto it = item.find(name);
    if (it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return {};
}

std::string text_member(const json& item, const char* name) {
  if (!item.is_object()) return {};
  auto it = item.find(name);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Reply {
  int status = 0;
  json body;
};

// One GET with the credential; `send_failed` prefixes the client's error.
Task<Result<Reply>> get_json(HttpClient& client, const Timeouts* timeouts, const std::string& credential,
                             std::string path, std::string_view send_failed) {
  auto base = active_api_base_url();
  if (!base) co_return std::move(base).error();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      timeouts ? timeouts->get(kRequestTimeoutName, kRequestTimeout) : Duration(kRequestTimeout));
  HttpRequest get;
  get.url = *base + path;
  get.headers = {{"Authorization", "Bearer " + credential}, {"X-Auth-Token", credential}};
  get.timeout_total = std::max(limit, std::chrono::milliseconds(1));
  get.timeout_connect = std::min(get.timeout_connect, get.timeout_total);
  get.max_body_bytes = kMaxReplyBytes;
  auto answer = co_await client.send(std::move(get));
  if (!answer) co_return Error::plain(std::string(send_failed) + answer.error().text());
  auto body = parse_json_strict(answer->body);
  if (!body) co_return Error::plain("解析响应失败: " + body.error().text());
  co_return Reply{answer->status, std::move(*body)};
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::vector<LumidexProject> build_lumidex_projects(const json& items) {
  std::vector<LumidexProject> out;
  if (!items.is_array()) return out;
  out.reserve(items.size());
  for (const json& item : items)
    out.push_back({text_member(item, "projectId"), text_member(item, "projectName"),
                   text_member(item, "projectCode"), text_member(item, "status")});
  return out;
}

std::vector<LumidexConversation> build_lumidex_conversations(const json& items) {
  std::vector<LumidexConversation> out;
  if (!items.is_array()) return out;
  out.reserve(items.size());
  for (const json& item : items)
    out.push_back({first_text(item, {"conversationId", "id", "conversation_id", "convId"}),
                   first_text(item, {"initialMessagePreview", "title", "preview", "initialMessage", "firstMessage"})});
  return out;
}

nlohmann::ordered_json projects_json(const std::vector<LumidexProject>& projects) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : projects) out.push_back(json_record_value(p));
  return out;
}

nlohmann::ordered_json conversations_json(const std::vector<LumidexConversation>& conversations) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : conversations) out.push_back(json_record_value(c));
  return out;
}

std::string api_error_message(int status, const json& reply) {
  std::string detail;
  const json* chosen = nullptr;
  if (reply.is_object()) {
    if (auto m = reply.find("message"); m != reply.end())
      chosen = &*m;
    else if (auto e = reply.find("error"); e != reply.end())
      chosen = &*e;
  }
  detail = chosen && chosen->is_string() ? chosen->get<std::string>() : dump_compact(reply);
  return fmt::format("接口返回错误 {}: {}", http_status_text(status), services::outside_text_excerpt(detail));
}

std::string conversations_path(std::string_view project_id) {
  return fmt::format("/agents/projects/{}/conversations?limit={}", percent_encode(project_id),
                     kConversationPageSize);
}

Task<Result<std::vector<LumidexProject>>> fetch_lumidex_projects(HttpClient& client, const Timeouts* timeouts,
                                                                 std::string credential) {
  auto reply = co_await get_json(client, timeouts, credential, "/projects", "获取项目列表失败: ");
  if (!reply) co_return std::move(reply).error();
  if (!success(reply->status)) co_return Error::plain(api_error_message(reply->status, reply->body));
  const json& body = reply->body;
  auto items = body.is_object() ? body.find("projects") : body.end();
  if (items == body.end() || !items->is_array())
    co_return Error::plain("响应中无 projects 字段: " + services::outside_text_excerpt(dump_compact(body)));
  co_return build_lumidex_projects(*items);
}

Task<Result<std::vector<LumidexConversation>>> fetch_lumidex_conversations(HttpClient& client,
                                                                           const Timeouts* timeouts,
                                                                           std::string credential,
                                                                           std::string project_id) {
  auto reply = co_await get_json(client, timeouts, credential, conversations_path(project_id), "获取会话列表失败: ");
  if (!reply) co_return std::move(reply).error();
  if (!success(reply->status)) co_return Error::plain(api_error_message(reply->status, reply->body));
  const json& body = reply->body;
  const json* items = nullptr;
  if (body.is_object()) {
    if (auto c = body.find("conversations"); c != body.end() && c->is_array())
      items = &*c;
    else if (auto d = body.find("data"); d != body.end() && d->is_array())
      items = &*d;
  } else if (body.is_array()) {
    items = &body;
  }
  if (!items) co_return Error::plain("响应中无会话数据: " + services::outside_text_excerpt(dump_compact(body)));
  if (!items->empty()) {
    // The member names only: a conversation's content stays out of the log.
    std::string names;
    if (const json& first = items->front(); first.is_object())
      for (const auto& [key, value] : first.items()) names += (names.empty() ? "" : ",") + key;
    log_target("lumidex")->debug("[Lumidex] 首条会话字段: {}", names);
  }
  co_return build_lumidex_conversations(*items);
}

}  // namespace corvane::lumidex
