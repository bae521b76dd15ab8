// What every request to a Team Foundation Server shares: the token it is sent with, the Basic
// authorization value, the base URL the paths are appended to, the limits of a request and
// the error text the window receives.
//
// The token goes only to the URL a command was given (the typed URL in the connection test and
// discovery) or to the saved server URL (work items), only in the Authorization header, and
// never into a URL, a log line, an answer, an error text or a diagnostic record. Redirects are
// never followed, so it cannot be carried to another host either.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::tfs {

// Named limits of every TFS request (a server may accept and never answer).
inline constexpr std::string_view kTfsRequestTimeoutName = "tfs.request";
inline constexpr std::chrono::seconds kTfsRequestTimeout{30};
inline constexpr std::string_view kTfsConnectTimeoutName = "tfs.connect";
inline constexpr std::chrono::seconds kTfsConnectTimeout{10};
// Largest answers read: a JSON answer, and the administration page (HTML).
inline constexpr std::uint64_t kTfsJsonAnswerCap = 8ull << 20;
inline constexpr std::uint64_t kTfsAdminPageCap = 4ull << 20;

// The log target of the TFS integration.
inline constexpr const char* kTfsLogTarget = "corvane::tfs";

inline bool is_http_success(int status) { return status >= 200 && status <= 299; }

inline constexpr std::string_view kConnectionDataPath = "/_apis/connectionData?api-version=1.0";
inline constexpr std::string_view kNoPatText = "No PAT token configured";
inline constexpr std::string_view kNotConnectionDataText =
    "服务器的回答不是 TFS 连接数据（可能是登录页或代理页面），未能连接";
inline constexpr std::string_view kStoredPatOtherOriginText =
    "已保存的 PAT 只发送到已保存的服务器，请为新地址重新输入 PAT";

// The client a command borrows and the waits its requests use.
struct TfsHttp {
  HttpClient& client;
  const Timeouts& timeouts;
};

// A request with the Authorization header (none when empty) and the named limits; redirects
// stay off.
HttpRequest tfs_request(const TfsHttp& http, std::string method, std::string url,
                        std::string_view authorization, std::uint64_t max_body = kTfsJsonAnswerCap);

// "Basic " + base64(":" + pat).
std::string tfs_basic_auth_header(std::string_view pat);

// Every trailing "/" removed; nothing else changed.
std::string normalize_server_url(std::string_view url);

// The server URL when its connection data answers 2xx, else its parent (everything before its
// last "/") when that answers 2xx, else the server URL. Never fails; no body is read. With a
// deadline, each probe only gets the time left until then.
Task<std::string> resolve_tfs_base_url(const TfsHttp& http, std::string server_url,
                                       std::string authorization,
                                       std::optional<TimePoint> deadline = std::nullopt);

// The error's outermost text through the redactor: what the window receives.
std::string redacted_error_text(const Error& error);

// A text inserted into a URL path, percent-encoded except for the characters a path segment
// may carry (RFC 3986 pchar); "/" stays when `keep_slash`.
std::string encode_path_segment(std::string_view text, bool keep_slash = false);

// A text inserted into a query as a name or value: everything but the unreserved characters
// percent-encoded, so "&", "=" and "#" cannot start another parameter.
std::string encode_query_value(std::string_view text);

// Whether two absolute URLs have the same scheme, host (letter case ignored) and port (the
// scheme's default when none is written). False when either does not parse.
bool same_origin(std::string_view a, std::string_view b);

// True for a plain http URL to a host that is not a loopback one: the token would travel
// unencrypted.
bool is_unencrypted_remote(std::string_view url);

// A text from the window that stands for the stored token: empty, or holding "•".
bool means_stored_pat(std::string_view pat_token);

// The token a request to `server_url` uses: a typed `pat_token` as it is; otherwise the stored
// one, but only when `server_url` has the saved server URL's origin. Errors are window texts.
Task<Result<std::string>> resolve_tfs_pat(Database& db, std::string server_url, std::string pat_token);

struct TfsTestResult {
  bool success = false;
  std::uint64_t latency = 0;

  static constexpr auto json_fields() {
    return json_record<TfsTestResult>("TfsTestResult", json_field("success", &TfsTestResult::success),
                                      json_field("latency", &TfsTestResult::latency));
  }
};

// The connection test: resolves the token (its failure is the only error), probes the base URL
// and asks for its connection data, all within one "tfs.request" limit (a server that accepts
// and never answers holds the test that long, not once per request). A failure to reach, a
// refusal or a 2xx answer that is not connection data (a sign-in page of a proxy) is a result
// with success false, recorded as an operation error (phase "test_connection"), not an error.
Task<Result<TfsTestResult>> test_tfs_connection(Database& db, TfsHttp http, std::string server_url,
                                                std::string pat_token);

}  // namespace corvane::services::tfs
