/*
 * Builds and limits the requests sent to a TFS server, and decides which token may go with them.
 * resolve_tfs_pat picks the typed or the stored token, tfs_basic_auth_header turns it into a
 * header value, resolve_tfs_base_url finds the address that answers, and tfs_request puts the
 * pieces together. test_tfs_connection runs that whole path in this order under one deadline. The
 * remaining helpers compare origins and encode text for URLs. Nothing is cached, so each call
 * reads the saved row again when it needs the stored token.
 */
#include "services/tfs_client/rest.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json_strict.h"
#include "core/logging.h"
#include "core/text.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/diagnostics/http_diagnostics.h"
#include "services/diagnostics/operation_records.h"
#include "services/redaction/redactor.h"
#include "services/tfs_client/config_row.h"

namespace corvane::services::tfs {
namespace {

std::uint64_t elapsed_since(TimePoint start) { return whole_ms(SteadyClock::now() - start); }

// The request's limits cut to what is left until `deadline` (at least a millisecond, so a spent
// deadline fails the request at once rather than meaning "no limit").
void limit_to_deadline(HttpRequest& req, std::optional<TimePoint> deadline) {
  // With limits of 30 s in total and 10 s to connect, 12 s already spent leaves 18 s and 10 s;
  // after 25 s both become 5 s. The limits are only ever lowered, so this must run after
  // tfs_request has set them.
  if (!deadline) return;
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()),
                             std::chrono::milliseconds(1));
  req.timeout_total = std::min(req.timeout_total, left);
  req.timeout_connect = std::min(req.timeout_connect, left);
}

// A connection data answer names the signed-in user; a page of a proxy or a sign-in form that
// answers 200 does not.
bool is_connection_data(std::string_view body) {
  auto value = parse_json_strict(body);
  if (!value || !value->is_object()) return false;
  auto user = value->find("authenticatedUser");
  auto instance = value->find("instanceId");
  // Either field is enough, but its type must fit: a user object or a text instance id. A body
  // that is not JSON, such as an HTML page, has already been turned away above.
  return (user != value->end() && user->is_object()) || (instance != value->end() && instance->is_string());
}

}  // namespace

HttpRequest tfs_request(const TfsHttp& http, std::string method, std::string url,
                        std::string_view authorization, std::uint64_t max_body) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!authorization.empty()) req.headers.emplace_back("Authorization", std::string(authorization));
  // The limits are looked up by name for each request, with the constants passed along as
  // defaults.
  req.timeout_total = std::chrono::duration_cast<std::chrono::milliseconds>(
      http.timeouts.get(kTfsRequestTimeoutName, kTfsRequestTimeout));
  req.timeout_connect = std::chrono::duration_cast<std::chrono::milliseconds>(
      http.timeouts.get(kTfsConnectTimeoutName, kTfsConnectTimeout));
  req.follow_redirects = false;
  req.max_body_bytes = max_body;
  return req;
}

// The user name before the colon stays empty and the token takes the password's place: "abc"
// becomes ":abc" and then "Basic OmFiYw==".
std::string tfs_basic_auth_header(std::string_view pat) {
  std::string pair = ":";
  pair += pat;
  return "Basic " + base64_encode(pair);
}

std::string normalize_server_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Task<std::string> resolve_tfs_base_url(const TfsHttp& http, std::string server_url,
                                       std::string authorization, std::optional<TimePoint> deadline) {
  // The lambda captures by reference and is itself a coroutine, so it and everything it captures
  // must outlive each probe. They do, because they sit in this coroutine's frame and every probe
  // is awaited at once.
  auto probe = [&](const std::string& base) -> Task<bool> {
    HttpRequest req = tfs_request(http, "GET", base + std::string(kConnectionDataPath), authorization);
    limit_to_deadline(req, deadline);
    auto answer = co_await http.client.send(std::move(req));
    co_return answer && is_http_success(answer->status);
  };
  if (co_await probe(server_url)) co_return server_url;
  auto slash = server_url.rfind('/');
  if (slash == std::string::npos) co_return server_url;
  // Covers an address typed with its collection: one ending in "/tfs/Main" is tried again as
  // "/tfs". Only one level is removed.
  std::string parent = server_url.substr(0, slash);
  if (co_await probe(parent)) co_return parent;
  co_return server_url;
}

