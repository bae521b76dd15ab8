/*
 * Runs the initialize handshake as a chain of coroutines over one HTTP client. probe_http_server
 * builds a Probe from the server object; run() posts the request and turns to legacy_sse() only on
 * 404, 405 or a body, not an event stream, without a match. Each request is an AnswerStream: a
 * spawned task sends head, body chunks and end into a channel, and the probe takes them out in
 * that order, so head() must be called once before next_chunk() or next_event(). The text read
 * goes to the parsers of mcp_probe_responses, whose outcome becomes the returned Status.
 */
#include "services/extensions/mcp_http_probe.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/channel.h"
#include "core/http_client.h"
#include "core/text.h"
#include "core/timeouts.h"
#include "services/extensions/mcp_probe_responses.h"

namespace corvane::services::extensions {
namespace {

using nlohmann::json;

// What one answer may hold before the probe gives up on it; an initialize answer is small, and
// the time limit ends a stream that trickles.
constexpr std::uint64_t kMaxAnswerBytes = 8ull << 20;

std::string initialize_body() {
  // A nested list becomes a JSON object only while each of its elements is a pair that starts with
  // a text; one element of another shape would turn it into an array.
  json params = {{"protocolVersion", kHttpProbeProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "corvane-test"}, {"version", "1.0.0"}}}};
  // The id must stay the integer 1, since is_initialize_id accepts nothing else as the answer.
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", std::move(params)}}
      .dump();
}

