#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace corvane {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Loopback hosts never go through a proxy: a proxy cannot reach our own loopback services and
// must not see what we send them.
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";
constexpr int kMaxPollMs = 1000;

// ---------------------------------------------------------------------------------------------
// Completions: the worker ends a transfer through one of these, whichever way it was started.

class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(boost::system::error_code ec, Result<HttpResponse> r) = 0;
};

// Resumes an Asio handler (the awaiting coroutine) on its executor, never on the worker thread.
template <class Handler>
class AsioCompletion final : public Completion {
 public:
  AsioCompletion(Handler h, asio::any_io_executor ex)
      : handler_(std::move(h)),
        work_(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)) {}

  void complete(boost::system::error_code ec, Result<HttpResponse> r) override {
    asio::post(work_, [h = std::move(handler_), ec, r = std::move(r)]() mutable {
      std::move(h)(ec, std::move(r));
    });
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;  // keeps the context running while the transfer is in flight
};

class PromiseCompletion final : public Completion {
 public:
  explicit PromiseCompletion(std::promise<Result<HttpResponse>> p) : promise_(std::move(p)) {}
  // Dropped unrun when a context the client watches shuts down: the blocked caller still gets
  // an answer.
  ~PromiseCompletion() override {
    if (!completed_) promise_.set_value(Error::plain("HTTP client is shut down"));
  }
  void complete(boost::system::error_code ec, Result<HttpResponse> r) override {
    completed_ = true;
    promise_.set_value(ec ? Result<HttpResponse>(Error::plain("request cancelled")) : std::move(r));
  }

 private:
  std::promise<Result<HttpResponse>> promise_;
  bool completed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Small text helpers.

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower(a) == to_lower(b);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_header(const HttpHeaders& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

// Statuses libcurl follows when it finds a Location header.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string_view user = env ? trim_ows(env) : std::string_view();
  // libcurl honours "*" only as the whole list.
  if (user == "*") return "*";
  std::string out(kLoopbackNoProxy);
  if (!user.empty()) {
    out += ',';
    out += user;
  }
  return out;
}

std::string too_large_text(std::uint64_t cap) {
  return fmt::format("response body exceeds the limit of {} bytes", cap);
}

// Boost.URL 1.81 stops the host at the longest IP literal it can read and hands the rest to the
// path: "http://127.0.0.1.evil.example/" parses as host 127.0.0.1 with path ".evil.example/".
// After an authority the path must be empty or absolute, so such a parse is refused.
std::optional<boost::urls::url_view> parse_with_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  auto path = parsed->encoded_path();
  if (!parsed->has_authority() || parsed->encoded_host().empty() ||
      (!path.empty() && path.front() != '/'))
    return std::nullopt;
  return *parsed;
}

Status validate(const HttpRequest& req) {
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) return fail_plain(fmt::format("invalid URL: {}", parsed.error().message()));
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return fail_plain("invalid URL: only http and https are allowed");
  if (!parse_with_host(req.url)) return fail_plain("invalid URL: no valid host");
  if (!is_token(req.method)) return fail_plain("invalid HTTP method");
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) return fail_plain("invalid HTTP header name");
    if (!is_field_value(value))
      return fail_plain(fmt::format("invalid value of HTTP header {}", name));
  }
  if (req.method == "HEAD" && !req.body.empty()) return fail_plain("a HEAD request has no body");
  if (req.timeout_total.count() <= 0 || req.timeout_connect.count() <= 0)
    return fail_plain("HTTP time-outs must be positive");
  if (req.timeout_idle.count() < 0) return fail_plain("HTTP time-outs must be positive");
  if (req.follow_redirects && req.max_redirects < 0)
    return fail_plain("the redirect limit must not be negative");
  return ok_status();
}

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return std::string_view(value);
  return std::nullopt;
}