std::string redacted_error_text(const Error& error) { return redact_diagnostic_text(error.text()); }

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" gives
// "%C3%A9". "A/B c" gives "A%2FB%20c", or "A/B%20c" when slashes are kept.
std::string encode_path_segment(std::string_view text, bool keep_slash) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned value is needed for the escape, since bytes from 0x80 up can be negative as
    // plain char and would not print as two hex digits.
    const auto u = static_cast<unsigned char>(c);
    if (is_ascii_alnum(c) || kKept.find(c) != std::string_view::npos || (keep_slash && c == '/')) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string encode_query_value(std::string_view text) { return percent_encode(text); }

bool same_origin(std::string_view a, std::string_view b) {
  auto x = url_origin(trim(a));
  auto y = url_origin(trim(b));
  // Two texts that both fail to parse do not count as equal, so a malformed address never matches
  // a malformed saved one.
  return x && y && *x == *y;
}

bool is_unencrypted_remote(std::string_view url) {
  auto o = url_origin(trim(url));
  // The colon keeps "https:" from matching. A text without a readable origin gives false, so false
  // does not prove that the address uses https.
  return o && o->starts_with("http:") && !is_loopback_url(trim(url));
}

bool means_stored_pat(std::string_view pat_token) {
  // One bullet anywhere is enough, so a mask that was only partly edited still means the stored
  // token and is not sent as a new one.
  return pat_token.empty() || pat_token.find("\u2022") != std::string_view::npos;
}

Task<Result<std::string>> resolve_tfs_pat(Database& db, std::string server_url, std::string pat_token) {
  // A typed token returns here without a database read or an origin check; the rules below guard
  // only the stored one.
  if (!means_stored_pat(pat_token)) co_return pat_token;
  auto read = co_await db.run([](db::Connection& c) { return read_tfs_config_row(c); });
  if (!read) co_return Error::plain(redacted_error_text(read.error()));
  auto pat = db.credentials().decode(read->row.encrypted_pat);
  if (!pat) co_return Error::plain(redact_diagnostic_text(kNoPatText));
  // The stored token belongs to the saved server: a typed address elsewhere gets nothing.
  if (!same_origin(server_url, read->row.server_url)) co_return Error::plain(std::string(kStoredPatOtherOriginText));
  co_return std::move(*pat);
}

Task<Result<TfsTestResult>> test_tfs_connection(Database& db, TfsHttp http, std::string server_url,
                                                std::string pat_token) {
  auto pat = co_await resolve_tfs_pat(db, server_url, std::move(pat_token));
  if (!pat) co_return std::move(pat).error();
  // The clock starts after the token is resolved, so the latency leaves out the database read but
  // includes the base URL probes.
  const auto start = SteadyClock::now();
  const TimePoint deadline = start + http.timeouts.get(kTfsRequestTimeoutName, kTfsRequestTimeout);
  const std::string auth = tfs_basic_auth_header(*pat);
  const std::string normalized = normalize_server_url(server_url);
  const std::string base = co_await resolve_tfs_base_url(http, normalized, auth, deadline);
  HttpRequest req = tfs_request(http, "GET", base + std::string(kConnectionDataPath), auth);
  // The probes used the same deadline, so this request gets only what they left over. At most
  // three requests share the one limit.
  limit_to_deadline(req, deadline);
  auto answer = co_await http.client.send(std::move(req));
  TfsTestResult result;
  // Set before the outcome is examined, so failed tests report their duration too.
  result.latency = elapsed_since(start);
  if (!answer) {
    // From here on each outcome ends in a normal result. The branches go from no answer, to a
    // refusing status, to a wrong body, and each may rely on the earlier ones having been ruled
    // out: the status is read only when there is an answer.
    const std::string error = answer.error().text();
    record_operation_error({}, "tfs", "test_connection", error,
                           {{"elapsedMs", result.latency}, {"url", normalized}});
    log_target(kTfsLogTarget)->debug("TFS test error error={}", redact_diagnostic_text(error));
  } else if (!is_http_success(answer->status)) {
    record_operation_error({}, "tfs", "test_connection", fmt::format("HTTP {}", answer->status),
                           http_error_diagnostics(*answer, normalized, result.latency));
    log_target(kTfsLogTarget)->debug("TFS test failed status={}", answer->status);
  } else if (!is_connection_data(answer->body)) {
    record_operation_error({}, "tfs", "test_connection", std::string(kNotConnectionDataText),
                           http_error_diagnostics(*answer, normalized, result.latency));
    log_target(kTfsLogTarget)->debug("TFS test failed status={} body=not_connection_data", answer->status);
  } else {
    result.success = true;
  }
  co_return result;
}

}  // namespace corvane::services::tfs
