#include "services/lumidex/capability_mcp.h"

#include <boost/asio/this_coro.hpp>

#include "core/http_client.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/timeouts.h"
#include "services/lumidex/capability_settings.h"
#include "services/lumidex/config_store.h"

namespace corvane::lumidex {
namespace {

using nlohmann::json;

std::optional<json> parse_json(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

json jsonrpc_request(int id, std::string_view method, json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

bool has_member(const json& value, std::string_view name) {
  return value.is_object() && value.contains(name);
}

bool offers_capability_list(const json& answer) {
  const json::json_pointer tools_at("/result/tools");
  if (!answer.is_object() || !answer.contains(tools_at)) return false;
  const json& tools = answer.at(tools_at);
  if (!tools.is_array()) return false;
  for (const json& tool : tools) {
    if (!tool.is_object()) continue;
    auto name = tool.find("name");
    if (name != tool.end() && name->is_string() && name->get_ref<const std::string&>() == "ld.capability.list")
      return true;
  }
  return false;
}

Error failed_with(std::string_view lead, const json& shown) {
  return Error::plain(std::string(lead) + dump_compact(shown));
}

}  // namespace

Status validate_external_client_token(std::string_view token) {
  if (token.size() <= kExternalClientTokenPrefix.size() ||
      token.substr(0, kExternalClientTokenPrefix.size()) != kExternalClientTokenPrefix)
    return Error::plain(std::string(kTokenRefused));
  return {};
}

Status validate_capability_project_id(std::string_view project_id) {
  if (is_blank(project_id)) return Error::plain(std::string(kProjectIdBlank));
  return {};
}

Status check_capability_url(std::string_view url) {
  if (!is_https_or_loopback(url)) return Error::plain(std::string(kCapabilityUrlNotHttps));
  return {};
}

Result<nlohmann::json> build_capability_mcp_spec(const nlohmann::json& template_spec,
                                                 const CapabilityMcpSettings& settings,
                                                 std::string_view url) {
  if (Status s = validate_external_client_token(settings.token); !s) return std::move(s).error();
  if (Status s = validate_capability_project_id(settings.project_id); !s)
    return std::move(s).error();
  nlohmann::json spec = template_spec;
  auto servers = spec.is_object() ? spec.find("mcpServers") : spec.end();
  if (servers == spec.end() || !servers->is_object())
    return Error::plain(std::string(kTemplateMissing));
  auto entry = servers->find(std::string(kCapabilityServerId));
  if (entry == servers->end() || !entry->is_object())
    return Error::plain(std::string(kTemplateMissing));
  if (Status s = check_capability_url(url); !s) return std::move(s).error();
  (*entry)["type"] = "http";
  (*entry)["url"] = std::string(url);
  (*entry)["headers"] = {{"Authorization", "Bearer " + settings.token},
                         {"X-Project-Id", settings.project_id}};
  return spec;
}

std::optional<json> parse_jsonrpc_body(std::string_view body) {
  if (auto whole = parse_json(body)) return whole;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 5 || !line.starts_with("data:")) continue;
    if (auto value = parse_json(trim(line.substr(5)))) return value;
  }
  return std::nullopt;
}

Task<Result<json>> post_capability_mcp(HttpClient& client, std::string url, CapabilityMcpSettings settings,
                                       json request, std::chrono::milliseconds limit) {
  if (Status s = check_capability_url(url); !s) co_return std::move(s).error();
  HttpRequest post;
  post.method = "POST";
  post.url = std::move(url);
  post.headers = {{"Accept", "application/json, text/event-stream"},
                  {"Authorization", "Bearer " + settings.token},
                  {"X-Project-Id", settings.project_id},
                  {"Content-Type", "application/json"}};
  post.body = dump_compact(request);
  post.timeout_total = limit;
  post.timeout_connect = std::min(post.timeout_connect, limit);
  auto answer = co_await client.send(std::move(post));
  if (!answer) co_return std::move(answer).error();
  if (answer->status < 200 || answer->status > 299)
    co_return Error::plain("HTTP " + http_status_text(answer->status) + ": " + answer->body);
  if (auto value = parse_jsonrpc_body(answer->body)) co_return std::move(*value);
  co_return Error::plain(std::string(kNotJsonRpc) + answer->body);
}

Task<Status> check_capability_server(services::Database& db, const Timeouts* timeouts) {
  auto settings = co_await validate_capability_mcp_settings(db);
  if (!settings) co_return std::move(settings).error();
  if (!*settings)
    co_return Error::plain("当前环境配置文件缺少 " + std::string(kExternalClientTokenPrefix) + " 凭证或 X-Project-Id");
  auto url = LumidexConfigStore::process().mcp_environment();
  if (!url) co_return std::move(url).error();

  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      timeouts ? timeouts->get(kCapabilityRequestName, kCapabilityRequest) : Duration(kCapabilityRequest));
  HttpClient client(co_await boost::asio::this_coro::executor);
  auto post = [&](json request) { return post_capability_mcp(client, *url, **settings, std::move(request), limit); };

  auto initialized = co_await post(jsonrpc_request(
      1, "initialize",
      {{"protocolVersion", "2025-03-26"},
       {"capabilities", json::object()},
       {"clientInfo", {{"name", "corvane"}, {"version", "3.3.4"}}}}));
  if (!initialized) co_return std::move(initialized).error();
  if (has_member(*initialized, "error")) co_return failed_with("MCP initialize 失败: ", *initialized);

  auto listed = co_await post(jsonrpc_request(2, "tools/list", json::object()));
  if (!listed) co_return std::move(listed).error();
  if (has_member(*listed, "error")) co_return failed_with("MCP tools/list 失败: ", *listed);
  if (!offers_capability_list(*listed))
    co_return failed_with("MCP tools/list 未返回 ld.capability.list: ", *listed);

  auto called = co_await post(
      jsonrpc_request(3, "tools/call", {{"name", "ld.capability.list"}, {"arguments", json::object()}}));
  if (!called) co_return std::move(called).error();
  const json& outcome = has_member(*called, "result") ? called->at("result") : *called;
  if (outcome.is_object() && outcome.contains("isError") && outcome.at("isError") == true)
    co_return failed_with("能力网关拒绝调用: ", outcome);
  if (has_member(*called, "error")) co_return failed_with("能力网关调用失败: ", *called);
  co_return Status{};
}

}  // namespace corvane::lumidex