std::optional<std::string> url_origin(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  const bool https = u->scheme_id() == boost::urls::scheme::https;
  if (!https && u->scheme_id() != boost::urls::scheme::http) return std::nullopt;
  const std::uint16_t port = u->has_port() ? u->port_number() : (https ? 443 : 80);
  std::string host(u->encoded_host());
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return fmt::format("{}://{}:{}", https ? "https" : "http", host, port);
}

bool is_loopback_url(std::string_view url) {
  auto parsed = parse_with_host(url);
  if (!parsed) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return (parsed->host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6: {
      auto a = parsed->host_ipv6_address();
      return a.is_loopback() || (a.is_v4_mapped() && a.to_bytes()[12] == 127);
    }
    case boost::urls::host_type::name: {
      std::string host = to_lower(parsed->host_name());
      return host == "localhost" || host == "localhost.";
    }
    default:
      return false;
  }
}

bool is_https_or_loopback(std::string_view url) {
  auto parsed = parse_with_host(url);
  if (!parsed) return false;
  if (parsed->scheme_id() == boost::urls::scheme::https) return true;
  return parsed->scheme_id() == boost::urls::scheme::http && is_loopback_url(url);
}

std::string http_status_text(int status) {
  static const std::map<int, const char*> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto it = kReasons.find(status);
  return std::to_string(status) + " " + (it != kReasons.end() ? it->second : "<unknown status code>");
}

std::string trim_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

namespace {

// ---------------------------------------------------------------------------------------------
// One transfer: the request, the response being built and the easy handle. Owned by the worker
// once submitted; the callbacks below run on the worker with a pointer to it.

struct Transfer {
  std::uint64_t id = 0;
  HttpRequest req;
  HttpResponse resp;
  std::unique_ptr<Completion> done;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool in_multi = false;

  std::optional<Error> failure;  // why a callback stopped the transfer
  int status = 0;                // of the response whose headers are arriving
  bool discard_body = false;     // body of a redirect that is being followed
  bool body_started = false;     // on_body_start was called
  std::uint64_t body_bytes = 0;
  std::uint64_t last_progress = ~std::uint64_t{0};
  Clock::time_point last_activity = Clock::now();

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

// Returns false to stop the transfer, with t->failure set.
bool take_header_line(Transfer* t, std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after 1xx or a followed redirect): only the last one counts.
    t->resp.headers.clear();
    t->discard_body = false;
    auto sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return true;
  }
  if (line.empty()) return true;  // end of a header block
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  std::string name = to_lower(trim_ows(line.substr(0, colon)));
  std::string value(trim_ows(line.substr(colon + 1)));

  if (name == "location" && t->req.follow_redirects && is_followed_redirect(t->status)) {
    // libcurl skips the body of a redirect it follows; the promise to on_body does not rest on
    // that.
    t->discard_body = true;
    if (t->req.redirects_https_only) {
      // Checked before libcurl makes the next request, so nothing is sent to a refused target.
      char* base = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &base);
      auto base_url = boost::urls::parse_uri(base ? base : "");
      auto ref = boost::urls::parse_uri_reference(value);
      boost::urls::url target;
      bool allowed = base_url && ref && boost::urls::resolve(*base_url, *ref, target) &&
                     is_https_or_loopback(target.buffer());
      if (!allowed) {
        t->failure = Error::plain("redirect to a URL that is not https refused");
        return false;
      }
    }
  }
  t->resp.headers.emplace_back(std::move(name), std::move(value));
  return true;
}

bool take_body_chunk(Transfer* t, std::string_view chunk) {
  if (chunk.size() > t->req.max_body_bytes - std::min(t->body_bytes, t->req.max_body_bytes)) {
    t->failure = Error::plain(too_large_text(t->req.max_body_bytes), kBodyTooLargeReason);
    return false;
  }
  t->body_bytes += chunk.size();
  if (!t->req.on_body) {
    t->resp.body.append(chunk);
    return true;
  }
  if (!t->body_started) {
    t->body_started = true;
    if (t->req.on_body_start && !t->req.on_body_start(t->status, t->resp.headers)) {
      t->failure = Error::plain("request aborted");
      return false;
    }
  }
  if (t->req.on_body(chunk)) return true;
  t->failure = Error::plain("request aborted");
  return false;
}

