// The inbox task's two loops: snapshots over REST and events over the push channel.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/hash.h"
#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/select.h"
#include "core/text.h"
#include "core/time_util.h"
#include "core/timer.h"
#include "platform/websocket_client.h"
#include "services/lumidex/config_store.h"
#include "services/lumidex/inbox.h"

namespace corvane::lumidex {
namespace {

constexpr std::string_view kSnapshotSsoFailed = "snapshot_sso_failed";
constexpr std::string_view kSnapshotInboxFailed = "snapshot_inbox_failed";
constexpr std::string_view kSnapshotTimeout = "snapshot_timeout";

// The body as text: a UTF-8 byte order mark is dropped; bytes that are not UTF-8 become U+FFFD.
std::string body_text(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return from_utf8_lossy(body);
}

// RFC 3339 date and time in UTC milliseconds, none when it does not read.
std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return to_epoch_millis(*t);
}

std::string optional_ms(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("none"); }

// Both loops end with their task; the guard aborts whichever is still running.
struct Loops {
  JoinHandle<void> snapshot;
  JoinHandle<void> push;
  ~Loops() {
    snapshot.abort();
    push.abort();
  }
};

using platform::WebSocketClient;
using platform::WebSocketIncoming;

struct PushConnection {
  std::unique_ptr<WebSocketClient> ws;
  std::string code;
};

Task<PushConnection> connect_push_channel(const InboxDeps& deps, const SsoIdentity& who) {
  auto credential = co_await fetch_session_credential(deps, who);
  if (!credential) co_return PushConnection{nullptr, "push_sso_failed"};
  auto base = active_api_base_url(deps.environments());
  if (!base) co_return PushConnection{nullptr, "push_config_failed"};
  const std::string url = lumidex_push_url(*base);
  platform::WebSocketOptions options;
  options.max_message_bytes = kMaxPushFrameBytes;
  // The platform's heartbeats are its own text frames; the client sends nothing and keeps the
  // idle limit itself, restarted by every frame.
  options.keep_alive_pings = false;
  options.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      deps.timeouts ? deps.timeouts->get(kPushIdleName, kPushIdle) : Duration(kPushIdle));
  // The push loop's own limit on the whole opening holds; this one only backs it up.
  options.open_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      deps.timeouts ? deps.timeouts->get(kPushConnectName, kPushConnect) : Duration(kPushConnect));
  options.headers = {{"Authorization", "Bearer " + *credential}};
  if (Status ok = WebSocketClient::check_request(url, options); !ok)
    co_return PushConnection{nullptr, ok.error().is(platform::kWebSocketBadHeaderReason) ? "push_auth_invalid"
                                                                                         : "push_url_invalid"};
  auto opened = co_await WebSocketClient::open(url, std::move(options));
  auto* ws = std::get_if<std::unique_ptr<WebSocketClient>>(&opened);
  if (!ws) co_return PushConnection{nullptr, "push_connect_failed"};
  co_return PushConnection{std::move(*ws), {}};
}

// One text frame of an open connection.
void handle_push_text(const InboxTaskContext& task, const std::string& text) {
  spdlog::logger* log = task.log.get();
  const std::int64_t received_at = now_epoch_millis();
  auto value = parse_json_strict(text);
  if (!value) {
    // The reader's position is the only part of its text that is kept (never the frame).
    const std::string& why = value.error().text();
    long line = 0, column = 0;
    if (auto at = why.rfind(" at line "); at != std::string::npos)
      std::sscanf(why.c_str() + at, " at line %ld column %ld", &line, &column);
    log->warn("stage=parse_failed generation={} received_at_ms={} line={} column={}", task.generation, received_at,
              line, column);
    return;
  }
  const nlohmann::json* type = nullptr;
  if (value->is_object())
    if (auto it = value->find("type"); it != value->end() && it->is_string()) type = &*it;
  const std::string_view kind = type ? std::string_view(type->get_ref<const std::string&>()) : std::string_view();
  if (kind == "ping") {
    log->debug("stage=heartbeat generation={} received_at_ms={}", task.generation, received_at);
  } else if (kind == "hi.created" || kind == "hi.updated" || kind == "hi.closed") {
    auto event = read_push_event(*value);
    if (!event) {
      log->warn("stage=hi_schema_failed generation={} received_at_ms={}", task.generation, received_at);
      return;
    }
    // The fingerprints and times are only worked out for a line that is written.
    if (log->should_log(spdlog::level::info))
      log->info(
        "stage=ws_received_parsed generation={} received_at_ms={} parsed_at_ms={} occurred_at_ms={} "
        "interaction_hash={} event_hash={} event_type={}",
        task.generation, received_at, now_epoch_millis(), optional_ms(rfc3339_ms(event->occurred_at)),
        path_fingerprint(event->payload.interaction_id), path_fingerprint(event->event_id), kind);
    emit_push_event(task, *event);
  } else if (kind == "announcement.published") {
    // Not the inbox's: dropped without a trace.
  } else {
    log->debug("stage=unknown_frame generation={} received_at_ms={}", task.generation, received_at);
  }
}