// Entries whose value is not a text are skipped, and a missing or non-object "headers" gives an
// empty list.
HttpHeaders configured_headers(const json& server) {
  HttpHeaders out;
  if (auto h = server.find("headers"); h != server.end() && h->is_object()) {
    for (const auto& [name, value] : h->items())
      if (value.is_string()) out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

// The content type when it is visible ASCII and tabs, else empty.
std::string content_type(const HttpHeaders& headers) {
  // The first header of that name decides, even when its value is rejected; the name is compared
  // exactly, in lower case.
  for (const auto& [name, value] : headers) {
    if (name != "content-type") continue;
    for (unsigned char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
    return value;
  }
  return {};
}

// Parameters and letter case do not count: "Text/Event-Stream; charset=utf-8" is cut at the
// semicolon, trimmed and lowercased to "text/event-stream". Without a semicolon, find gives npos
// and substr keeps the whole text.
bool is_event_stream_type(std::string_view type) {
  auto semi = type.find(';');
  std::string_view media = trim(type.substr(0, semi));
  return ascii_lowercase(media) == "text/event-stream";
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// One request whose answer is read as it arrives: the head (status, headers) first, then the
// body chunk by chunk. The transfer runs as a task of its own; dropping the stream aborts it.
class AnswerStream {
 public:
  struct Head {
    int status = 0;
    HttpHeaders headers;
  };

  static Task<AnswerStream> open(std::shared_ptr<HttpClient> client, HttpRequest request) {
    // Unbounded, so the callbacks below can send without waiting, and events that arrive while the
    // probe is busy with another request stay queued.
    auto channel = make_unbounded_channel<Item>();
    UnboundedSender<Item> tx = channel.tx;
    request.max_body_bytes = kMaxAnswerBytes;
    request.on_body_start = [tx](int status, const HttpHeaders& headers) mutable {
      return tx.send(Item{HeadItem{status, headers}}).ok();
    };
    // The chunk is copied into a string because the item stays in the channel after the callback
    // has returned.
    request.on_body = [tx](std::string_view chunk) mutable {
      return tx.send(Item{std::string(chunk)}).ok();
    };
    auto ex = co_await boost::asio::this_coro::executor;
    // The task gets its own client pointer, request and sender and holds no reference to the
    // AnswerStream, so the stream object can be moved while the transfer runs.
    auto task = spawn(ex, transfer(std::move(client), std::move(request), std::move(tx)));
    co_return AnswerStream(std::move(channel.rx), std::move(task));
  }

  AnswerStream(AnswerStream&&) = default;
  AnswerStream& operator=(AnswerStream&&) = default;
  ~AnswerStream() {
    if (task_.valid()) task_.abort();
  }

  // The status and headers, or the client's error text.
  Task<Result<Head>> head() {
    auto item = co_await rx_.recv();
    if (!item) co_return Error::plain("HTTP request ended without an answer");
    // The first item is a HeadItem, or an EndItem when the transfer finished without announcing a
    // head. A second call to head() could meet a body chunk, and std::get<EndItem> would then
    // throw.
    if (auto* h = std::get_if<HeadItem>(&*item)) co_return Head{h->status, std::move(h->headers)};
    auto& end = std::get<EndItem>(*item);
    // The end item is consumed here, so next_chunk must report the end of the body by itself
    // instead of waiting for another item.
    ended_ = true;
    if (!end.response) co_return std::move(end.response).error();
    co_return Head{end.response->status, std::move(end.response->headers)};
  }

  // The next body chunk; nothing at the end of the body; the client's error text when the
  // transfer failed on the way.
  Task<Result<std::optional<std::string>>> next_chunk() {
    // Keeps a repeated call after the end an ordinary end of body; another recv() has no further
    // item to deliver.
    if (ended_) co_return std::optional<std::string>{};
    auto item = co_await rx_.recv();
    if (!item) co_return Error::plain("HTTP request ended without an answer");
    if (auto* chunk = std::get_if<std::string>(&*item)) co_return std::optional<std::string>(std::move(*chunk));
    ended_ = true;
    auto& end = std::get<EndItem>(*item);
    if (!end.response) co_return std::move(end.response).error();
    co_return std::optional<std::string>{};
  }

  // The next complete event of an event-stream body, BOM and line ends as the cutter reads
  // them; nothing when the body ends first.
  Task<Result<std::optional<std::string>>> next_event() {
    for (;;) {
      // Events already buffered are handed out before more of the body is read, as one chunk may
      // hold several. The test returns both an error and a complete event; only an empty result
      // goes on to the next chunk.
      auto event = cutter_.next();
      if (!event || *event) co_return event;
      auto chunk = co_await next_chunk();
      if (!chunk) co_return std::move(chunk).error();
      // An unfinished event left in the cutter is dropped when the body ends.
      if (!*chunk) co_return std::optional<std::string>{};
      cutter_.append(**chunk);
    }
  }

 private:
  struct HeadItem {
    int status;
    HttpHeaders headers;
  };
  struct EndItem {
    Result<HttpResponse> response;
  };
  using Item = std::variant<HeadItem, std::string, EndItem>;

  AnswerStream(Receiver<Item> rx, JoinHandle<void> task) : rx_(std::move(rx)), task_(std::move(task)) {}

  static Task<void> transfer(std::shared_ptr<HttpClient> client, HttpRequest request, UnboundedSender<Item> tx) {
    // The end item is sent only after send() has finished, which puts it behind the head and the
    // chunks sent by the callbacks.
    auto response = co_await client->send(std::move(request));
    (void)tx.send(Item{EndItem{std::move(response)}});
  }

  Receiver<Item> rx_;
  JoinHandle<void> task_;
  EventCutter cutter_;
  bool ended_ = false;
};

// The verdict on one initialize answer: an event stream event by event, any other body whole.
Task<Result<InitializeOutcome>> read_http_initialize_response(AnswerStream& stream,
                                                              const AnswerStream::Head& head) {
  if (is_event_stream_type(content_type(head.headers))) {
    for (;;) {
      auto event = co_await stream.next_event();
      if (!event) co_return std::move(event).error();
      if (!*event) co_return Error::plain(std::string(kSseStreamEnded));
      // Events that do not match, such as notifications sent ahead of the answer, are passed over.
      // If the stream ends first, the caller gets an error and not a no_match outcome.
      auto outcome = parse_http_initialize_body(**event);
      if (outcome.matched()) co_return outcome;
    }
  }
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return std::move(chunk).error();
    if (!*chunk) break;
    body += **chunk;
  }
  // Invalid bytes are replaced first because the JSON parser rejects text that is not valid UTF-8.
  // In an event stream the cutter reports such bytes as an error instead.
  co_return parse_http_initialize_body(from_utf8_lossy(body));
}

// Call it only with a matched outcome: no_match would come out as success.
Status outcome_status(const InitializeOutcome& outcome) {
  if (outcome.kind == InitializeOutcome::Kind::failure) return Error::plain("MCP 错误: " + outcome.message);
  return {};
}

struct Probe {
  std::shared_ptr<HttpClient> client;
  std::string url;
  HttpHeaders headers;
  Duration limit;

  HttpRequest request(std::string method, std::string target, HttpHeaders own) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(target);
    r.headers = std::move(own);
    // Configured headers are appended after the probe's own and replace none of them, so a
    // configured "Accept" becomes a second entry.
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    // The limit applies to each request anew, so a probe that falls back to the older transport
    // may take longer than one limit.
    r.timeout_total = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    // Connecting may not outlast the whole request: with a total of 2 s, a connect limit of 5 s
    // becomes 2 s.
    r.timeout_connect = std::min(r.timeout_connect, r.timeout_total);
    return r;
  }

  HttpRequest initialize_post(std::string target, bool with_accept) const {
    HttpHeaders own;
    if (with_accept) own.emplace_back("Accept", "application/json, text/event-stream");
    own.emplace_back("Content-Type", "application/json");
    HttpRequest r = request("POST", std::move(target), std::move(own));
    r.body = initialize_body();
    return r;
  }

  // The older transport: the GET stream names the endpoint, the request is posted there, and
  // the answer comes on the POST or later on the stream.
  Task<Status> legacy_sse() {
    // This stream stays open until the function returns, because the answer to the later POST may
    // arrive on it.
    auto stream = co_await AnswerStream::open(client, request("GET", url, {{"Accept", "text/event-stream"}}));
    auto head = co_await stream.head();
    if (!head) co_return std::move(head).error();
    if (!is_success(head->status)) co_return Error::plain("HTTP " + http_status_text(head->status));
    const std::string type = content_type(head->headers);
    if (type.find("text/event-stream") == std::string::npos)
      co_return Error::plain("非 SSE 端点 (content-type: " + type + ")");

    std::optional<std::string> endpoint;
    // Events that name no endpoint are skipped until one does or the stream ends.
    while (!endpoint) {
      auto event = co_await stream.next_event();
      if (!event) co_return std::move(event).error();
      if (!*event) co_return Error::plain(std::string(kSseStreamEnded));
      endpoint = parse_sse_endpoint_event(**event);
    }

    auto base = boost::urls::parse_uri(url);
    if (!base) co_return Error::plain(base.error().message());
    auto reference = boost::urls::parse_uri_reference(*endpoint);
    if (!reference) co_return Error::plain(reference.error().message());
    boost::urls::url target;
    if (auto resolved = boost::urls::resolve(*base, *reference, target); !resolved)
      co_return Error::plain(resolved.error().message());
    // Must come after resolving and before the POST, which carries the configured headers. A
    // reference such as "//other/messages" looks relative but resolves to another host and is
    // refused here.
    if (!same_origin(url, target.buffer())) co_return Error::plain(std::string(kSseEndpointOtherOrigin));

    auto post = co_await AnswerStream::open(client, initialize_post(std::string(target.buffer()), false));
    auto post_head = co_await post.head();
    if (!post_head) co_return std::move(post_head).error();
    if (!is_success(post_head->status))
      co_return Error::plain("SSE endpoint 初始化失败 (HTTP " + http_status_text(post_head->status) + ")");
    auto answered = co_await read_http_initialize_response(post, *post_head);
    if (!answered) co_return std::move(answered).error();
    // A POST answered with, say, 202 and an empty body gives no_match, and reading goes on with
    // the GET stream below.
    if (answered->matched()) co_return outcome_status(*answered);

    for (;;) {
      auto event = co_await stream.next_event();
      if (!event) co_return std::move(event).error();
      if (!*event) co_return Error::plain(std::string(kSseStreamEnded));
      auto outcome = parse_http_initialize_body(**event);
      if (outcome.matched()) co_return outcome_status(outcome);
    }
  }

  Task<Status> run() {
    {
      // The block ends this stream, and with it the transfer, before the fallback opens its own.
      auto stream = co_await AnswerStream::open(client, initialize_post(url, true));
      auto head = co_await stream.head();
      if (!head) co_return std::move(head).error();
      if (is_success(head->status)) {
        auto answered = co_await read_http_initialize_response(stream, *head);
        // An event stream that ends without a match arrives here as an error and finishes the
        // probe; it does not lead to the fallback.
        if (!answered) co_return std::move(answered).error();
        if (answered->matched()) co_return outcome_status(*answered);
      } else if (head->status != 404 && head->status != 405) {
        // Statuses such as 401 or 500 are final: the older transport is not tried after them.
        co_return Error::plain("HTTP " + http_status_text(head->status));
      }
    }
    co_return co_await legacy_sse();
  }
};

std::uint16_t effective_port(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  if (u.scheme_id() == boost::urls::scheme::https) return 443;
  if (u.scheme_id() == boost::urls::scheme::http) return 80;
  return 0;
}

}  // namespace

// A URL that does not parse is never of the same origin. Hosts are compared in their encoded form,
// so a percent-encoded spelling of the same host counts as different.
bool same_origin(std::string_view base, std::string_view candidate) {
  auto a = boost::urls::parse_uri(base);
  auto b = boost::urls::parse_uri(candidate);
  if (!a || !b) return false;
  return ascii_lowercase(a->scheme()) == ascii_lowercase(b->scheme()) &&
         ascii_lowercase(a->encoded_host()) == ascii_lowercase(b->encoded_host()) &&
         effective_port(*a) == effective_port(*b);
}

// The server object is taken by value so that the coroutine owns it and the iterator into it stays
// valid across suspension.
Task<Status> probe_http_server(json server, const Timeouts* timeouts) {
  auto url = server.find("url");
  if (url == server.end() || !url->is_string())
    co_return Error::plain("MCP server spec must have either 'command' (stdio) or 'url' (http/sse)");
  auto ex = co_await boost::asio::this_coro::executor;
  Probe probe{std::make_shared<HttpClient>(ex), url->get<std::string>(), configured_headers(server),
              timeouts ? timeouts->get(kProbeHttpName, kProbeHttp) : Duration(kProbeHttp)};
  // Awaited here, not handed on as a task, because run() uses the local probe until it finishes.
  co_return co_await probe.run();
}

}  // namespace corvane::services::extensions