// The C callbacks: nothing may unwind through libcurl, so every exception stops the transfer.

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  try {
    return take_header_line(t, trim_ows(std::string_view(data, len))) ? len : 0;
  } catch (const std::exception& e) {
    t->failure = Error::plain(fmt::format("reading the response headers failed: {}", e.what()));
  } catch (...) {
    t->failure = Error::plain("reading the response headers failed");
  }
  return 0;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  if (len == 0 || t->discard_body) return len;
  try {
    return take_body_chunk(t, std::string_view(data, len)) ? len : 0;
  } catch (const std::exception& e) {
    t->failure = Error::plain(fmt::format("response body callback failed: {}", e.what()));
  } catch (...) {
    t->failure = Error::plain("response body callback failed");
  }
  return 0;
}

int on_xfer_info(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto now = static_cast<std::uint64_t>(dlnow);
  if (now == t->last_progress) return 0;
  t->last_progress = now;
  try {
    t->req.on_progress(now, static_cast<std::uint64_t>(dltotal));
  } catch (...) {
    t->failure = Error::plain("progress callback failed");
    return 1;
  }
  return 0;
}

bool is_tls_error(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

Error curl_failure(const Transfer& t, CURLcode rc) {
  if (t.failure) return *t.failure;
  if (rc == CURLE_FILESIZE_EXCEEDED) return Error::plain(too_large_text(t.req.max_body_bytes), kBodyTooLargeReason);
  std::string text(trim_ows(t.errbuf));
  if (text.empty()) text = curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT && text.find("timed out") == std::string::npos)
    text = "timed out: " + text;
  if (is_tls_error(rc)) text = "TLS error: " + text;
  return Error::plain(std::move(text));
}

// A client whose handlers wait in an execution context that is shutting down.
class Abandonable {
 public:
  virtual ~Abandonable() = default;
  // Stops the worker and destroys the waiting handlers on the calling thread, without running
  // them.
  virtual void abandon() = 0;
};

// A context may shut down (Runtime::shutdown stops it whatever work is outstanding) while a
// transfer is still in flight, its handler holding the awaiting coroutine. Left alone, the worker
// would later complete into the freed context, or destroy the coroutine on the worker thread.
// This service of the context stops its clients first, the way Asio drops its own pending
// operations at shutdown.
class ClientsOfContext final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ClientsOfContext(asio::execution_context& ctx) : service(ctx) {
    // Services shut down newest first: the strands must still take completions while the
    // clients are being stopped.
    asio::use_service<asio::detail::strand_executor_service>(ctx);
  }

  void add(const std::shared_ptr<Abandonable>& client) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::erase_if(clients_, [&](const auto& w) {
      auto c = w.lock();
      return !c || c == client;
    });
    clients_.push_back(client);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Abandonable>> live;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& w : clients_)
        if (auto c = w.lock()) live.push_back(std::move(c));
      clients_.clear();
    }
    for (auto& c : live) c->abandon();
  }

  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Abandonable>> clients_;
};

