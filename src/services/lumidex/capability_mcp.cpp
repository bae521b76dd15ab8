/*
 * Builds the capability server's configuration entry and sends its JSON-RPC requests over HTTP.
 * Both paths use the same address check, and both send the credentials as a bearer token and a
 * project header. Answers may be plain JSON or an event stream, and the body parser accepts either
 * without looking at the content type.
 */
#include "services/lumidex/capability_mcp.h"

#include "core/http_client.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/lumidex/config_store.h"
#include "services/redaction/redactor.h"

namespace corvane::lumidex {
namespace {

using nlohmann::json;

// Parsing runs without exceptions. The JSON text "null" is a valid value and is returned as such,
// not as none.
std::optional<json> parse_json(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

Status validate_external_client_token(std::string_view token) {
  // The comparison is "<=", so a token that consists of the prefix alone is refused; at least one
  // character must follow it.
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

// Works on a copy of the template, so the caller's stays unchanged on failure. Only the entry's
// type, url and headers are overwritten; its other members and the other servers remain, but
// headers are replaced as a whole.
Result<nlohmann::json> build_capability_mcp_spec(const nlohmann::json& template_spec,
                                                 const CapabilityMcpSettings& settings,
                                                 std::string_view url) {
  if (Status s = validate_external_client_token(settings.token); !s) return std::move(s).error();
  if (Status s = validate_capability_project_id(settings.project_id); !s)
    return std::move(s).error();
  nlohmann::json spec = template_spec;
  // For a template that is not an object, end() stands for "not found", so the next test covers
  // both cases.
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

// None means that the id belongs to another server; a result, good or bad, means that this one is
// meant. Credentials are checked first, so the address is not looked up without them.
std::optional<Result<nlohmann::json>> capability_server_spec(std::string_view server_id, const nlohmann::json& spec,
                                                             const std::optional<CapabilityMcpSettings>& settings,
                                                             const std::function<Result<std::string>()>& url) {
  if (server_id != kCapabilityServerId) return std::nullopt;
  if (!settings) return Result<nlohmann::json>(Error::plain("Lumidex MCP is enabled without credentials"));
  Result<std::string> address = url ? url() : LumidexConfigStore::process().mcp_environment();
  if (!address) return Result<nlohmann::json>(std::move(address).error());
  return build_capability_mcp_spec(spec, *settings, *address);
}

std::optional<json> parse_jsonrpc_body(std::string_view body) {
  // Plain JSON is tried first; only a body that fails as a whole is read as an event stream, line
  // by line.
  if (auto whole = parse_json(body)) return whole;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // The last line may lack a newline; the rest of the body is then consumed, which ends the
    // loop.
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 5 || !line.starts_with("data:")) continue;
    // Each data line is parsed alone and the first that parses wins. In "event: message", "data:
    // {}" the first line is passed over and the second gives an empty object.
    if (auto value = parse_json(trim(line.substr(5)))) return value;
  }
  return std::nullopt;
}

// The client is held by reference and must outlive the await; the other arguments live in the
// coroutine's own frame.
Task<Result<json>> post_capability_mcp(HttpClient& client, std::string url, CapabilityMcpSettings settings,
                                       json request, std::chrono::milliseconds limit) {
  // Checked before the headers are built, so the token is not sent to a refused address.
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
  // Connecting may not take longer than the whole request is allowed.
  post.timeout_connect = std::min(post.timeout_connect, limit);
  auto answer = co_await client.send(std::move(post));
  if (!answer) co_return std::move(answer).error();
  if (answer->status < 200 || answer->status > 299)
    co_return Error::plain("HTTP " + http_status_text(answer->status) + ": " + services::outside_text_excerpt(answer->body));
  if (auto value = parse_jsonrpc_body(answer->body)) co_return std::move(*value);
  co_return Error::plain(std::string(kNotJsonRpc) + services::outside_text_excerpt(answer->body));
}

}  // namespace corvane::lumidex
