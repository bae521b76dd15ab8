#include "services/gateway/pairing.h"

#include <chrono>
#include <regex>

#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "core/timeouts.h"
#include "services/diagnostics/http_diagnostics.h"
#include "services/diagnostics/operation_records.h"
#include "services/gateway/gateway_settings.h"

namespace corvane::services::gateway {
namespace {

constexpr std::string_view kPairSource = "gateway";

struct PairTokenData {
  std::string token;
  std::uint64_t expires_in = 0;
  static Result<PairTokenData> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "PairTokenApiData");
    PairTokenData d;
    d.token = r.required<std::string>("token");
    d.expires_in = r.required<std::uint64_t>("expires_in");
    return r.finish(std::move(d));
  }
};

struct PairTokenApiResponse {
  std::string code;
  std::optional<std::string> message;
  std::optional<PairTokenData> data;
  static Result<PairTokenApiResponse> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "PairTokenApiResponse");
    PairTokenApiResponse a;
    a.code = r.required<std::string>("code");
    a.message = r.optional<std::string>("message");
    a.data = r.optional<PairTokenData>("data");
    return r.finish(std::move(a));
  }
};

// Where reading stopped: the end of the text's last non-blank byte.
std::pair<std::size_t, std::size_t> end_position(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  return {line, text.size() - start};
}

Error parse_failure(std::string_view klass, std::size_t line, std::size_t column) {
  return Error::plain("Failed to parse pair-token response (" + std::string(klass) + ", line " + std::to_string(line) +
                      ", column " + std::to_string(column) + ")");
}

std::uint64_t since_ms(TimePoint start) { return whole_ms(SteadyClock::now() - start); }

}  // namespace

Result<PairToken> parse_pair_token_response(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) {
    const std::string text = parsed.error().text();
    static const std::regex kAt(" at line ([0-9]+) column ([0-9]+)");
    std::smatch m;
    std::size_t line = 1, column = 0;
    if (std::regex_search(text, m, kAt)) {
      line = std::stoul(m[1].str());
      column = std::stoul(m[2].str());
    }
    std::string_view klass = "Syntax";
    if (text.starts_with("EOF")) klass = "Eof";
    if (text.starts_with("duplicate field")) klass = "Data";
    return parse_failure(klass, line, column);
  }
  auto read = read_json<PairTokenApiResponse>(*parsed);
  if (!read) {
    auto [line, column] = end_position(body);
    return parse_failure("Data", line, column);
  }
  if (read->code == "OK") {
    if (!read->data) return Error::plain("Missing data in pair token response");
    return PairToken{std::move(read->data->token), read->data->expires_in};
  }
  return Error::plain("Pair token request failed: " + (read->message ? *read->message : std::string("unknown error")));
}

std::string pair_url(std::string_view http_base, std::string_view token, std::string_view secret) {
  return std::string(http_base) + "pair?token=" + percent_encode(token) + "#secret=" + std::string(secret);
}

nlohmann::ordered_json pair_token_reply(const PairToken& token, std::string url) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["token"] = token.token;
  o["expiresIn"] = token.expires_in;
  o["pairUrl"] = std::move(url);
  return o;
}

Task<Result<PairToken>> request_pair_token(HttpClient& http, PairTokenRequest request) {
  const TimePoint start = SteadyClock::now();
  HttpRequest req;
  req.method = "POST";
  req.url = request.http_base + "api/v1/devices/pair-token";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + request.relay_key}};
  req.body = nlohmann::json{{"c_device_id", request.device_id}}.dump();
  req.timeout_total = request.limit;
  req.timeout_connect = request.limit;
  const std::string url = req.url;
  // The head, as soon as it arrives: a failure after it is one of reading the body.
  auto head = std::make_shared<std::optional<HttpResponse>>();
  req.on_body_start = [head](int status, const HttpHeaders& headers) {
    HttpResponse h;
    h.status = status;
    h.headers = headers;
    *head = std::move(h);
    return true;
  };
  auto body = std::make_shared<std::string>();
  req.on_body = [body](std::string_view chunk) {
    body->append(chunk);
    return true;
  };
  auto answer = co_await http.send(std::move(req));
  if (!answer && !*head) {
    record_operation_error({}, kPairSource, "pair_token_send", answer.error().text(),
                           nlohmann::json{{"deviceId", request.device_id}, {"elapsedMs", since_ms(start)}});
    co_return std::move(answer).error();
  }
  const HttpResponse& replied = answer ? *answer : **head;
  nlohmann::json context = http_error_diagnostics(replied, url, since_ms(start));
  context["deviceId"] = request.device_id;
  if (replied.status < 200 || replied.status > 299)
    record_operation_error({}, kPairSource, "pair_token_http", "HTTP " + std::to_string(replied.status), context);
  if (!answer) {
    record_operation_error({}, kPairSource, "pair_token_read", answer.error().text(), context);
    co_return std::move(answer).error();
  }
  auto token = parse_pair_token_response(*body);
  if (!token) {
    record_operation_error({}, kPairSource, "pair_token_parse", token.error().text(), context);
    co_return std::move(token).error();
  }
  co_return std::move(*token);
}

Task<void> delete_remote_binding(HttpClient& http, std::string http_base, std::string binding_id,
                                 std::string relay_key, std::chrono::milliseconds limit) {
  HttpRequest req;
  req.method = "DELETE";
  req.url = http_base + "api/v1/bindings/" + percent_encode(binding_id);
  req.headers = {{"Authorization", "Bearer " + relay_key}};
  req.timeout_total = limit;
  req.timeout_connect = limit;
  (void)co_await http.send(std::move(req));
}

}  // namespace corvane::services::gateway
