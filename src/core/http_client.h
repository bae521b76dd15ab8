// HttpClient: every outgoing HTTP(S) request of Corvane goes through one of these.
//
// It is the runtime's HTTP pool: one worker thread owned by the client drives a libcurl multi
// handle (curl_multi_poll, woken by curl_multi_wakeup when a request is added or cancelled), so
// any number of transfers share one thread and one connection cache. Nothing blocking runs on
// the io_context: `send` hands the request to the worker and the awaiting coroutine resumes on its
// own executor (falling back to the completion executor given at construction) once the
// transfer ends.
//
// Promises:
// - Thread safety: every member may be called from any thread. The callbacks of a request
//   (`on_body`, `on_progress`) run on the worker thread; they must be short and must not call
//   back into the client's destructor or `shutdown`. A slow callback delays every transfer.
// - Errors: connection failure, time-out (the text contains "timed out"), TLS failure, a body over
//   `max_body_bytes`, an invalid URL, method or header come back as a Result error with English
//   text. HTTP error statuses (404, 500, ...) are not errors: the response carries the status.
//   Nothing throws, except Asio cancellation (below).
// - Cancellation: the awaiting coroutine's cancellation slot (terminal, partial or total) removes
//   the transfer from the multi handle at once (the connection is closed) and `send` completes
//   with operation_aborted, thrown as boost::system::system_error like any Asio operation.
//   `on_body` returning false stops the transfer and completes with Error "request aborted".
// - Lifetime: the destructor (or `shutdown`) aborts in-flight transfers, completing them with
//   operation_aborted, and joins the worker. When the execution context of an awaiting coroutine
//   shuts down first (a Runtime stopped with transfers in flight), the client is shut down with
//   it and the waiting handlers are destroyed without being run, as Asio drops its own pending
//   operations. A `send` after shutdown fails with an error.
// - Security: only http and https, also for redirects; TLS peers are verified; redirects are off
//   unless asked for, and a followed redirect to another host or port drops the Authorization
//   and Cookie headers; every request has a total and a connect time-out. Proxies come from the
//   environment (http_proxy, https_proxy, all_proxy, no_proxy, as libcurl reads them) but loopback
//   hosts are always reached directly. Error texts never contain the request's path or query.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace corvane {

// The reason of the error for a body over `max_body_bytes` (announced or streamed).
inline constexpr ErrorReason kBodyTooLargeReason{"response_body_too_large"};

// Header fields in order; a name may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  HttpHeaders headers;
  std::string body;  // sent when non-empty (and always for POST, PUT, PATCH)

  // Both are always in force; a value that is not positive is refused.
  std::chrono::milliseconds timeout_total{std::chrono::seconds(30)};
  std::chrono::milliseconds timeout_connect{std::chrono::seconds(10)};
  // When positive, the transfer fails once nothing has been received for this long: a stalled
  // download or event stream is detected without shortening the total time-out.
  std::chrono::milliseconds timeout_idle{0};

  bool follow_redirects = false;
  int max_redirects = 5;
  // With follow_redirects: refuse to follow a redirect to anything but https, loopback excepted.
  bool redirects_https_only = false;

  // The response body (decoded, also when streamed to on_body) may not exceed this many bytes.
  std::uint64_t max_body_bytes = 32ull << 20;

  // When set, body chunks are handed here as they arrive (on the worker thread) instead of being
  // collected in HttpResponse::body. Return false to stop the transfer ("request aborted").
  // Only the final response's body is delivered, never that of a followed redirect.
  std::function<bool(std::string_view chunk)> on_body;
  // With on_body: called once with the final response's status and headers (names lower-case),
  // on the worker thread, before its first body chunk (never when it has no body). Return false
  // to stop the transfer ("request aborted").
  std::function<bool(int status, const HttpHeaders& headers)> on_body_start;
  // Called on the worker thread as bytes arrive: received so far and the announced total (0 when
  // the server did not announce one). Both count bytes on the wire, before content decoding.
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;        // of the final response; names lower-case, in arrival order
  std::string body;           // empty when the request streamed to on_body
  std::string effective_url;  // after redirects

  // The first value of a header (name in lower case), or nothing.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct HttpClientOptions {
  std::string user_agent;  // empty: "Corvane/<version>"
  // Ignore the proxy environment variables altogether.
  bool ignore_proxy_environment = false;
  // CA bundle replacing the system one (a private service, a test server); empty = system.
  std::string ca_file;
  // Upper bound of open connections (0 = no bound); transfers beyond it wait in line.
  long max_connections = 0;
};

class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor completion_executor,
                      HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest req);

  // Blocks the calling thread until the transfer ends. For tests and tools only: never call it
  // on an io_context thread.
  Result<HttpResponse> send_blocking(HttpRequest req);

  // Aborts in-flight transfers and joins the worker; later sends fail. Idempotent.
  void shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// True when the URL parses and its host is a loopback one: 127.0.0.0/8, ::1 (also as an
// IPv4-mapped 127 address) or "localhost". Used to decide whether plain http may carry a
// credential.
bool is_loopback_url(std::string_view url);
// True for an https URL with a host, or an http URL to a loopback host.
bool is_https_or_loopback(std::string_view url);
// "scheme://host:port" of an http or https URL with a host, scheme and host in lower case and
// the port always written (the scheme's default when none is); none for any other text. Two
// addresses with the same origin are the same server for a credential.
std::optional<std::string> url_origin(std::string_view url);

// "401 Unauthorized": the status with its standard reason phrase ("<unknown status code>" when
// it has none), as error texts show an HTTP answer.
std::string http_status_text(int status);

// The base URL without its trailing "/" characters, so that paths join it with exactly one.
std::string trim_base_url(std::string_view url);

}  // namespace corvane