// Reads an open connection until it ends; gives the code that ended it.
Task<std::string> read_push_frames(const InboxTaskContext& task, WebSocketClient& ws) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message) co_return "push_read_failed";
    switch (message->kind) {
      case WebSocketIncoming::Kind::idle: co_return "push_idle_timeout";
      case WebSocketIncoming::Kind::end: co_return "push_eof";
      case WebSocketIncoming::Kind::close: co_return "push_closed";
      case WebSocketIncoming::Kind::binary:
      case WebSocketIncoming::Kind::text: break;
    }
    if (!task.current()) co_return "push_superseded";
    if (message->kind == WebSocketIncoming::Kind::text) handle_push_text(task, message->data);
  }
}

}  // namespace

Task<Result<std::string>> fetch_session_credential(const InboxDeps& deps, const SsoIdentity& who) {
  const LumidexConfigStore& store = deps.environments();
  auto env = store.active_environment();
  if (!env) co_return std::move(env).error();
  auto token = build_session_token(env->sso, who, now_epoch_millis() / 1000);
  if (!token) co_return std::move(token).error();
  const Duration limit = deps.timeouts ? deps.timeouts->get(kExchangeTimeoutName, kExchangeTimeout)
                                       : Duration(kExchangeTimeout);
  auto exchanged = co_await timeout(
      limit, exchange_session_credential(*deps.http, deps.timeouts.get(), std::move(env->sso),
                                         registration_page_url(store), std::move(*token)));
  if (!exchanged && exchanged.error().is(kDeadlineReason)) co_return Error::plain(std::string(kSsoTimedOut));
  co_return exchanged;
}

Task<Result<std::vector<LumidexHumanInteraction>>> fetch_inbox_snapshot(const InboxDeps& deps,
                                                                         const SsoIdentity& who) {
  auto credential = co_await fetch_session_credential(deps, who);
  if (!credential) co_return Error::plain(std::string(kSnapshotSsoFailed));
  auto base = active_api_base_url(deps.environments());
  if (!base) co_return Error::plain(std::string(kSnapshotInboxFailed));
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      deps.timeouts ? deps.timeouts->get(kSnapshotFetchName, kSnapshotFetch) : Duration(kSnapshotFetch));

  std::vector<LumidexHumanInteraction> list;
  for (std::size_t offset = 0;; offset += kInboxPageSize) {
    HttpRequest get;
    get.url = fmt::format("{}/me/human-interactions?status=open&limit={}&offset={}", *base, kInboxPageSize, offset);
    get.headers = {{"Authorization", "Bearer " + *credential}, {"X-Auth-Token", *credential}};
    get.timeout_total = std::max(limit, std::chrono::milliseconds(1));
    get.timeout_connect = std::min(get.timeout_connect, get.timeout_total);
    get.max_body_bytes = kMaxReplyBytes;
    auto answer = co_await deps.http->send(std::move(get));
    if (!answer || answer->status < 200 || answer->status > 299)
      co_return Error::plain(std::string(kSnapshotInboxFailed));
    auto page = read_inbox_response(body_text(answer->body));
    if (!page) co_return Error::plain(std::string(kSnapshotInboxFailed));
    const bool more = page->page ? page->page->has_more : page->data.size() == kInboxPageSize;
    for (auto& item : page->data) list.push_back(std::move(item));
    if (!more) co_return list;
  }
}

