/*
 * Builds and sends the HTTP requests that test a model API endpoint and fetch its model list. Both
 * public calls take the same path: trim the URL, refuse to send a key over an unprotected address,
 * take a request preset with the limits, add the key and style headers, send, then judge the
 * status. The small helpers settle the difference between the two protocol styles. The calls keep
 * no state between them.
 */
#include "services/endpoints/api_client.h"

#include <nlohmann/json.hpp>

#include "core/json_strict.h"

namespace corvane::services::endpoints {
namespace {

// Exact, case-sensitive match: "OpenAI" or an empty protocol gets the Anthropic headers, path and
// default model.
bool is_openai(std::string_view protocol) { return protocol == "openai"; }

// An empty key adds no header at all, so an endpoint that needs no key is asked without an empty
// credential.
void add_key(HttpRequest& req, std::string_view protocol, const std::string& key) {
  if (key.empty()) return;
  if (is_openai(protocol)) {
    req.headers.emplace_back("Authorization", "Bearer " + key);
  } else {
    req.headers.emplace_back("x-api-key", key);
  }
}

void add_style(HttpRequest& req, std::string_view protocol) {
  if (!is_openai(protocol)) req.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
}

bool success(int status) { return status >= 200 && status <= 299; }

// The steady clock does not jump with wall-clock changes, so the difference is never negative and
// the unsigned cast holds. Fractions are cut: 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

}  // namespace

HttpRequest ApiClient::request(std::string method, std::string url) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.follow_redirects = false;
  req.timeout_connect = limits_.connect;
  req.timeout_total = limits_.total;
  // 8 MiB, that is 8388608 bytes.
  req.max_body_bytes = 8ull << 20;
  return req;
}

boost::asio::awaitable<Result<std::uint64_t>> ApiClient::test_connection(
    std::string url, std::string key, std::string protocol,
    std::optional<std::string> default_model) {
  const std::string base = trim_base_url(url);
  // Tested on the trimmed base, from which every URL below is built, and before the first send.
  // Without a key the rule does not apply.
  if (!key.empty() && !is_https_or_loopback(base)) co_return Error::plain(std::string(kKeyNeedsHttps));

  // Models probe with the key; when it answers, the same request without the key tells whether
  // the answer proved anything.
  HttpRequest models = request("GET", base + "/v1/models");
  add_key(models, protocol, key);
  add_style(models, protocol);
  const auto models_started = std::chrono::steady_clock::now();
  auto listed = co_await http_.send(models);
  // Taken before the keyless request goes out, so that its round trip is not counted.
  const std::uint64_t models_latency = elapsed_ms(models_started);
  if (listed && success(listed->status) && !key.empty()) {
    HttpRequest anonymous = request("GET", base + "/v1/models");
    add_style(anonymous, protocol);
    auto open = co_await http_.send(std::move(anonymous));
    // Only 401 or 403 counts as a refusal. A failed send, a 200 or a 500 proves nothing about the
    // key, and the completion below decides.
    if (open && (open->status == 401 || open->status == 403)) co_return models_latency;
  }

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["max_tokens"] = 1;
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["content"] = "hi";
  message["role"] = "user";
  body["messages"] = nlohmann::ordered_json::array({message});
  // An empty default model counts as none given.
  std::string model = default_model && !default_model->empty()
                          ? *default_model
                          : (is_openai(protocol) ? "gpt-4o-mini" : "claude-sonnet-4-20250514");
  body["model"] = std::move(model);

  HttpRequest completion =
      request("POST", base + (is_openai(protocol) ? "/v1/chat/completions" : "/v1/messages"));
  add_key(completion, protocol, key);
  add_style(completion, protocol);
  completion.headers.emplace_back("Content-Type", "application/json");
  completion.body = body.dump();
  const auto completion_started = std::chrono::steady_clock::now();
  // Also reached when the model list failed; that failure is dropped, and the caller sees only the
  // outcome of this request.
  auto answered = co_await http_.send(std::move(completion));
  const std::uint64_t completion_latency = elapsed_ms(completion_started);
  if (!answered) co_return Error::plain(answered.error().text());
  if (!success(answered->status)) co_return Error::plain("HTTP " + http_status_text(answered->status));
  co_return completion_latency;
}

boost::asio::awaitable<Result<std::vector<ProviderModelEntry>>> ApiClient::list_models(
    std::string url, std::string key, std::string protocol) {
  const std::string base = trim_base_url(url);
  if (!key.empty() && !is_https_or_loopback(base)) co_return Error::plain(std::string(kKeyNeedsHttps));
  HttpRequest req = request("GET", base + "/v1/models");
  add_key(req, protocol, key);
  add_style(req, protocol);
  auto resp = co_await http_.send(std::move(req));
  if (!resp) co_return Error::plain(resp.error().text());
  // Judged before the body is parsed, so an HTML error page is reported by its status and not as
  // broken JSON.
  if (!success(resp->status))
    co_return Error::plain("API returned status " + http_status_text(resp->status));
  auto body = parse_json_strict(resp->body);
  if (!body) co_return Error::plain("error decoding response body: " + body.error().text());
  co_return is_openai(protocol) ? openai_model_entries(*body) : anthropic_model_entries(*body);
}

}  // namespace corvane::services::endpoints