void watch_context(const asio::any_io_executor& ex, const std::shared_ptr<Abandonable>& client) {
  asio::use_service<ClientsOfContext>(asio::query(ex, asio::execution::context)).add(client);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct HttpClient::Impl final : Abandonable {
  asio::any_io_executor executor;
  HttpClientOptions opts;
  CURLM* multi = nullptr;
  std::atomic<std::uint64_t> next_id{1};

  // Shared with submitters, under mu.
  std::mutex mu;
  bool stopping = false;
  std::vector<std::unique_ptr<Transfer>> to_add;
  std::vector<std::uint64_t> to_cancel;

  // Worker only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;

  std::mutex join_mu;
  std::thread worker;
  // Set with stopping when the completion context shuts down: the worker then hands its
  // transfers back instead of completing them.
  bool abandoning = false;                        // under mu
  std::vector<std::unique_ptr<Transfer>> abandoned;  // worker's until it is joined

  Impl(asio::any_io_executor ex, HttpClientOptions o)
      : executor(std::move(ex)), opts(std::move(o)) {
    curl_global_once();
    if (opts.user_agent.empty()) opts.user_agent = "Corvane/" CORVANE_VERSION;
    multi = curl_multi_init();
    if (opts.max_connections > 0)
      curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, opts.max_connections);
    worker = std::thread([this] { run(); });
  }

  ~Impl() override { shutdown(); }

  void shutdown() { stop(false); }

  void abandon() override {
    stop(true);
    std::vector<std::unique_ptr<Transfer>> dropped;
    {
      std::lock_guard lock(join_mu);
      dropped.swap(abandoned);
    }
    // Destroying the handlers may release the last reference to this client's owner.
    dropped.clear();
  }

  void stop(bool abandon_handlers) {
    {
      std::lock_guard lock(mu);
      if (!stopping) {
        stopping = true;
        abandoning = abandon_handlers;
        curl_multi_wakeup(multi);
      }
    }
    std::lock_guard lock(join_mu);
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
      worker.join();
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
  }

  // Configures the easy handle on the submitting thread; the worker only adds it.
  Status prepare(Transfer& t) {
    const HttpRequest& r = t.req;
    if (auto st = validate(r); !st) return st;
    t.easy = curl_easy_init();
    if (!t.easy) return fail_plain("could not create an HTTP transfer");
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout_total.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeout_connect.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every coding this libcurl can decode
    curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
    if (opts.ignore_proxy_environment)
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    else
      curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list().c_str());  // libcurl copies it
    if (r.follow_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    }
    // Refuses an announced oversized body before it arrives (a HEAD response announces the size
    // of a body it does not carry).
    if (r.method != "HEAD" && r.max_body_bytes < static_cast<std::uint64_t>(INT64_MAX))
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (r.on_progress) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_xfer_info);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    }

    // POST and HEAD use libcurl's own modes so that a 303 (or a 301/302 after POST) turns into
    // a GET as browsers do; other methods are sent as given, on every hop.
    const bool sends_body =
        !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET" || sends_body) {
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (sends_body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      }
    }

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next) list = next;
      return next != nullptr;
    };
    bool ok = true;
    for (const auto& [name, value] : r.headers)
      // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove it.
      ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    // Waiting for "100 Continue" costs a second with servers that never send it.
    if (!has_header(r.headers, "Expect")) ok = ok && append("Expect:");
    // libcurl would otherwise label every body as a form.
    if (sends_body && !has_header(r.headers, "Content-Type")) ok = ok && append("Content-Type:");
    t.header_list = list;
    if (!ok) return fail_plain("out of memory building HTTP headers");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    return ok_status();
  }

  void submit(std::unique_ptr<Transfer> t) {
    if (auto st = prepare(*t); !st) {
      t->done->complete({}, std::move(st).error());
      return;
    }
    std::unique_lock lock(mu);
    if (stopping) {
      lock.unlock();
      t->done->complete({}, Error::plain("HTTP client is shut down"));
      return;
    }
    to_add.push_back(std::move(t));
    curl_multi_wakeup(multi);
  }

  void cancel(std::uint64_t id) {
    std::lock_guard lock(mu);
    if (stopping) return;
    to_cancel.push_back(id);
    curl_multi_wakeup(multi);
  }

  // Removes a transfer from the worker's set and completes it.
  void finish(std::uint64_t id, boost::system::error_code ec, Result<HttpResponse> r) {
    auto it = active.find(id);
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    if (t->in_multi) curl_multi_remove_handle(multi, t->easy);
    t->in_multi = false;
    t->done->complete(ec, std::move(r));
  }

  void collect_done() {
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
      CURLcode rc = m->data.result;
      if (rc != CURLE_OK) {
        finish(t->id, {}, curl_failure(*t, rc));
        continue;
      }
      long status = 0;
      char* url = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
      t->resp.status = static_cast<int>(status);
      t->resp.effective_url = url ? url : "";
      HttpResponse resp = std::move(t->resp);
      finish(t->id, {}, std::move(resp));
    }
  }

  // Fails transfers that received nothing for their idle time-out; returns the wait until the
  // next such deadline.
  int check_idle() {
    auto now = Clock::now();
    auto wait = std::chrono::milliseconds(kMaxPollMs);
    std::vector<std::uint64_t> expired;
    for (auto& [id, t] : active) {
      if (t->req.timeout_idle.count() <= 0) continue;
      auto deadline = t->last_activity + t->req.timeout_idle;
      if (deadline <= now)
        expired.push_back(id);
      else
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    for (auto id : expired) {
      auto ms = active[id]->req.timeout_idle.count();
      finish(id, {}, Error::plain(fmt::format("timed out: no data received for {} ms", ms)));
    }
    return static_cast<int>(wait.count());
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> adds;
      std::vector<std::uint64_t> cancels;
      bool stop;
      bool abandon_handlers;
      {
        std::lock_guard lock(mu);
        adds.swap(to_add);
        cancels.swap(to_cancel);
        stop = stopping;
        abandon_handlers = abandoning;
      }
      for (auto& t : adds) {
        auto id = t->id;
        t->last_activity = Clock::now();
        CURLMcode mc = curl_multi_add_handle(multi, t->easy);
        t->in_multi = mc == CURLM_OK;
        active.emplace(id, std::move(t));
        if (mc != CURLM_OK) finish(id, {}, Error::plain(curl_multi_strerror(mc)));
      }
      for (auto id : cancels)
        finish(id, asio::error::operation_aborted, Error::plain("request cancelled"));
      if (stop && abandon_handlers) {
        for (auto& [id, t] : active) {
          if (t->in_multi) curl_multi_remove_handle(multi, t->easy);
          t->in_multi = false;
          abandoned.push_back(std::move(t));
        }
        active.clear();
        return;
      }
      if (stop) {
        while (!active.empty())
          finish(active.begin()->first, asio::error::operation_aborted,
                 Error::plain("request cancelled"));
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      collect_done();
      int wait_ms = check_idle();
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
};

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(asio::any_io_executor completion_executor, HttpClientOptions opts)
    : impl_(std::make_shared<Impl>(std::move(completion_executor), std::move(opts))) {}

HttpClient::~HttpClient() { shutdown(); }

void HttpClient::shutdown() { impl_->shutdown(); }

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest req) {
  std::shared_ptr<Impl> impl = impl_;
  auto initiation = [impl](auto handler, HttpRequest r) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler, impl->executor);
    watch_context(ex, impl);
    auto t = std::make_unique<Transfer>();
    t->id = impl->next_id.fetch_add(1);
    t->req = std::move(r);
    t->done =
        std::make_unique<AsioCompletion<decltype(handler)>>(std::move(handler), std::move(ex));
    if (slot.is_connected()) {
      // Holds only a weak reference and the id: a signal arriving after the transfer ended, or
      // after the client is gone, does nothing.
      slot.assign([weak = std::weak_ptr<Impl>(impl), id = t->id](asio::cancellation_type) {
        if (auto i = weak.lock()) i->cancel(id);
      });
    }
    impl->submit(std::move(t));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, Result<HttpResponse>)>(
      std::move(initiation), asio::use_awaitable, std::move(req));
}

Result<HttpResponse> HttpClient::send_blocking(HttpRequest req) {
  std::promise<Result<HttpResponse>> promise;
  auto future = promise.get_future();
  auto t = std::make_unique<Transfer>();
  t->id = impl_->next_id.fetch_add(1);
  t->req = std::move(req);
  t->done = std::make_unique<PromiseCompletion>(std::move(promise));
  impl_->submit(std::move(t));
  return future.get();
}

}  // namespace corvane