Task<void> run_snapshot_loop(InboxTaskContext task) {
  Interval ticks(task.wait(kSnapshotIntervalName, kSnapshotInterval), MissedTickPolicy::Skip);
  spdlog::logger* log = task.log.get();
  for (bool first = true;; first = false) {
    if (!first) co_await select_biased(ticks.tick(), task.shared->wake.notified());
    if (!task.current()) co_return;
    const std::uint64_t revision = read_notification_revision(*task.shared);
    const std::int64_t started = now_epoch_millis();
    auto fetched = co_await timeout(task.wait(kSnapshotFetchName, kSnapshotFetch), fetch_inbox_snapshot(task.deps, task.who));
    const std::int64_t finished = now_epoch_millis();
    if (fetched) {
      const bool published = emit_inbox_snapshot(task, revision, *fetched);
      log->info("stage=snapshot_reconciled generation={} revision={} count={} published={} started_at_ms={} "
                "finished_at_ms={}",
                task.generation, revision, fetched->size(), published, started, finished);
      if (published) emit_inbox_status(task, task.shared->connected.load(), std::nullopt);
    } else {
      std::string code = fetched.error().is(kDeadlineReason) ? std::string(kSnapshotTimeout)
                                                                    : fetched.error().text();
      log->warn("stage=reconcile_failed generation={} code={} started_at_ms={} finished_at_ms={}", task.generation,
                code, started, finished);
      emit_inbox_status(task, task.shared->connected.load(), std::move(code));
    }
  }
}

namespace {

// The push loop's rounds until the task is no longer current; the open connection is kept in
// `live`, so that a stop can still close it when these rounds are cancelled.
Task<void> run_push_rounds(const InboxTaskContext& task, std::unique_ptr<WebSocketClient>& live) {
  spdlog::logger* log = task.log.get();
  const Duration unit = task.wait(kPushBackoffUnitName, kPushBackoffUnit);
  std::int64_t backoff = 1;
  for (;;) {
    if (!task.current()) co_return;
    std::string code;
    auto connected = co_await timeout(task.wait(kPushConnectName, kPushConnect), connect_push_channel(task.deps, task.who));
    if (!connected) {
      code = "push_connect_timeout";
    } else if (!connected->ws) {
      code = std::move(connected->code);
    } else {
      backoff = 1;
      live = std::move(connected->ws);
      task.shared->connected.store(true);
      emit_inbox_status(task, true, std::nullopt);
      task.shared->wake.notify_one();
      code = co_await read_push_frames(task, *live);
      // A stop or a newer start is under way: the connection is left to the stop, which closes
      // it with the handshake, and a stopped generation says nothing more.
      if (code == "push_superseded") co_return;
      live.reset();
    }
    task.shared->connected.store(false);
    emit_inbox_status(task, false, code);
    log->warn("stage=push_disconnected generation={} reason={} retry_after_secs={} observed_at_ms={}", task.generation,
              code, backoff, now_epoch_millis());
    co_await sleep(unit * backoff);
    backoff = std::min<std::int64_t>(backoff * 2, 60);
  }
}

}  // namespace

Task<void> run_push_loop(InboxTaskContext task) {
  std::unique_ptr<WebSocketClient> live;
  (void)co_await select_biased(task.shared->stopping.notified(), run_push_rounds(task, live));
  if (!live) co_return;
  // The platform learns the connection ended on purpose; one that does not answer in time has
  // its socket ended when `live` goes.
  (void)co_await timeout(task.wait(kPushCloseName, kPushClose), live->close());
}

Task<void> run_inbox_loops(InboxTaskContext task) {
  auto ex = co_await boost::asio::this_coro::executor;
  const Executor push_ex = task.deps.push_executor ? task.deps.push_executor : ex;
  Loops loops{spawn(ex, run_snapshot_loop(task)), spawn(push_ex, run_push_loop(task))};
  (void)co_await loops.push.join();
  loops.snapshot.abort();
  (void)co_await loops.snapshot.join();
}

}  // namespace corvane::lumidex
