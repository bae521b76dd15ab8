// ApiClient: the two conversations with a model API that endpoint settings need: the
// connection test and the model list, in the Anthropic style (x-api-key, anthropic-version
// "2023-06-01") and the OpenAI style (Authorization: Bearer).
//
// Promises
// - The key goes only to the endpoint's own URL, only over https (plain http only to a loopback
//   host); otherwise nothing is sent and the call fails with kKeyNeedsHttps. Redirects are never
//   followed, so a redirect cannot carry the key elsewhere. Every request has the connect and
//   total time-outs of ApiClientLimits.
// - No false success: a test succeeds only when a request proved the key. A model list that
//   answers with the key and refuses without it proves it; a list that answers without a key
//   proves nothing, and the one-token completion must then succeed. The latency reported is the
//   round trip of the request that proved the key, never that of a failed one.
// - Neither the key nor the request URL's query appears in an error text or a log.
//
// Thread safety: an ApiClient holds a reference to its HttpClient and is otherwise stateless;
// calls may run concurrently. Cancellation is the HttpClient's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "services/endpoints/model_catalog.h"

namespace corvane::services::endpoints {

inline constexpr std::string_view kKeyNeedsHttps =
    "API key not sent: the endpoint URL must use https (plain http only to a loopback address)";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

struct ApiClientLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(30)};
};

class ApiClient {
 public:
  explicit ApiClient(HttpClient& http, ApiClientLimits limits = {}) : http_(http), limits_(limits) {}

  // Latency in milliseconds of the request that proved the key, or the error text of the
  // completion probe (HTTP errors as "HTTP 401 Unauthorized").
  boost::asio::awaitable<Result<std::uint64_t>> test_connection(
      std::string url, std::string key, std::string protocol,
      std::optional<std::string> default_model);

  // GET base/v1/models in the style of `protocol` ("openai" or anything else = Anthropic).
  // A status outside 200-299 fails with "API returned status 401 Unauthorized"; a body that is
  // not JSON with the reader's text.
  boost::asio::awaitable<Result<std::vector<ProviderModelEntry>>> list_models(
      std::string url, std::string key, std::string protocol);

 private:
  HttpRequest request(std::string method, std::string url) const;
  HttpClient& http_;
  ApiClientLimits limits_;
};

}  // namespace corvane::services::endpoints
