/*
 * Runs three JSON-RPC requests in sequence against the capability server and turns the first
 * failure into a displayable error. Settings and address are resolved before the client is
 * created, so a configuration problem costs no network traffic. Each answer is checked twice: for
 * a failed exchange, then for an error reported inside the JSON.
 */
#include "services/lumidex/capability_check.h"

#include <boost/asio/this_coro.hpp>

#include "core/http_client.h"
#include "core/json_write.h"
#include "core/timeouts.h"
#include "services/lumidex/capability_mcp.h"
#include "services/lumidex/capability_settings.h"
#include "services/lumidex/config_store.h"
#include "services/redaction/redactor.h"

namespace corvane::lumidex {
namespace {

using nlohmann::json;

json jsonrpc_request(int id, std::string_view method, json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

bool has_member(const json& value, std::string_view name) {
  return value.is_object() && value.contains(name);
}

// Each level's type is tested before it is read, because the answer comes from outside and
// nlohmann's at() throws on a missing path. Entries that are not objects or have no string name
// are skipped.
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
  return Error::plain(std::string(lead) + services::outside_text_excerpt(dump_compact(shown)));
}

}  // namespace

Task<Status> check_capability_server(services::Database& db, const Timeouts* timeouts) {
  auto settings = co_await validate_capability_mcp_settings(db);
  if (!settings) co_return std::move(settings).error();
  // The outer result carries a failure to read the settings; an empty inner value means that there
  // are none.
  if (!*settings)
    co_return Error::plain("当前环境配置文件缺少 " + std::string(kExternalClientTokenPrefix) + " 凭证或 X-Project-Id");
  auto url = LumidexConfigStore::process().mcp_environment();
  if (!url) co_return std::move(url).error();

  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      timeouts ? timeouts->get(kCapabilityRequestName, kCapabilityRequest) : Duration(kCapabilityRequest));
  HttpClient client(co_await boost::asio::this_coro::executor);
  // The address and settings are passed by value, so each request gets its own copy. The limit
  // applies to each request, so three slow ones can take three times as long.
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
  // A tool can fail inside a successful JSON-RPC answer, through "isError" in its result. An
  // answer without "result" is examined whole, and its "error" member, if present, is caught by
  // the later check.
  const json& outcome = has_member(*called, "result") ? called->at("result") : *called;
  if (outcome.is_object() && outcome.contains("isError") && outcome.at("isError") == true)
    co_return failed_with("能力网关拒绝调用: ", outcome);
  if (has_member(*called, "error")) co_return failed_with("能力网关调用失败: ", *called);
  co_return Status{};
}

}  // namespace corvane::lumidex
